#pragma once

// The first line of a script, read the way the kernel reads it.

#include <cstddef>

// What the kernel reads of a file's start; the line is cut before its last byte.
constexpr size_t SHEBANG_LINE_MAX = 256;

struct Shebang {
    char interpreter[SHEBANG_LINE_MAX]; // never empty for a script that can run
    char argument[SHEBANG_LINE_MAX];    // empty when there is none
};

// `bytes` are the first `count` bytes of a file (at most SHEBANG_LINE_MAX), starting with "#!";
// fewer than SHEBANG_LINE_MAX means the file ends there. 0, or -ENOEXEC when the line names no
// interpreter, or one that does not end within the bytes read.
int parse_shebang(const char *bytes, size_t count, Shebang *result);

// The same for the first `count` bytes of a file (all of it when fewer than SHEBANG_LINE_MAX):
// 1 and `result` for a script, 0 for anything else, or -ENOEXEC.
int match_shebang(const char *bytes, size_t count, Shebang *result);

// Reads the first line of an open file: 1 and `result` for a script, 0 for anything else,
// or a negative errno value.
int read_shebang(int fd, Shebang *result);
