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
    std::string rootfs = build_dir() + "/tests/rootfs";
    RunResult run = run_ovrin(
        {"-r", rootfs, "-b", guest_program(std::string("thread_cwd") + GetParam()) + ":/probe",
         "-b", "/lib", "-b", "/lib64", "-b", "/usr/lib", "-w", "/", "/probe"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "after the thread: /tmp\n"
                       "in the child: /bin\n"
                       "after the child: /tmp\n")
        << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Variants, SharedWorkingDirectory, testing::Values("", "-static"),
                         [](const auto &info) {
                             return std::string(info.param[0] ? "Static" : "Dynamic");
                         });

} // namespace
