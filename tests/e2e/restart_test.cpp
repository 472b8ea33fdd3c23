// System calls interrupted by signals and restarted by the kernel, among them a path call whose
// path the tracer rewrites through a binding.

#include <gtest/gtest.h>

#include "guest_root.h"
#include "harness.h"

namespace
{

class Restart : public testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        directory = make_temp_dir("restart");
        ASSERT_FALSE(directory.empty());
    }
    void TearDown() override { remove_tree(directory); }

    std::string directory;
};

TEST_P(Restart, InterruptedCallsBehaveAsNatively)
{
    RunResult run = run_ovrin({guest_program(std::string("restart") + GetParam()), directory});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find("restart: 3 of 3 right\n"), std::string::npos) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

TEST_P(Restart, RestartedPathCallKeepsItsTranslation)
{
    RunResult run = run_ovrin(
        {"-b", directory + ":/mnt", guest_program(std::string("restart") + GetParam()), "/mnt"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find("restart: 3 of 3 right\n"), std::string::npos) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Variants, Restart, testing::ValuesIn(VARIANTS), VariantName());

} // namespace
