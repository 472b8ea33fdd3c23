/*
 * Runs parse_shebang over a table of file contents, each cut to the size of the kernel's line
 * buffer, and compares the status and the two strings it extracts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "execve/shebang.h"

namespace
{

// A status of 0 means a parsed line; the two strings are compared only then.
struct Case {
    const char *name;
    std::string file;
    int status;
    std::string interpreter;
    std::string argument;
};

TEST(Shebang, FirstLineIsReadAsTheKernelReadsIt)
{
    // The "#!" fills bytes 0 and 1, the slash byte 2 and the letters bytes 3 to 253. A blank after
    // it lands on byte 254, the last one read, and an "x" after that is lost.
    const std::string long_path = "/" + std::string(251, 'p'); // to byte 253
    const std::string path_199 = "/" + std::string(198, 'p');
    // The row with a NUL passes its length, 14, because a string built from the literal alone
    // would stop at the NUL. The 199-byte path leaves 255 - 2 - 199 - 1 = 53 bytes for its
    // argument.
    const Case cases[] = {
        {"plain", "#!/bin/sh\necho", 0, "/bin/sh", ""},
        {"argument", "#!/bin/sh -e\n", 0, "/bin/sh", "-e"},
        {"blanks before and after", "#! \t/bin/sh \t -x \t\n", 0, "/bin/sh", "-x"},
        {"inner blanks kept", "#!/usr/bin/env python -u  \n", 0, "/usr/bin/env", "python -u"},
        {"carriage return belongs to the line", "#!/bin/sh -e\r\n", 0, "/bin/sh", "-e\r"},
        {"carriage return ends no name", "#!/bin/sh\r\n", 0, "/bin/sh\r", ""},
        {"no newline", "#!/bin/sh", 0, "/bin/sh", ""},
        {"no newline keeps the argument", "#!/bin/sh -x", 0, "/bin/sh", "-x"},
        {"blanks then a newline", "#!   \n", -ENOEXEC, "", ""},
        {"empty line", "#!\n/bin/sh\n", -ENOEXEC, "", ""},
        // The file's end reads as NULs: an empty name, which the kernel then fails to open.
        {"only blanks then the end", "#!   ", 0, "", ""},
        {"a NUL ends the name", std::string("#!/bin/sh\0 -x\n", 14), 0, "/bin/sh", ""},
        {"a 199-byte path and a long argument", "#!" + path_199 + " " + std::string(290, 'a'), 0,
         path_199, std::string(255 - 2 - 199 - 1, 'a')},
        {"a path that fills the line is cut, never run", "#!" + long_path + "xyz\n", -ENOEXEC, "",
         ""},
        {"a path ending at the last byte read", "#!" + long_path + " x", 0, long_path, ""},
        {"interpreter beyond the line", "#!" + std::string(260, ' ') + "/bin/sh\n", -ENOEXEC, "",
         ""},
        {"a one-letter path keeps what follows", "#!a b\n", 0, "a", "b"},
    };
    for (const Case &c : cases) {
        Shebang result;
        // A short file passes its own length, such as 9 for "#!/bin/sh", so the parser must not
        // rely on a newline or a terminator.
        size_t count = c.file.size() < SHEBANG_LINE_MAX ? c.file.size() : SHEBANG_LINE_MAX;
        EXPECT_EQ(parse_shebang(c.file.data(), count, &result), c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(result.interpreter, c.interpreter) << c.name;
            EXPECT_EQ(result.argument, c.argument) << c.name;
        }
    }
}

} // namespace
