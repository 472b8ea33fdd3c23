#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "execve/shebang.h"

namespace
{

struct Case {
    const char *name;
    std::string file;
    int status;
    std::string interpreter;
    const char *argument;
};

TEST(Shebang, FirstLineIsReadAsTheKernelReadsIt)
{
    const std::string long_blanks(130, ' ');
    const std::string long_path = "/" + std::string(140, 'p');
    const Case cases[] = {
        {"plain", "#!/bin/sh\necho", 0, "/bin/sh", ""},
        {"argument", "#!/bin/sh -e\n", 0, "/bin/sh", "-e"},
        {"blanks before and after", "#! \t/bin/sh \t -x \t\n", 0, "/bin/sh", "-x"},
        {"inner blanks kept", "#!/usr/bin/env python -u  \n", 0, "/usr/bin/env", "python -u"},
        {"carriage return ends the line", "#!/bin/sh -e\r\n", 0, "/bin/sh", "-e"},
        {"no newline", "#!/bin/sh", 0, "/bin/sh", ""},
        {"no newline drops the argument", "#!/bin/sh -x", 0, "/bin/sh", ""},
        {"only blanks then the end", "#!   ", -ENOEXEC, "", ""},
        {"nothing after #!", "#!", -ENOEXEC, "", ""},
        {"interpreter beyond byte 127", "#!" + long_blanks + "/bin/sh\n", 0, "", ""},
        {"path cut at byte 127", "#!" + long_path + "\n", 0, long_path.substr(0, 125), ""},
        {"a one-letter path keeps what follows", "#!a b\n", 0, "a", ""},
    };
    for (const Case &c : cases) {
        Shebang result;
        size_t count = c.file.size() < SHEBANG_LINE_MAX ? c.file.size() : SHEBANG_LINE_MAX;
        EXPECT_EQ(parse_shebang(c.file.data(), count, &result), c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(result.interpreter, c.interpreter) << c.name;
            EXPECT_STREQ(result.argument, c.argument) << c.name;
        }
    }
}

TEST(Shebang, LongArgumentIsCutAtTheLineLimit)
{
    std::string file = "#!/bin/sh " + std::string(200, 'a') + "\n";
    Shebang result;
    ASSERT_EQ(parse_shebang(file.data(), SHEBANG_LINE_MAX, &result), 0);
    EXPECT_STREQ(result.interpreter, "/bin/sh");
    EXPECT_EQ(std::string(result.argument), std::string(SHEBANG_LINE_MAX - 10, 'a'));
}

} // namespace
