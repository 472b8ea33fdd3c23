// Stop signals and SIGCONT under the tracer, compared with the same programs run natively.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/wait.h>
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
    // Waits for each change of state itself, however long it takes, so that a slow machine
    // shows the same: the signal goes to the job once it runs `sleep`, whose time outlasts
    // every step, and the one fixed pause only lets a wrong continuation show. Whether the
    // shell reports a killed job as "Terminated" depends on when it reaps it, natively too: its
    // own messages are dropped, while the tracer's still reach the test.
    const std::string script =
        "exec 2>/dev/null;"
        "st() { case $(cut -d' ' -f3 /proc/$p/stat) in [Tt]) echo stopped;; *) echo runs;; esac; };"
        "until_st() { while [ $(st) != $1 ]; do sleep 0.05; done; };"
        "for s in STOP TSTP TTIN TTOU; do"
        "  sleep 1000 & p=$!;"
        "  while [ \"$(cat /proc/$p/comm)\" != sleep ]; do sleep 0.05; done;"
        "  kill -$s $p; until_st stopped;"
        "  sleep 0.3; echo $s $(st);"
        "  kill -CONT $p; until_st runs;"
        "  echo $s $(st);"
        "  kill $p; wait $p; echo $s status $?;"
        "done";
    RunResult native = run_native({"/bin/busybox", "sh", "-c", script}, {}, 120);
    ASSERT_EQ(native.status, 0) << describe(native);
    RunResult traced = run_ovrin(
        {"-r", guest_rootfs(), "-w", "/", "-b", "/proc", "-b", "/dev", "/bin/sh", "-c", script}, {},
        120);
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

namespace
{

// Runs `command` as an interactive shell on a terminal of its own, typing `lines` one by one
// with a pause after each; what the terminal showed, without prompts and process ids.
std::string run_on_terminal(const std::vector<std::string> &command,
                            const std::vector<std::string> &lines)
{
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid < 0)
        return "forkpty failed";
    if (pid == 0) {
        setenv("PS1", "$ ", 1);
        unsetenv("ENV");
        std::vector<char *> argv;
        for (const std::string &arg : command)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string shown;
    auto drain = [&](int milliseconds) {
        struct pollfd ready = {terminal, POLLIN, 0};
        while (poll(&ready, 1, milliseconds) > 0) {
            char buffer[4096];
            ssize_t got = read(terminal, buffer, sizeof(buffer));
            if (got <= 0)
                return false;
            shown.append(buffer, got);
        }
        return true;
    };
    drain(1000);
    for (const std::string &line : lines) {
        std::string typed = line + "\n";
        if (write(terminal, typed.data(), typed.size()) < 0)
            break;
        drain(700);
    }
    int status;
    for (int i = 0; i < 100 && drain(100) && waitpid(pid, &status, WNOHANG) == 0; i++)
        ;
    drain(100);
    close(terminal);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // When the prompt comes, and the shell's query of the cursor, depend on timing: only the
    // lines that typing and the jobs printed count.
    std::string clean;
    for (char c : shown)
        if (c != '\r')
            clean += c;
    clean = std::regex_replace(clean, std::regex("\x1b\\[6n|\\$ |\\] [0-9]+"), "");
    return std::regex_replace(clean, std::regex("\n+"), "\n");
}

} // namespace

// A job stopped and continued from an interactive shell: the shell sees what it sees natively.
TEST(JobControlShell, InteractiveSessionAsNatively)
{
    // The AArch64 test system has no terminals.
    int probe = posix_openpt(O_RDWR | O_NOCTTY);
    bool usable = probe >= 0 && grantpt(probe) == 0 && unlockpt(probe) == 0 &&
                  ptsname(probe) != nullptr && access(ptsname(probe), F_OK) == 0;
    if (probe >= 0)
        close(probe);
    if (!usable)
        GTEST_SKIP() << "no terminals here";
    // A traced process shows "t" where it would show "T". The shell tells of a job's change
    // before its next prompt: each change comes with a pause in its own line.
    const std::vector<std::string> lines = {
        "sleep 10 &",
        "kill -STOP %1; sleep 0.5; cut -d' ' -f3 /proc/$!/stat | tr t T",
        "jobs",
        "kill -CONT %1; sleep 0.5; jobs; cut -d' ' -f3 /proc/$!/stat",
        "kill %1; sleep 0.5; wait; echo status $?",
        "exit"};
    std::string native = run_on_terminal({"/bin/busybox", "sh", "-i"}, lines);
    std::string traced = run_on_terminal({ovrin_path(), "-r", guest_rootfs(), "-w", "/", "-b",
                                          "/proc", "-b", "/dev", "/bin/sh", "-i"},
                                         lines);
    EXPECT_TRUE(has(native, "Stopped")) << native;
    EXPECT_EQ(traced, native);
}
