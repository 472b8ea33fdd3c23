// Guest programs that print what the kernel did for them, run natively and under ovrin: the two
// outputs and statuses must be the same.

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

struct NativeCase {
    const char *name;
    const char *program;
    std::vector<std::string> args;
};

void PrintTo(const NativeCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const NativeCase NATIVE_CASES[] = {
    // The red zone, and stacks with nothing, a guard page or a read-only page below them.
    {"StackRoom", "stack_room", {}},
    // A filter that the guest installs itself: its SIGSYS reaches its handler.
    {"GuestSeccompFilter", "seccomp_trap", {}},
    // Bad pointers, and the errors the kernel finds in other arguments first; nothing on the
    // standard error.
    {"EarlyErrors", "early_errors", {}},
    // Running programs are not written, and files open for writing are not run.
    {"TextFileBusy", "text_busy", {}},
    // The ranges an address sanitizer reserves for its shadow are free after the program loads;
    // AT_BASE is set for a dynamic program only.
    {"LoadLayout", "load_layout", {}},
    // An undumpable process still works with paths; the flag reads back as set.
    {"Undumpable", "dumpable", {}},
    // The program's own link names the program, whatever the buffer.
    {"OwnExeLink", "exe_link", {}},
    // no_new_privs reads back as the guest set it, and a filter needs it as natively.
    {"NoNewPrivs", "no_new_privs", {}},
    // Children waited for after a pidfd polls readable, after SIGCHLD and in WNOHANG loops:
    // every status is read, as the tracer collects ends before such a wait; and the errors of
    // waits that can't succeed.
    {"ChildWaits", "child_waits", {}},
    // /proc/PID/auxv holds the vector that the program received, for itself, its fork and
    // another process.
    {"ProgramAuxv", "program_auxv", {}},
    // The calls a listener may answer: errors in the kernel's order, the data written or not.
    {"AnsweredCallEdges", "answered_calls", {"edges"}},
    // A fast timer's signals during those calls: no EINTR, with SA_RESTART or without.
    {"SignalsDuringAnsweredCalls", "answered_calls", {"signals"}},
    // 32 threads making them and traced calls at once.
    {"ThreadsMakingAnsweredCalls", "answered_calls", {"threads"}},
    // Opens that the listener hands back to the kernel, under a fast timer's signals: none
    // is held back for good, none fails with EINTR; one that waits for a writer does.
    {"SignalsDuringSentBackOpens", "sent_back_calls", {"restart"}},
    {"SignalsWithoutRestartDuringSentBackOpens", "sent_back_calls", {"no-restart"}},
    // Callers killed in the middle of them.
    {"KilledDuringAnsweredCalls", "answered_calls", {"killed"}},
    // Root of a user namespace of its own keeps its rights there.
    {"AnsweredCallsInAUserNamespace", "answered_calls", {"userns"}},
};

class AsNatively : public testing::TestWithParam<std::tuple<NativeCase, const char *>>
{
};

TEST_P(AsNatively, GivesTheSameOutputAndStatus)
{
    const auto &[test_case, variant] = GetParam();
    std::vector<std::string> command = {guest_program(test_case.program + std::string(variant))};
    command.insert(command.end(), test_case.args.begin(), test_case.args.end());
    RunResult native = run_native(command);
    RunResult traced = run_ovrin(command);
    EXPECT_EQ(traced.status, native.status) << describe(traced);
    EXPECT_EQ(traced.out, native.out) << describe(traced);
    EXPECT_EQ(traced.err, native.err) << describe(traced);
    EXPECT_TRUE(traced.left.empty()) << describe(traced);
}

INSTANTIATE_TEST_SUITE_P(Programs, AsNatively,
                         testing::Combine(testing::ValuesIn(NATIVE_CASES),
                                          testing::ValuesIn(VARIANTS)),
                         [](const testing::TestParamInfo<AsNatively::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    variant_name(std::get<1>(info.param));
                         });

} // namespace
