// Signals sent to the tracer itself while it traces.

#include <gtest/gtest.h>

#include <csignal>

#include "harness.h"

namespace
{

// Runs a shell that waits in `sleep`, and sends `signal` to the tracer meanwhile.
RunResult run_signalled(int signal, const std::string &script)
{
    return run_ovrin({"/bin/sh", "-c", script}, {}, 30, [signal](int pid) {
        EXPECT_TRUE(wait_for_process(pid, "sleep", 10));
        kill(pid, signal);
    });
}

class IgnoredSignal : public testing::TestWithParam<int>
{
};

// A terminal's interrupt reaches the tracees through their group: the tracer itself goes on.
TEST_P(IgnoredSignal, LeavesTracingUntouched)
{
    RunResult run = run_signalled(GetParam(), "sleep 1; exit 5");
    EXPECT_EQ(run.status, 5) << describe(run);
    EXPECT_EQ(run.err, "") << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, IgnoredSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGALRM, SIGRTMIN));

TEST(TracerSignal, Sigusr1PrintsTheTraceesAndTracingGoesOn)
{
    RunResult run = run_signalled(SIGUSR1, "sleep 1; exit 5");
    EXPECT_EQ(run.status, 5) << describe(run);
    EXPECT_TRUE(has(run.err, "Tracee ")) << describe(run);
    EXPECT_TRUE(has(run.err, "(pid = ")) << describe(run);
}

TEST(TracerSignal, SigquitKillsTheTraceesAndKeepsTheLastStatus)
{
    // /bin/true is the last normal exit before the tracees are killed.
    RunResult run = run_signalled(SIGQUIT, "/bin/true; sleep 60; exit 5");
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin warning: signal 3 received from process ")) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

TEST(TracerSignal, FatalSignalKillsEverything)
{
    RunResult run = run_signalled(SIGSEGV, "sleep 60; exit 5");
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin warning: signal 11 received from process ")) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

} // namespace
