// Many processes, many threads, vfork and posix_spawn under the tracer: every guest checks
// itself, and nothing may be left running or stopped once ovrin has ended.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "harness.h"

namespace
{

struct ProgramCase {
    const char *name;
    const char *program;
    std::vector<std::string> args; // "@NAME" is the path of guest NAME in the same variant
    const char *expected_out;
};

void PrintTo(const ProgramCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const ProgramCase PROGRAM_CASES[] = {
    {"HundredProcesses", "many_processes", {}, "100 of 100 processes exited as expected\n"},
    {"ThirtyTwoThreads",
     "threads",
     {},
     "32 of 32 threads made 500 rounds of calls without error\n"},
    {"VforkExec", "vfork_exec", {}, "vfork_exec: 3 of 3 right\n"},
    {"PosixSpawn", "spawn", {}, "spawn: 3 of 3 right\n"},
    // The kernel moves the thread that runs execve to the pid of the main thread.
    {"ExecInThread",
     "thread_exec",
     {},
     "thread_exec: new program runs as pid of the main thread\n"},
    {"StopSignals", "stop_signal", {}, "stop_signal: 3 of 3 right\n"},
    {"ForkExecInSequence", "fork_exec", {"50", "@exit_with", "0"}, "fork_exec: 50 of 50 runs of "},
};

class GuestProgram : public testing::TestWithParam<std::tuple<ProgramCase, const char *>>
{
};

TEST_P(GuestProgram, RunsToSuccessAndLeavesNothing)
{
    const auto &[test_case, variant] = GetParam();
    std::vector<std::string> args = {guest_program(test_case.program + std::string(variant))};
    for (const std::string &arg : test_case.args)
        args.push_back(arg[0] == '@' ? guest_program(arg.substr(1) + variant) : arg);
    RunResult run = run_ovrin(args, {}, 120);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_NE(run.out.find(test_case.expected_out), std::string::npos) << describe(run);
    // A process left behind, and above all one left stopped ('T', 't'), is a tracer fault.
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestProgram,
                         testing::Combine(testing::ValuesIn(PROGRAM_CASES),
                                          testing::ValuesIn(VARIANTS)),
                         [](const testing::TestParamInfo<GuestProgram::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    variant_name(std::get<1>(info.param));
                         });

struct TraceeCount {
    const char *program;
    std::vector<std::string> args;
    int tracees; // processes and threads, the first one included
};

void PrintTo(const TraceeCount &count, std::ostream *out)
{
    *out << count.program;
}

const TraceeCount TRACEE_COUNTS[] = {
    {"many_processes-static", {}, 101}, {"threads-static", {}, 33},
    {"vfork_exec-static", {}, 4},       {"spawn-static", {}, 4},
    {"many_processes", {}, 101},        {"threads", {}, 33},
};

class EveryTask : public testing::TestWithParam<TraceeCount>
{
};

// Each process and thread is traced and numbered: one exit line for each of vpids 1 to N.
TEST_P(EveryTask, IsTracedAndNumbered)
{
    std::vector<std::string> args = {"-v", "1", guest_program(GetParam().program)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    RunResult run = run_ovrin(args, {}, 120);
    ASSERT_EQ(run.status, 0) << describe(run);
    std::set<int> vpids;
    int lines = 0;
    for (size_t at = run.err.find("ovrin info: vpid "); at != std::string::npos;
         at = run.err.find("ovrin info: vpid ", at + 1)) {
        int vpid, status;
        if (sscanf(run.err.c_str() + at, "ovrin info: vpid %d: exited with status %d", &vpid,
                   &status) == 2) {
            vpids.insert(vpid);
            lines++;
        }
    }
    std::set<int> expected;
    for (int vpid = 1; vpid <= GetParam().tracees; vpid++)
        expected.insert(vpid);
    EXPECT_EQ(vpids, expected) << describe(run);
    EXPECT_EQ(lines, GetParam().tracees) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryTask, testing::ValuesIn(TRACEE_COUNTS));

} // namespace
