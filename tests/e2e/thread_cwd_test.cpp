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
    // The directories it visits are the host's too: natively, the kernel's own answer.
    RunResult native = run_native({guest_program(std::string("thread_cwd") + GetParam())});
    ASSERT_EQ(native.status, 0) << describe(native);
    RunResult run =
        run_ovrin({"-r", guest_rootfs(), "-b",
                   guest_program(std::string("thread_cwd") + GetParam()) + ":/probe", "-b", "/lib",
                   "-b", "/lib64", "-b", "/usr/lib", "-w", "/", "/probe"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, native.out) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Variants, SharedWorkingDirectory, testing::ValuesIn(VARIANTS),
                         VariantName());

} // namespace
