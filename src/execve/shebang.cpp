#include "execve/shebang.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}
static bool is_end_of_line(char c)
{
    return c == '\n' || c == '\r';
}

int parse_shebang(const char *bytes, size_t count, Shebang *result)
{
    memset(result, 0, sizeof(*result));
    bool ends_at_file_end = count < SHEBANG_LINE_MAX;
    size_t i = 2;

    while (i < count && is_blank(bytes[i]))
        i++;
    if (i == count)
        return ends_at_file_end ? -ENOEXEC : 0;

    // The interpreter path: blanks are stored as terminators; a byte after a stored
    // terminator starts the argument.
    size_t length = 0;
    for (; i < count; i++) {
        char c = bytes[i];
        if (is_end_of_line(c))
            return 0;
        if (!is_blank(c) && length >= 3 && result->interpreter[length - 1] == '\0')
            break;
        result->interpreter[length++] = is_blank(c) ? '\0' : c;
    }
    if (i == count)
        return 0;

    size_t argument_length = 0;
    for (; i < count; i++) {
        char c = bytes[i];
        if (is_end_of_line(c)) {
            while (argument_length > 1 && is_blank(result->argument[argument_length - 1]))
                argument_length--;
            result->argument[argument_length] = '\0';
            return 0;
        }
        result->argument[argument_length++] = c;
    }
    // The file ended before the line did: no argument; the line was too long: cut it.
    if (ends_at_file_end)
        argument_length = 0;
    result->argument[argument_length] = '\0';
    return 0;
}

int read_shebang(int fd, Shebang *result)
{
    char bytes[SHEBANG_LINE_MAX];
    size_t count = 0;
    while (count < sizeof(bytes)) {
        ssize_t n = read(fd, bytes + count, sizeof(bytes) - count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        count += static_cast<size_t>(n);
        if (count >= 2 && (bytes[0] != '#' || bytes[1] != '!'))
            return 0;
    }
    if (count < 2 || bytes[0] != '#' || bytes[1] != '!')
        return 0;
    int status = parse_shebang(bytes, count, result);
    return status < 0 ? status : 1;
}
