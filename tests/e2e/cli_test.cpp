// The command line as the user sees it: usage, help, version, parsing errors, start-up errors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "harness.h"

namespace
{

const char FATAL[] = "fatal error: see `ovrin --help`.\n";

TEST(CommandLine, NoArgumentPrintsShortUsageAndFails)
{
    RunResult run = run_ovrin({});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.out.rfind("Usage:\n  ovrin [option] ... [command]\n", 0), 0u) << describe(run);
    EXPECT_TRUE(has(run.out, "-r *path*")) << describe(run);
    // The short usage names only the first spelling of each option.
    EXPECT_FALSE(has(run.out, "--rootfs")) << describe(run);
    EXPECT_EQ(run.err, FATAL) << describe(run);
}

TEST(CommandLine, UsageComesBeforeTheFatalLineInOneFile)
{
    char log[] = "/tmp/ovrin-usage-log.XXXXXX";
    int fd = mkstemp(log);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string command = "'" + ovrin_path() + "' >" + log + " 2>&1 </dev/null";
    EXPECT_NE(system(command.c_str()), 0);
    std::ifstream file(log);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    unlink(log);
    EXPECT_EQ(text.rfind("Usage:\n", 0), 0u) << text;
    EXPECT_EQ(text.size() - text.rfind(FATAL), sizeof FATAL - 1) << text;
}

class HelpAndVersion : public testing::TestWithParam<std::tuple<const char *, const char *>>
{
};

TEST_P(HelpAndVersion, ExitZeroWithoutFatalLine)
{
    const auto &[option, in_out] = GetParam();
    RunResult run = run_ovrin({option, "/bin/false"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.out, in_out)) << describe(run);
    EXPECT_FALSE(has(run.err, "fatal error")) << describe(run);
}

const char HELP_TEXT[] = "Usage:\n  ovrin [option] ... [command]\n";
// The filter is on unless the environment of the whole run turns it off.
const std::string VERSION_LINE =
    std::string("built-in accelerators: process_vm = yes, seccomp_filter = ") +
    (getenv("OVRIN_NO_SECCOMP") == nullptr ? "yes" : "no") +
    ", user_notif = " + (user_notif_turned_on() ? "yes" : "no") + "\n";
const char *const VERSION_TEXT = VERSION_LINE.c_str();

INSTANTIATE_TEST_SUITE_P(Options, HelpAndVersion,
                         testing::Values(std::make_tuple("--help", HELP_TEXT),
                                         std::make_tuple("-h", "--kill-on-exit"),
                                         std::make_tuple("--usage", "--rootfs=*path*"),
                                         std::make_tuple("-V", VERSION_TEXT),
                                         std::make_tuple("--version", VERSION_TEXT),
                                         std::make_tuple("--about", VERSION_TEXT)));

struct ParseError {
    std::vector<std::string> args;
    const char *message; // the whole error line, after "ovrin error: "
};

void PrintTo(const ParseError &error, std::ostream *out)
{
    *out << error.message;
}

const ParseError PARSE_ERRORS[] = {
    {{"--", "/bin/true"}, "unknown option '--'."},
    {{"-", "/bin/true"}, "unknown option '-'."},
    {{"-x", "/bin/true"}, "unknown option '-x'."},
    {{"--no-such-option"}, "unknown option '--no-such-option'."},
    {{"-r"}, "missing value for option '-r'."},
    {{"-v", "1", "-w"}, "missing value for option '-w'."},
    {{"--rootfs", "/", "/bin/true"}, "option '--rootfs' and its value must be separated by '='."},
    {{"--cwd", "/", "/bin/true"}, "option '--cwd' and its value must be separated by '='."},
    {{"-r/", "/bin/true"}, "option '-r' and its value must be separated by ' '."},
    {{"-Vx"}, "option '-V' expects no value."},
    {{"-0v", "/bin/true"}, "option '-0' expects no value."},
    {{"--help=1"}, "option '--help' expects no value."},
    {{"--kill-on-exit=1", "/bin/true"}, "option '--kill-on-exit' expects no value."},
    {{"-v", "x", "/bin/true"}, "option `-v` expects an integer value."},
    {{"-b", "", "/bin/true"}, "option '-b': the host path is empty."},
    {{"-b", ":/mnt", "/bin/true"}, "option '-b': the host path is empty."},
    {{"-i", "abc", "/bin/true"}, "option '-i': \"abc\" is not a number from 0 to 4294967294."},
    {{"-i", "5:x", "/bin/true"}, "option '-i': \"x\" is not a number from 0 to 4294967294."},
    {{"-i", "-1", "/bin/true"}, "option '-i': \"-1\" is not a number from 0 to 4294967294."},
    {{"--verbose=", "/bin/true"}, "option `-v` expects an integer value."},
};

