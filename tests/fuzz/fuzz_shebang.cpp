// Arbitrary bytes as the start of a program: the first line is read as the kernel reads a
// script's, and what comes out is always a terminated interpreter path and argument taken from
// that line, never from beyond its first 255 bytes.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "execve/shebang.h"
#include "fuzz_common.h"

namespace
{

int file = -1;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    file = memfd_create("fuzz-shebang", 0);
    FUZZ_CHECK(file >= 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_CHECK(ftruncate(file, 0) == 0);
    FUZZ_CHECK(pwrite(file, data, size, 0) == static_cast<ssize_t>(size));
    FUZZ_CHECK(lseek(file, 0, SEEK_SET) == 0);

    Shebang shebang;
    memset(&shebang, 0x55, sizeof(shebang));
    int status = read_shebang(file, &shebang);
    bool script = size >= 2 && data[0] == '#' && data[1] == '!';
    if (!script) {
        FUZZ_CHECK(status == 0);
        return 0;
    }
    FUZZ_CHECK(status == 1 || status == -ENOEXEC);
    if (status < 0)
        return 0;

    size_t line = size < SHEBANG_LINE_MAX ? size : SHEBANG_LINE_MAX;
    size_t interpreter = strnlen(shebang.interpreter, sizeof(shebang.interpreter));
    size_t argument = strnlen(shebang.argument, sizeof(shebang.argument));
    FUZZ_CHECK(interpreter < sizeof(shebang.interpreter));
    FUZZ_CHECK(argument < sizeof(shebang.argument));
    // Both come from the line, in order, without its end or the blanks around the path.
    FUZZ_CHECK(interpreter + argument <= line);
    FUZZ_CHECK(memchr(shebang.interpreter, '\n', interpreter) == nullptr);
    FUZZ_CHECK(memchr(shebang.argument, '\n', argument) == nullptr);
    if (interpreter > 0) {
        FUZZ_CHECK(!is_blank(shebang.interpreter[0]));
        const void *found = memmem(data, line, shebang.interpreter, interpreter);
        FUZZ_CHECK(found != nullptr);
    }
    if (argument > 0) {
        FUZZ_CHECK(!is_blank(shebang.argument[0]));
        FUZZ_CHECK(memmem(data, line, shebang.argument, argument) != nullptr);
    }
    return 0;
}
