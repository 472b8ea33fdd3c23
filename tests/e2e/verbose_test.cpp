// What the verbosity levels print about the traced system calls.

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

const char ENTRY_DUMP[] = "ovrin info: vpid 1: sysenter start: ";

TEST(Verbose, Level3DumpsEverySystemCallEntryWithoutTheFilter)
{
    RunResult run = run_ovrin({"/bin/true"}, {"OVRIN_VERBOSE=3", "OVRIN_NO_SECCOMP=1"});
    EXPECT_EQ(run.status, 0) << describe(run);
    // A dynamic program is loaded by its interpreter, which asks for memory and opens libraries.
    for (const char *call : {"execve(", "brk(", "openat(", "mmap(", "exit_group("})
        EXPECT_TRUE(has(run.err, ENTRY_DUMP + std::string(call))) << call << "\n" << describe(run);
    EXPECT_FALSE(has(run.err, "ptrace acceleration")) << describe(run);
}

// Under the filter only the calls the tracer has work for stop, on every processor.
TEST(Verbose, Level3UnderTheFilterDumpsOnlyTheCallsWithRules)
{
    if (filter_turned_off())
        GTEST_SKIP() << "OVRIN_NO_SECCOMP is set";
    RunResult run = run_ovrin({"/bin/true"}, {"OVRIN_VERBOSE=3"});
    EXPECT_EQ(run.status, 0) << describe(run);
    // Once the filter is at work: before, the child that installs it is traced in full.
    size_t at_work = run.err.find("ovrin info: ptrace acceleration (seccomp mode 2, ");
    ASSERT_NE(at_work, std::string::npos) << describe(run);
    std::string dumps = run.err.substr(at_work);
    EXPECT_TRUE(has(dumps, ENTRY_DUMP + std::string("brk("))) << describe(run);
    // The listener takes the opens, where there is one.
    EXPECT_EQ(has(dumps, ENTRY_DUMP + std::string("openat(")), !user_notif_turned_on())
        << describe(run);
    for (const char *call : {"mmap(", "close(", "exit_group("})
        EXPECT_FALSE(has(dumps, ENTRY_DUMP + std::string(call))) << call << "\n" << describe(run);
}

TEST(Verbose, Level3NamesChildren)
{
    // The shell must fork for a command that is not its last.
    RunResult run = run_ovrin({"/bin/sh", "-c", "/bin/true; exit 0"}, {"OVRIN_VERBOSE=3"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: vpid 2: sysenter start: execve(")) << describe(run);
}

TEST(Verbose, StaticProgramDumps)
{
    RunResult run = run_ovrin({guest_program("exit_with-static"), "0"},
                              {"OVRIN_VERBOSE=3", "OVRIN_NO_SECCOMP=1"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: vpid 1: sysenter start: execve(")) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: vpid 1: sysenter start: write(")) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: vpid 1: sysenter start: exit_group(")) << describe(run);
}

TEST(Verbose, OptionOverridesEnvironment)
{
    RunResult run = run_ovrin({"-v", "2", "/bin/true"}, {"OVRIN_VERBOSE=5"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: verbose level = 2\n")) << describe(run);
    EXPECT_FALSE(has(run.err, "sysenter start")) << describe(run);
}

TEST(Verbose, Level1ShowsConfigurationAndExits)
{
    RunResult run = run_ovrin({"-v", "1", "/bin/sh", "-c", "exit 4"});
    EXPECT_EQ(run.status, 4) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: argv = /bin/sh -c exit 4\n")) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: verbose level = 1\n")) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: vpid 1: exited with status 4\n")) << describe(run);
    EXPECT_FALSE(has(run.err, "sysenter start")) << describe(run);
}

TEST(Verbose, DefaultLevelIsSilentOnSuccess)
{
    RunResult run = run_ovrin({"/bin/sh", "-c", "/bin/true; exit 0"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.err, "") << describe(run);
}

} // namespace
