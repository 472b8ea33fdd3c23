// The exit status of the whole system and the report of deaths by signal, as the user sees them.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "harness.h"

namespace
{

// Arguments starting with '@' name a guest program, replaced by its path in the variant
// under test ("" for the dynamic build, "-static" for the static one).
std::vector<std::string> with_guests(const std::vector<std::string> &args,
                                     const std::string &variant)
{
    std::vector<std::string> result;
    for (const std::string &arg : args)
        result.push_back(arg[0] == '@' ? guest_program(arg.substr(1) + variant) : arg);
    return result;
}

struct StatusCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *in_err;     // must appear on standard error, or null
    const char *not_in_err; // must not appear on standard error, or null
};

const char KILLED_9[] = "ovrin info: vpid 1: terminated with signal 9\n";

const StatusCase STATUS_CASES[] = {
    {"ShellExits3", {"/bin/sh", "-c", "exit 3"}, 3, nullptr, "terminated"},
    {"ShellExits0", {"/bin/sh", "-c", "exit 0"}, 0, nullptr, nullptr},
    {"Exits7", {"@exit_with", "7"}, 7, nullptr, nullptr},
    {"Exits255", {"@exit_with", "255"}, 255, nullptr, nullptr},
    {"KilledBySigkill", {"@exit_with", "0", "9"}, 255, KILLED_9, nullptr},
    {"KilledBySigterm",
     {"@exit_with", "0", "15"},
     255,
     "ovrin info: vpid 1: terminated with signal 15\n",
     nullptr},
    {"KilledBySigabrt",
     {"@exit_with", "0", "6"},
     255,
     "ovrin info: vpid 1: terminated with signal 6\n",
     nullptr},
    {"ShellKillsItself", {"/bin/sh", "-c", "kill -9 $$"}, 255, KILLED_9, nullptr},
    {"ExitWhileThreadsBusy", {"@exit_threads", "6"}, 6, nullptr, "terminated"},
    // The first process decides; the others are waited for, their statuses do not count.
    {"BackgroundChildExitsLater", {"@background_exit", "3", "5"}, 3, nullptr, nullptr},
    {"BackgroundChildExitsLaterWith0", {"@background_exit", "3", "0"}, 3, nullptr, nullptr},
    {"ShellExitsBeforeItsJob",
     {"/bin/sh", "-c", "(sleep 0.3; exit 0) & exit 3"},
     3,
     nullptr,
     nullptr},
    // Deaths by a signal are reported only for the first process.
    {"BackgroundChildKilled", {"@background_exit", "3", "0", "9"}, 3, nullptr, "terminated"},
    {"FirstKilledThenChildExits",
     {"/bin/sh", "-c", "(sleep 0.2; exit 4) & kill -9 $$"},
     255,
     KILLED_9,
     nullptr},
    {"FirstKilledThenSleepEnds",
     {"/bin/sh", "-c", "sleep 0.3 & kill -KILL $$"},
     255,
     KILLED_9,
     nullptr},
    // Without --kill-on-exit the system waits for a detached child.
    {"WaitsForDetachedChild", {"@sleeper", "1", "6"}, 6, nullptr, nullptr},
    // With it, the first tracee's end kills the rest and its status stays.
    {"KillOnExitKeepsFirstStatus",
     {"--kill-on-exit", "@background_exit", "3", "5"},
     3,
     nullptr,
     nullptr},
    // Only the first tracee's end kills: the shell goes on after its children have ended.
    {"KillOnExitIgnoresChildren",
     {"--kill-on-exit", "/bin/sh", "-c", "/bin/true; /bin/true; exit 4"},
     4,
     nullptr,
     nullptr},
    // At level -1 only errors are printed.
    {"QuietKilled", {"-v", "-1", "@exit_with", "0", "9"}, 255, nullptr, "info:"},
};

struct StatusRun {
    StatusCase test_case;
    std::string variant;
};

// Every case that runs a guest program runs with both of its builds.
std::vector<StatusRun> status_runs()
{
    std::vector<StatusRun> runs;
    for (const StatusCase &test_case : STATUS_CASES) {
        bool has_guest = false;
        for (const std::string &arg : test_case.args)
            has_guest = has_guest || arg[0] == '@';
        runs.push_back({test_case, ""});
        if (has_guest)
            runs.push_back({test_case, "-static"});
    }
    return runs;
}

class ExitStatus : public testing::TestWithParam<StatusRun>
{
};

void PrintTo(const StatusRun &run, std::ostream *out)
{
    *out << run.test_case.name << run.variant;
}

TEST_P(ExitStatus, IsThatOfTheFirstProcess)
{
    const StatusCase &test_case = GetParam().test_case;
    RunResult run = run_ovrin(with_guests(test_case.args, GetParam().variant));
    EXPECT_EQ(run.status, test_case.status) << describe(run);
    if (test_case.in_err != nullptr) {
        EXPECT_NE(run.err.find(test_case.in_err), std::string::npos) << describe(run);
    }
    if (test_case.not_in_err != nullptr) {
        EXPECT_EQ(run.err.find(test_case.not_in_err), std::string::npos) << describe(run);
    }
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

// Where the first process exits normally, ovrin's status is the one the command has natively.
TEST(ExitStatusAsNatively, OfCommandsWhoseChildrenOutliveThem)
{
    const std::vector<std::string> commands[] = {
        {guest_program("background_exit-static"), "3", "5"},
        {guest_program("background_exit-static"), "0", "7"},
        {guest_program("sleeper-static"), "1", "6"},
        {guest_program("exit_threads-static"), "6"},
    };
    for (const auto &command : commands) {
        RunResult native = run_native(command);
        RunResult traced = run_ovrin(command);
        EXPECT_EQ(traced.status, native.status) << command[0] << "\n" << describe(traced);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitStatus, testing::ValuesIn(status_runs()),
                         [](const testing::TestParamInfo<StatusRun> &info) {
                             return std::string(info.param.test_case.name) +
                                    (info.param.variant.empty() ? "" : "Static");
                         });

class KillOnExit : public testing::TestWithParam<const char *>
{
};

// The sleeper's child has a session of its own, so only the tracer can find it to kill it.
TEST_P(KillOnExit, KillsADetachedSleeper)
{
    RunResult run = run_ovrin(
        {"--kill-on-exit", guest_program(std::string("sleeper") + GetParam()), "300", "6"}, {}, 30);
    EXPECT_EQ(run.status, 6) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
    int child = 0;
    ASSERT_EQ(sscanf(run.out.c_str(), "sleeper: child %d", &child), 1) << describe(run);
    // The dead child is reaped by its new parent some time after the tracer has seen it die.
    char state = process_state(child);
    for (int i = 0; i < 100 && state != 0 && state != 'Z'; i++) {
        usleep(10000);
        state = process_state(child);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "child " << child << " is in state " << state;
    if (state != 0 && state != 'Z')
        kill(child, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Variants, KillOnExit, testing::ValuesIn(VARIANTS), VariantName());

} // namespace
