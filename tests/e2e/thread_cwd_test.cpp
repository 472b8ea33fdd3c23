// The guest working directory is kept by the tracer: threads share it, processes do not.

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

class SharedWorkingDirectory : public testing::TestWithParam<const char *>
{
};

TEST_P(SharedWorkingDirectory, FollowsTheCloneFlags)
{
    RunResult run =
        run_ovrin({"-r", guest_rootfs(), "-b",
                   guest_program(std::string("thread_cwd") + GetParam()) + ":/probe", "-b", "/lib",
                   "-b", "/lib64", "-b", "/usr/lib", "-w", "/", "/probe"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "after the thread: /tmp\n"
                       "in the child: /bin\n"
                       "after the child: /tmp\n")
        << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Variants, SharedWorkingDirectory, testing::ValuesIn(VARIANTS),
                         VariantName());

} // namespace
