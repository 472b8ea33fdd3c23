#pragma once

// The first line of a script, read the way the kernel reads it.

#include <cstddef>

// Size of the argument buffer; only bytes 3 to 127 of a file are ever examined.
constexpr size_t SHEBANG_ARGUMENT_MAX = 128;
constexpr size_t SHEBANG_LINE_MAX = 127;

struct Shebang {
    char interpreter[SHEBANG_LINE_MAX + 1]; // empty when the line names none
    char argument[SHEBANG_ARGUMENT_MAX];    // empty when there is none
};

// `bytes` are the first `count` bytes of a file (at most SHEBANG_LINE_MAX), starting with "#!";
// fewer than SHEBANG_LINE_MAX means the file ends there. 0, or -ENOEXEC when the line ends
// before anything but blanks.
int parse_shebang(const char *bytes, size_t count, Shebang *result);

// Reads the first line of an open file: 1 and `result` for a script, 0 for anything else,
// or a negative errno value.
int read_shebang(int fd, Shebang *result);
