// The bash completion against the option table: the committed script is what the table gives.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "cli/completion.h"
#include "cli/ovrin.h"
#include "files.h"

namespace
{

TEST(Completion, TheCommittedScriptIsWhatTheTableGives)
{
    std::string committed = read_file(OVRIN_SOURCE_DIR "/doc/ovrin.bash");
    if (committed.empty())
        GTEST_SKIP() << "no source tree here";
    std::string generated = printed([](FILE *out) { print_bash_completion(get_ovrin_cli(), out); });
    EXPECT_EQ(committed, generated)
        << "doc/ovrin.bash is out of date: build ovrin_completion and run it > doc/ovrin.bash";
}

} // namespace
