// The manual page and the help against the option table: neither may lose an option.

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cli/man_page.h"
#include "cli/ovrin.h"
#include "common/talloc.h"
#include "files.h"
#include "tracee/tracee.h"

namespace
{

std::string man_page()
{
    return printed([](FILE *out) { print_man_page(get_ovrin_cli(), out); });
}

// How a spelling reads in the page's roff.
std::string in_roff(const char *spelling)
{
    std::string out;
    for (const char *c = spelling; *c != '\0'; c++)
        out += *c == '-' ? std::string("\\-") : std::string(1, *c);
    return "\\fB" + out + "\\fR";
}

TEST(ManPage, TheCommittedPageIsWhatTheTableGives)
{
    std::string committed = read_file(OVRIN_SOURCE_DIR "/doc/ovrin.1");
    if (committed.empty())
        GTEST_SKIP() << "no source tree here";
    EXPECT_EQ(committed, man_page())
        << "doc/ovrin.1 is out of date: build ovrin_man_page and run it > doc/ovrin.1";
}

TEST(ManPage, EveryOptionHasItsSpellingsAndAnExampleInThePageAndTheHelp)
{
    std::string page = man_page();
    Tracee *tracee = new_dummy_tracee(nullptr);
    ASSERT_NE(tracee, nullptr);
    testing::internal::CaptureStdout();
    print_usage(tracee, get_ovrin_cli(), true);
    std::string help = testing::internal::GetCapturedStdout();
    talloc_free(tracee);
    for (const Option *option = get_ovrin_cli()->options; option->option_class != nullptr;
         option++) {
        const char *first = option->arguments[0].name;
        EXPECT_TRUE(option_example(first) != nullptr ||
                    strstr(option->detail, "example") != nullptr)
            << first << " has no example";
        for (const Argument &argument : option->arguments) {
            if (argument.name == nullptr)
                break;
            EXPECT_NE(page.find(in_roff(argument.name)), std::string::npos) << argument.name;
            EXPECT_NE(help.find(argument.name), std::string::npos) << argument.name;
        }
    }
}

} // namespace
