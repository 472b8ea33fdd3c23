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
                         testing::Values(SIGINT, SIGPIPE, SIGALRM, SIGRTMIN));

class PassedOnSignal : public testing::TestWithParam<int>
{
};

// A request to end sent to the tracer alone (kill, timeout, a service manager) ends the guest.
TEST_P(PassedOnSignal, EndsTheGuest)
{
    RunResult run = run_signalled(GetParam(), "sleep 20; exit 5");
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: vpid 1: terminated with signal " +
                                 std::to_string(GetParam()) + "\n"))
        << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, PassedOnSignal, testing::Values(SIGTERM, SIGHUP));

// timeout(1) ends the guest in time: its own (124) or ovrin's status after the guest died of
// the signal (255), as the timeout at hand tells it.
TEST(TracerSignal, TimeoutEndsTheGuest)
{
    RunResult run =
        run_native({"/usr/bin/timeout", "1", ovrin_path(), "/bin/sh", "-c", "sleep 20"}, {}, 15);
    EXPECT_TRUE(run.status == 124 || run.status == 255) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

// The guest's own attempts do not reach through to its tracer.
TEST(TracerSignal, GuestCannotEndItsTracer)
{
    RunResult run =
        run_ovrin({"/bin/sh", "-c", "kill -TERM $PPID; kill -HUP $PPID; sleep 0.2; exit 3"});
    EXPECT_EQ(run.status, 3) << describe(run);
    EXPECT_EQ(run.err, "") << describe(run);
}

TEST(TracerSignal, Sigusr1PrintsTheTraceesAndTracingGoesOn)
{
    RunResult run = run_signalled(SIGUSR1, "sleep 1; exit 5");
    EXPECT_EQ(run.status, 5) << describe(run);
    EXPECT_TRUE(has(run.err, "Tracee ")) << describe(run);
    EXPECT_TRUE(has(run.err, "(pid = ")) << describe(run);
}

TEST(TracerSignal, SigquitKillsTheTraceesButNotTheTracer)
{
    // The killed shell's status is that of a death by a signal, whatever exited before.
    RunResult run = run_signalled(SIGQUIT, "/bin/true; sleep 60; exit 5");
    EXPECT_EQ(run.status, 255) << describe(run);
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
