// Stop signals and SIGCONT under the tracer, compared with the same programs run natively.

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "harness.h"

namespace
{

class JobControl : public testing::TestWithParam<const char *>
{
};

// Each stop signal stops the child until SIGCONT, and its parent's waitpid sees both.
TEST_P(JobControl, StopsAndContinuesAsNatively)
{
    std::string program = guest_program(std::string("job_control") + GetParam());
    RunResult native = run_native({program});
    RunResult traced = run_ovrin({program});
    ASSERT_EQ(native.status, 0) << describe(native);
    EXPECT_EQ(traced.status, native.status) << describe(traced);
    EXPECT_EQ(traced.out, native.out) << describe(traced);
    EXPECT_EQ(traced.err, "") << describe(traced);
    EXPECT_TRUE(traced.left.empty()) << describe(traced);
}

INSTANTIATE_TEST_SUITE_P(Variants, JobControl, testing::ValuesIn(VARIANTS), VariantName());

// A shell stops a background job and continues it.
TEST(JobControlShell, BackgroundJobStaysStoppedUntilContinued)
{
    const std::string script =
        "for s in STOP TSTP TTIN TTOU; do"
        "  sleep 3 & p=$!; kill -$s $p; sleep 0.5;"
        "  case $(cut -d' ' -f3 /proc/$p/stat) in [Tt]) echo $s stopped;; *) echo $s runs;; esac;"
        "  kill -CONT $p; sleep 0.2;"
        "  case $(cut -d' ' -f3 /proc/$p/stat) in [Tt]) echo $s stopped;; *) echo $s runs;; esac;"
        "  kill $p; wait $p; echo $s status $?;"
        "done";
    RunResult native = run_native({"/bin/busybox", "sh", "-c", script});
    RunResult traced = run_ovrin(
        {"-r", guest_rootfs(), "-w", "/", "-b", "/proc", "-b", "/dev", "/bin/sh", "-c", script});
    ASSERT_EQ(native.status, 0) << describe(native);
    EXPECT_EQ(traced.status, native.status) << describe(traced);
    EXPECT_EQ(traced.out, native.out) << describe(traced);
    EXPECT_EQ(traced.err, native.err) << describe(traced);
    EXPECT_TRUE(traced.left.empty()) << describe(traced);
}

} // namespace

// A terminal's stop and continue reach the tracer and the guest together; the guest must not be
// left stopped by a stop signal that the continue overtook.
TEST(JobControlShell, GroupStoppedAndContinuedWithTheTracerRunsOn)
{
    auto stop_and_continue = [](int pid) {
        EXPECT_TRUE(wait_for_process(pid, "sleep", 10));
        kill(-pid, SIGTSTP);
        usleep(300000);
        kill(-pid, SIGCONT);
    };
    const std::string script = "sleep 1; echo done";
    RunResult native = run_native({"/bin/busybox", "sh", "-c", script}, {}, 30, stop_and_continue);
    RunResult traced = run_ovrin({"-r", guest_rootfs(), "-w", "/", "/bin/sh", "-c", script}, {}, 30,
                                 stop_and_continue);
    ASSERT_EQ(native.status, 0) << describe(native);
    EXPECT_EQ(traced.status, native.status) << describe(traced);
    EXPECT_EQ(traced.out, native.out) << describe(traced);
    EXPECT_TRUE(traced.left.empty()) << describe(traced);
}
