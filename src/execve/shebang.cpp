#include "execve/shebang.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/fd.h"

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The first byte from `first` to `last` (both included) that is no blank, or null.
static char *next_non_blank(char *first, char *last)
{
    for (; first <= last; first++) {
        if (!is_blank(*first))
            return first;
    }
    return nullptr;
}

// The first blank or NUL from `first` to `last` (both included), or null.
static char *next_terminator(char *first, char *last)
{
    for (; first <= last; first++) {
        if (is_blank(*first) || *first == '\0')
            return first;
    }
    return nullptr;
}

int parse_shebang(const char *bytes, size_t count, Shebang *result)
{
    memset(result, 0, sizeof(*result));
    // Zero-padded, as the kernel's buffer is for a file shorter than it.
    char line[SHEBANG_LINE_MAX] = {};
    memcpy(line, bytes, count < sizeof(line) ? count : sizeof(line));
    char *last = line + sizeof(line) - 1;

    // The line ends at a newline; without one, the interpreter's name must still end within
    // the bytes read (a cut name is never run), and the rest of the line is cut.
    char *end = static_cast<char *>(memchr(line, '\n', strnlen(line, sizeof(line))));
    if (end == nullptr) {
        char *name = next_non_blank(line + 2, last);
        if (name == nullptr || next_terminator(name, last) == nullptr)
            return -ENOEXEC;
        end = last;
    }
    while (is_blank(end[-1]))
        end--;

    char *name = next_non_blank(line + 2, end);
    if (name == nullptr || name == end)
        return -ENOEXEC;
    char *argument = nullptr;
    char *separator = next_terminator(name, end);
    if (separator != nullptr && *separator != '\0')
        argument = next_non_blank(separator, end);

    *end = '\0';
    if (argument != nullptr) {
        *separator = '\0';
        strcpy(result->argument, argument);
    }
    strcpy(result->interpreter, name);
    return 0;
}

int match_shebang(const char *bytes, size_t count, Shebang *result)
{
    if (count < 2 || bytes[0] != '#' || bytes[1] != '!')
        return 0;
    int status = parse_shebang(bytes, count, result);
    return status < 0 ? status : 1;
}

int read_shebang(int fd, Shebang *result)
{
    char bytes[SHEBANG_LINE_MAX];
    ssize_t count = pread_fully(fd, bytes, sizeof(bytes), 0);
    if (count < 0)
        return static_cast<int>(count);
    return match_shebang(bytes, static_cast<size_t>(count), result);
}