class ParsingError : public testing::TestWithParam<ParseError>
{
};

TEST_P(ParsingError, OneMessageThenFatalLine)
{
    RunResult run = run_ovrin(GetParam().args);
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_EQ(run.out, "") << describe(run);
    EXPECT_EQ(run.err, std::string("ovrin error: ") + GetParam().message + "\n" + FATAL)
        << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Messages, ParsingError, testing::ValuesIn(PARSE_ERRORS));

struct Accepted {
    std::vector<std::string> args;
    const char *in_err; // must appear on standard error, or null
};

void PrintTo(const Accepted &accepted, std::ostream *out)
{
    for (const std::string &arg : accepted.args)
        *out << arg << " ";
}

const Accepted ACCEPTED[] = {
    {{"-r /", "/bin/sh", "-c", "exit 4"}, nullptr},
    {{"--rootfs=/", "/bin/sh", "-c", "exit 4"}, nullptr},
    {{"-r", "/", "-w", "/", "/bin/sh", "-c", "exit 4"}, nullptr},
    {{"--kill-on-exit", "/bin/sh", "-c", "exit 4"}, nullptr},
    // Trailing characters after the number are accepted.
    {{"-v", "1x", "/bin/sh", "-c", "exit 4"}, "ovrin info: verbose level = 1\n"},
    {{"--verbose=1", "/bin/sh", "-c", "exit 4"}, "ovrin info: verbose level = 1\n"},
    // A value may start with '-'.
    {{"-v", "-1", "/bin/sh", "-c", "exit 4"}, nullptr},
};

class AcceptedOptions : public testing::TestWithParam<Accepted>
{
};

TEST_P(AcceptedOptions, RunTheCommand)
{
    RunResult run = run_ovrin(GetParam().args);
    EXPECT_EQ(run.status, 4) << describe(run);
    if (GetParam().in_err != nullptr) {
        EXPECT_TRUE(has(run.err, GetParam().in_err)) << describe(run);
    } else {
        EXPECT_EQ(run.err, "") << describe(run);
    }
}

INSTANTIATE_TEST_SUITE_P(Options, AcceptedOptions, testing::ValuesIn(ACCEPTED));

TEST(CommandLine, NoCommandRunsALoginShell)
{
    // Standard input is /dev/null: the shell reads no command and exits with 0.
    RunResult run = run_ovrin({"-v", "1"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin info: argv =\n")) << describe(run);
    size_t exe = run.err.find("ovrin info: exe = ");
    ASSERT_NE(exe, std::string::npos) << describe(run);
    std::string line = run.err.substr(exe, run.err.find('\n', exe) - exe);
    EXPECT_TRUE(line.ends_with("/sh")) << line;
}

struct StartFailure {
    std::vector<std::string> args;
    int status;
    const char *message; // the start of standard error, its only line
};

void PrintTo(const StartFailure &failure, std::ostream *out)
{
    *out << failure.args[0];
}

// What is wrong, in one line, and the status that chroot, env and timeout give a command that is
// not found (127) or can't be run (126); no pointer to the help, the command line was right.
const StartFailure START_FAILURES[] = {
    {{"/nonexistent/program"}, 127, "ovrin error: '/nonexistent/program' not found (root = /"},
    {{"no-such-command-here"}, 127, "ovrin error: 'no-such-command-here' not found (root = /"},
    {{"/etc/passwd"}, 126, "ovrin error: '/etc/passwd' is not executable\n"},
    {{"/etc"}, 126, "ovrin error: '/etc' is not a regular file\n"},
    {{"-r", "/nonexistent-root", "/bin/true"},
     1,
     "ovrin error: the guest root \"/nonexistent-root\" does not exist.\n"},
    {{"-r", "/etc/passwd", "/bin/true"},
     1,
     "ovrin error: the guest root \"/etc/passwd\" is not a directory.\n"},
    {{"-S", "/etc/passwd", "/bin/true"},
     1,
     "ovrin error: the guest root \"/etc/passwd\" is not a directory.\n"},
};

class StartUp : public testing::TestWithParam<StartFailure>
{
};

TEST_P(StartUp, FailsWithOneLineAndItsStatus)
{
    RunResult run = run_ovrin(GetParam().args);
    EXPECT_EQ(run.status, GetParam().status) << describe(run);
    EXPECT_EQ(run.err.rfind(GetParam().message, 0), 0u) << describe(run);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Failures, StartUp, testing::ValuesIn(START_FAILURES));

} // namespace
