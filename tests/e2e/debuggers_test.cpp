// Debian's own debugger and system-call tracer, run inside the guest (the host root), give what
// they give on the bare kernel: the tracer's loader never shows, and the accelerators change
// nothing.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <unistd.h>

#include "harness.h"

namespace
{

constexpr const char *STRACE = "/usr/bin/strace";
constexpr const char *GDB = "/usr/bin/gdb";

// Addresses and pids differ from run to run, and between the kernel's load addresses and the
// loader's.
std::string without_numbers(const std::string &text)
{
    return std::regex_replace(text, std::regex("0x[0-9a-f]+|[0-9]+"), "N");
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
        start = end + 1;
    }
    return found;
}

// Whether ovrin itself warned or failed: a tool inside the guest must not make it.
bool has_own_warning(const std::string &err)
{
    return has(err, "ovrin warning: ") || has(err, "ovrin error: ");
}

// The name of the call on the line after the first "execve(": the program's own first call.
std::string first_call_after_exec(const std::string &trace)
{
    size_t exec = trace.find("execve(");
    if (exec == std::string::npos)
        return "(no execve)";
    size_t next = trace.find('\n', exec);
    if (next == std::string::npos)
        return "(nothing after execve)";
    return trace.substr(next + 1, trace.find('(', next + 1) - next - 1);
}

class Debugger : public testing::TestWithParam<std::tuple<const char *, Accelerator>>
{
  protected:
    void SetUp() override
    {
        for (const char *tool : {STRACE, GDB})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
    }

    std::string program() const
    {
        return guest_program(std::string("crashes") + std::get<0>(GetParam()));
    }

    const std::vector<std::string> &env() const { return std::get<1>(GetParam()).env; }
};

TEST_P(Debugger, StraceFollowsAShellAndItsChildren)
{
    std::vector<std::string> command = {STRACE, "-f", "/bin/sh", "-c", "ls / >/dev/null; exit 3"};
    RunResult native = run_native(command);
    RunResult run = run_ovrin(command, env(), 60);
    EXPECT_EQ(run.status, 3) << describe(run);
    EXPECT_TRUE(has(run.err, "execve(\"/bin/sh\", [\"/bin/sh\", \"-c\"")) << describe(run);
    EXPECT_TRUE(has(run.err, "execve(\"/usr/bin/ls\", [\"ls\", \"/\"]") ||
                has(run.err, "execve(\"/bin/ls\", [\"ls\", \"/\"]"))
        << describe(run);
    EXPECT_EQ(lines_starting(without_numbers(run.err), "+++"),
              lines_starting(without_numbers(native.err), "+++"))
        << describe(run);
    EXPECT_EQ(first_call_after_exec(run.err), first_call_after_exec(native.err)) << describe(run);
    EXPECT_FALSE(has_own_warning(run.err)) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

// The calls of `name` in a trace, without the pids that strace -f puts before them: the
// processes of the test run one after the other, while where strace's own lines ("attached",
// signals, ends) come among theirs depends on timing.
std::vector<std::string> calls_of(const std::string &trace, const std::string &name)
{
    std::vector<std::string> calls;
    for (std::string line : lines_starting(without_numbers(trace), "")) {
        line = std::regex_replace(line, std::regex("^\\[pid +N\\] "), "");
        if (line.rfind(name + "(", 0) == 0)
            calls.push_back(line);
    }
    return calls;
}

// Those of `calls` that succeeded.
std::vector<std::string> successful(std::vector<std::string> calls)
{
    std::erase_if(calls, [](const std::string &call) { return has(call, " = -N "); });
    return calls;
}

// strace's seccomp mode checks the order of the stops of a filter it installs, then filters the
// calls of the guest with it: the same calls as natively, and no warning, with the listener of
// answered calls (whose verdict outranks the filter's trace, so the tracer runs the guest's
// filter for it) and without. Calls that the tracer fails at their entry (paths that can't be
// translated) still reach strace's filter as made where the tracer's own filter stops them too;
// without it (full tracing) they reach no filter, and only the calls that succeed are compared.
TEST_P(Debugger, StraceFiltersWithSeccomp)
{
    std::vector<std::string> command = {
        STRACE,         "--seccomp-bpf",
        "-f",           "-e",
        "trace=openat", "/bin/sh",
        "-c",           "cat /dev/null; ls /dev/null /nonexistent/x 2>/dev/null; exit 0"};
    RunResult native = run_native(command);
    for (bool listener : {true, false}) {
        std::vector<std::string> run_env = env();
        if (!listener)
            run_env.push_back("OVRIN_NO_USER_NOTIF=1");
        RunResult run = run_ovrin(command, run_env, 60);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_FALSE(has(run.err, "check_seccomp_order")) << describe(run);
        EXPECT_FALSE(has(run.err, "seccomp filter is requested but unavailable")) << describe(run);
        EXPECT_FALSE(has(run.err, "Stray")) << describe(run);
        std::vector<std::string> calls = calls_of(run.err, "openat");
        std::vector<std::string> native_calls = calls_of(native.err, "openat");
        if (filter_turned_off() || !env().empty())
            EXPECT_EQ(successful(calls), successful(native_calls)) << describe(run);
        else
            EXPECT_EQ(calls, native_calls) << describe(run);
        EXPECT_FALSE(has_own_warning(run.err)) << describe(run);
        EXPECT_TRUE(run.left.empty()) << describe(run);
    }
}

// A filter of the guest's own judges each call of a process that strace follows before the
// kernel reads its arguments, those that the tracer fails at their entry too, where the tracer's
// own filter stops them. Without that filter (full tracing) such calls reach no filter.
TEST_P(Debugger, GuestFilterJudgesCallsThatFailUnderStrace)
{
    if (filter_turned_off() || !env().empty())
        GTEST_SKIP() << "the tracer's own filter is off";
    std::vector<std::string> command = {
        STRACE, "-f", "-o", "/dev/null",
        guest_program(std::string("filter_judges_failures") + std::get<0>(GetParam()))};
    RunResult native = run_native(command);
    RunResult run = run_ovrin(command, env(), 60);
    EXPECT_EQ(native.status, 0) << describe(native);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, native.out) << describe(run);
    EXPECT_FALSE(has_own_warning(run.err)) << describe(run);
}

