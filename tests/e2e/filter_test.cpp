// The tracer's system-call filter: which calls stop the tracee, and guests with filters of their
// own.

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace
{

class Filter : public testing::TestWithParam<const char *>
{
  protected:
    std::string probe() const { return guest_program(std::string("filter_probe") + GetParam()); }
};

TEST_P(Filter, RefusesUntranslatableCallsWithoutAStop)
{
    if (filter_turned_off())
        GTEST_SKIP() << "OVRIN_NO_SECCOMP is set";
    RunResult run = run_ovrin({probe(), "refused"}, {"OVRIN_VERBOSE=3"});
    EXPECT_EQ(run.status, 0) << describe(run);
    std::string expected = "io_uring_setup: ENOSYS\nnumber 1000: ENOSYS\n";
#if defined(__x86_64__)
    expected += "int 0x80: -38\n";
#endif
    EXPECT_EQ(run.out, expected) << describe(run);
    EXPECT_FALSE(has(run.err, "sysenter start: io_uring_setup(")) << describe(run);
    EXPECT_FALSE(has(run.err, "sysenter start: void(")) << describe(run);
}

// A guest's filter traces calls too, but its stops are ordinary entries: the calls are
// translated and answered, and only the tracer's own filter lets a tracee run between stops.
TEST_P(Filter, GuestFilterStopsAreOrdinaryEntries)
{
    std::string bound = build_dir() + "/tests/guest";
    for (bool with_filter : {true, false}) {
        if (with_filter && filter_turned_off())
            continue;
        std::vector<std::string> env = {"OVRIN_VERBOSE=3"};
        if (!with_filter)
            env.push_back("OVRIN_NO_SECCOMP=1");
        RunResult run = run_ovrin(
            {"-b", bound + ":/mnt/probe", probe(), "own_filter", "/mnt/probe/exit_with"}, env);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, "openat: ok\nread: 4 ELF\ngetppid: ok\n") << describe(run);
        EXPECT_EQ(has(run.err, "ptrace acceleration"), with_filter) << describe(run);
        // Its first write comes after its filter: without the tracer's, it still stops.
        EXPECT_EQ(has(run.err, "sysenter start: write("), !with_filter) << describe(run);
    }
}

// Calls whose rules have work only for some arguments, or only at some exits, or at an event
// before the exit: a fork and an execve of a program that starts as every C program does make none
// of those stops.
TEST_P(Filter, StopsOnlyWhereTheRulesHaveWork)
{
    if (filter_turned_off())
        GTEST_SKIP() << "OVRIN_NO_SECCOMP is set";
    std::string program = guest_program(std::string("exit_with") + GetParam());
    RunResult run =
        run_ovrin({guest_program(std::string("fork_exec") + GetParam()), "1", program, "0"},
                  {"OVRIN_VERBOSE=5"});
    EXPECT_EQ(run.status, 0) << describe(run);
    size_t at_work = run.err.find("ovrin info: ptrace acceleration (seccomp mode 2, ");
    ASSERT_NE(at_work, std::string::npos) << describe(run);
    std::string dumps = run.err.substr(at_work);
    // clone without CLONE_UNTRACED; prlimit64 that only asks (the C library's start); a wait
    // that the kernel answers, from a process that is no ptracer.
    for (const char *call : {"clone(", "prlimit64(", "wait4("})
        EXPECT_FALSE(has(dumps, "sysenter start: " + std::string(call))) << call << describe(run);
    // The loader is prepared at the exec event: the child's execve makes no exit stop.
    EXPECT_TRUE(has(dumps, "vpid 2: sysenter start: execve(")) << describe(run);
    EXPECT_FALSE(has(dumps, "vpid 2: sysexit start: execve(")) << describe(run);
    // A query of the break (the first too: the loader mapped the heap's page and its reserve)
    // and a move within the mapped pages are answered at the entry: the C library's start makes
    // no heap call that stops at its exit.
    EXPECT_TRUE(has(dumps, "sysenter start: brk(")) << describe(run);
    for (const char *call : {"mmap(", "mremap(", "brk("})
        EXPECT_FALSE(has(dumps, "sysexit start: " + std::string(call))) << call << describe(run);
}

// A path through a link, where every name is the same on both sides, reaches the kernel as the
// guest wrote it, so the call makes no stop at its exit to take a copy back; through a binding
// it is rewritten, and the exit puts the guest's registers back. That is the ptrace path: the
// supervisor of notified calls, which would answer the stat itself, is off.
TEST_P(Filter, PathThroughAHostLinkReachesTheKernelAsWritten)
{
    if (filter_turned_off())
        GTEST_SKIP() << "OVRIN_NO_SECCOMP is set";
    char scratch[] = "/tmp/alike-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    std::string dir = scratch;
    ASSERT_EQ(chmod(scratch, 0755), 0);
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
    ASSERT_EQ(close(open((dir + "/real/file").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    ASSERT_EQ(symlink("real", (dir + "/link").c_str()), 0);
#if defined(__x86_64__)
    const std::string stat_call = "newfstatat(";
#else
    const std::string stat_call = "fstatat64(";
#endif
    std::string program = guest_program(std::string("stat_loop") + GetParam());
    struct Case {
        std::vector<std::string> args;
        bool exit_stop;
    } cases[] = {
        {{program, "1", dir + "/link/file"}, false},
        {{"-b", dir + "/real:/mnt", program, "1", "/mnt/file"}, true},
    };
    for (const Case &c : cases) {
        RunResult run = run_ovrin(c.args, {"OVRIN_VERBOSE=5", "OVRIN_NO_USER_NOTIF=1"});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_TRUE(has(run.err, "sysenter start: " + stat_call)) << describe(run);
        EXPECT_EQ(has(run.err, "sysexit start: " + stat_call), c.exit_stop) << describe(run);
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Variants, Filter, testing::ValuesIn(VARIANTS), VariantName());

} // namespace