// strace -p seizes a process blocked in a call and interrupts it.
TEST_P(Debugger, StraceAttachesToABlockedProcess)
{
    std::vector<std::string> command = {
        "/bin/sh", "-c", "sleep 2 & sleep 0.5; " + std::string(STRACE) + " -p $! 2>&1; wait"};
    RunResult run = run_ovrin(command, env(), 60);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.out, " attached\nrestart_syscall(")) << describe(run);
    EXPECT_TRUE(has(run.out, "\n+++ exited with 0 +++\n")) << describe(run);
    EXPECT_FALSE(has_own_warning(run.err)) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

TEST_P(Debugger, StraceSeesTheCrash)
{
    std::vector<std::string> command = {STRACE, program()};
    RunResult native = run_native(command);
    RunResult run = run_ovrin(command, env(), 60);
    // strace ends by the signal of its tracee; ovrin then exits with 255, as for any command
    // killed by a signal.
    EXPECT_EQ(native.status, 128 + SIGSEGV) << describe(native);
    EXPECT_EQ(run.status, 255) << describe(run);
    EXPECT_EQ(run.out, native.out) << describe(run);
    EXPECT_EQ(first_call_after_exec(run.err), first_call_after_exec(native.err)) << describe(run);
    EXPECT_EQ(lines_starting(without_numbers(run.err), "---"),
              lines_starting(without_numbers(native.err), "---"))
        << describe(run);
    EXPECT_FALSE(has_own_warning(run.err)) << describe(run);
}

// Calls that a platform's filter refuses are answered by the tracer at a SIGSYS stop, which a
// ptracer sees as a system call: the guest gets the same answers with strace on top.
TEST_P(Debugger, TrappedCallsAreAnsweredUnderStrace)
{
    std::string trapped = guest_program(std::string("seccomp_trap") + std::get<0>(GetParam()));
    RunResult alone = run_ovrin({trapped}, env(), 60);
    RunResult traced = run_ovrin({STRACE, "-f", "-o", "/dev/null", trapped}, env(), 60);
    EXPECT_EQ(traced.status, alone.status) << describe(traced);
    EXPECT_EQ(traced.out, alone.out) << describe(traced);
    EXPECT_EQ(has_own_warning(traced.err), has_own_warning(alone.err)) << describe(traced);
    EXPECT_TRUE(traced.left.empty()) << describe(traced);
}

struct GdbCase {
    const char *name;
    std::vector<std::string> commands; // each one given with -ex
    std::vector<std::string> expected; // parts of the output
};

const GdbCase GDB_CASES[] = {
    {"Backtrace", {"run", "bt"}, {"#0  crash_here (", " in call_crash (", "main ()"}},
    {"Breakpoints",
     {"break call_crash", "break crash_here", "run", "bt", "continue", "continue", "continue"},
     {"Breakpoint 1, ", "Breakpoint 2, ", "Program terminated with signal SIGSEGV"}},
};

TEST_P(Debugger, GdbStopsWhereItStopsOnTheBareKernel)
{
    for (const GdbCase &gdb_case : GDB_CASES) {
        SCOPED_TRACE(gdb_case.name);
        std::vector<std::string> command = {GDB, "-q", "-nx", "-batch"};
        for (const std::string &line : gdb_case.commands) {
            command.push_back("-ex");
            command.push_back(line);
        }
        command.push_back(program());
        RunResult native = run_native(command);
        RunResult run = run_ovrin(command, env(), 120);
        EXPECT_EQ(run.status, 0) << describe(run);
        for (const std::string &part : gdb_case.expected)
            EXPECT_TRUE(has(run.out, part)) << part << "\n" << describe(run);
        EXPECT_EQ(without_numbers(run.out), without_numbers(native.out)) << describe(run);
        EXPECT_TRUE(run.left.empty()) << describe(run);
    }
}

// gdb -p finds a running program where it is, from the auxiliary vector in /proc/PID/auxv: its
// breakpoints are placed, and the program stops there.
TEST_P(Debugger, GdbAttachesToARunningProgram)
{
    std::string ticker = guest_program(std::string("ticker") + std::get<0>(GetParam()));
    std::vector<std::string> command = {
        "/bin/sh", "-c",
        ticker + " & p=$!; sleep 0.3; " + GDB +
            " -q -nx -batch -p $p -ex 'break tick' -ex continue -ex bt -ex detach 2>&1; kill $p"};
    RunResult native = run_native(command);
    RunResult run = run_ovrin(command, env(), 120);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.out, "Breakpoint 1, tick ()")) << describe(run);
    EXPECT_TRUE(has(run.out, " in main ()")) << describe(run);
    EXPECT_EQ(without_numbers(run.out), without_numbers(native.out)) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Debugger, testing::Combine(testing::ValuesIn(VARIANTS), testing::ValuesIn(ACCELERATORS)),
    [](const testing::TestParamInfo<Debugger::ParamType> &info) {
        return variant_name(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

} // namespace
