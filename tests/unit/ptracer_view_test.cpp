// What a guest ptracer is shown of each kind of stop of its ptracee, by the ptracee's state:
// ptrace(2)'s rules for attached and seized processes, the tracer's own stops kept hidden.

#include <csignal>
#include <gtest/gtest.h>
#include <sys/ptrace.h>

#include "ptrace/shown_stop.h"

namespace
{

// Builds a status as waitpid() returns it: 0x7f in the low byte marks a stop, the signal sits in
// the next byte and the ptrace event above it. stopped(SIGTRAP) is 0x057f.
constexpr int stopped(int signal, int event = 0)
{
    return (event << 16) | (signal << 8) | 0x7f;
}

// Bit 0x80 in the signal tells a system call stop from a real SIGTRAP. A ptracer sees the bit only
// if it set PTRACE_O_TRACESYSGOOD, otherwise it gets the plain form below.
constexpr int SYSCALL_STOP = stopped(SIGTRAP | 0x80);
constexpr int PLAIN_SIGTRAP = stopped(SIGTRAP);
constexpr int SECCOMP_STOP = stopped(SIGTRAP, PTRACE_EVENT_SECCOMP);
constexpr int EXEC_STOP = stopped(SIGTRAP, PTRACE_EVENT_EXEC);
// The same event number serves two kinds of stop, told apart by the signal: SIGTRAP means a trap,
// a stopping signal such as SIGTSTP means a group-stop.
constexpr int TRAP_STOP = stopped(SIGTRAP, PTRACE_EVENT_STOP);
constexpr int GROUP_STOP = stopped(SIGTSTP, PTRACE_EVENT_STOP);
// A normal exit has zero in the low seven bits and the exit code in the next byte, so this is a
// process that ended with 3.
constexpr int EXITED = 3 << 8;

// A process past its first stop, attached without options, at no call of the tracer's.
constexpr PtraceeStop RUNNING = {.status = 0,
                                 .options = 0,
                                 .seized = false,
                                 .tracing_started = true,
                                 .sigstop_ignored = true,
                                 .at_syscall_entry = true,
                                 .tracer_calls_chained = false,
                                 .step_over_syscall = false,
                                 .ignore_syscalls = false,
                                 .ignore_loader_syscalls = false,
                                 .guest_filter_stop = false,
                                 .listener_hides_guest_trace = false};

// Each case starts from a fresh copy of RUNNING and names only what differs. A changed default in
// RUNNING therefore affects every case that doesn't set that field itself.
template <typename Change>
PtraceeStop with(int status, Change change)
{
    PtraceeStop stop = RUNNING;
    stop.status = status;
    change(stop);
    return stop;
}

// For cases where the status alone matters: the change does nothing.
PtraceeStop with(int status)
{
    return with(status, [](PtraceeStop &) {});
}

struct Case {
    const char *name;
    PtraceeStop stop;
    PtracerDecision expected;
};

// Only the view is compared for this decision and the next one, so their other members don't
// matter.
constexpr PtracerDecision HIDDEN = {};
constexpr PtracerDecision STEP_OVER = {.view = VIEW_STEP_OVER};

// Members left out of an expected decision keep their defaults, and for shown stops these are
// compared too. A case without .tracer_first thus also checks that the flag isn't set.
// Neighbouring cases often differ in one field to show which one decides.
const Case CASES[] = {
    {"end of the process",
     with(EXITED),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = EXITED, .keep_stopped = false}},
    {"end before any stop was shown",
     with(EXITED, [](auto &s) { s.tracing_started = false; }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = EXITED, .keep_stopped = false}},

    // System calls: an entry before its translation, an exit after it.
    {"call entry", with(SYSCALL_STOP), {.view = VIEW_SHOWN, .reported = PLAIN_SIGTRAP}},
    {"call entry, TRACESYSGOOD",
     with(SYSCALL_STOP, [](auto &s) { s.options = PTRACE_O_TRACESYSGOOD; }),
     {.view = VIEW_SHOWN, .reported = SYSCALL_STOP}},
    {"call exit",
     with(SYSCALL_STOP, [](auto &s) { s.at_syscall_entry = false; }),
     {.view = VIEW_SHOWN, .reported = PLAIN_SIGTRAP, .tracer_first = true}},
    {"entry of a call of the tracer's",
     with(SYSCALL_STOP, [](auto &s) { s.tracer_calls_chained = true; }), HIDDEN},
    // Whether the exit leads into calls of the tracer's is known only once it is handled.
    {"exit before calls of the tracer's",
     with(SYSCALL_STOP,
          [](auto &s) {
              // Chained calls hide an entry but not an exit: the same flag that gave HIDDEN in the
              // entry case above leaves this stop visible, with the tracer handling it first.
              s.at_syscall_entry = false;
              s.tracer_calls_chained = true;
          }),
     {.view = VIEW_SHOWN, .reported = PLAIN_SIGTRAP, .tracer_first = true}},
    {"calls ignored (PTRACE_CONT)", with(SYSCALL_STOP, [](auto &s) { s.ignore_syscalls = true; }),
     HIDDEN},
    {"calls of the loader", with(SYSCALL_STOP, [](auto &s) { s.ignore_loader_syscalls = true; }),
     HIDDEN},
    {"step over a call, ignored calls too",
     with(SYSCALL_STOP,
          [](auto &s) {
              // Both flags are set to fix their precedence: stepping over wins, where ignored
              // calls alone would give HIDDEN.
              s.step_over_syscall = true;
              s.ignore_syscalls = true;
          }),
     STEP_OVER},
    {"call before tracing started", with(SYSCALL_STOP, [](auto &s) { s.tracing_started = false; }),
     HIDDEN},

    // Events, by the options that ask for them.
    {"exec event without its option", with(EXEC_STOP), HIDDEN},
    {"exec event with TRACEEXEC",
     with(EXEC_STOP,
          [](auto &s) {
              // Tracing hasn't started here, yet the stop is shown and starts it. The option must
              // be the one for exec: with TRACEFORK alone, the next case stays hidden.
              s.options = PTRACE_O_TRACEEXEC;
              s.tracing_started = false;
          }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = EXEC_STOP, .tracer_first = true}},
    {"exec event with TRACEFORK only",
     with(EXEC_STOP, [](auto &s) { s.options = PTRACE_O_TRACEFORK; }), HIDDEN},
    {"seccomp stop of a guest's filter",
     with(SECCOMP_STOP,
          [](auto &s) {
              // Both conditions are needed. Further down, the option without a guest's filter and
              // a guest's filter without the option are each hidden.
              s.options = PTRACE_O_TRACESECCOMP;
              s.guest_filter_stop = true;
          }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = SECCOMP_STOP}},
    // The event's second number is reported as the first.
    {"seccomp stop, second event number",
     with(stopped(SIGTRAP, PTRACE_EVENT_SECCOMP + 1),
          [](auto &s) {
              // The incoming status carries an event one higher than PTRACE_EVENT_SECCOMP, while
              // the expected report is the ordinary SECCOMP_STOP. The raw status must not be
              // passed on.
              s.options = PTRACE_O_TRACESECCOMP;
              s.guest_filter_stop = true;
          }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = SECCOMP_STOP}},
    // A guest filter's trace that the listener's verdict outranked, at the call's entry.
    {"hidden trace, only seccomp stops followed",
     with(SYSCALL_STOP,
          [](auto &s) {
              // The real stop is a system call entry, but the ptracer is told of a seccomp stop,
              // and .shows_seccomp_stop marks this substitution. Ignored calls alone would have
              // hidden the entry.
              s.options = PTRACE_O_TRACESECCOMP;
              s.ignore_syscalls = true;
              s.listener_hides_guest_trace = true;
          }),
     {.view = VIEW_SHOWN,
      .starts_tracing = true,
      .reported = SECCOMP_STOP,
      .shows_seccomp_stop = true}},
    {"hidden trace, every call followed: the entry first",
     with(SYSCALL_STOP,
          [](auto &s) {
              // Without ignore_syscalls the entry itself is due to the ptracer, so it is reported
              // as such and .shows_seccomp_stop stays unset.
              s.options = PTRACE_O_TRACESECCOMP;
              s.listener_hides_guest_trace = true;
          }),
     {.view = VIEW_SHOWN, .reported = PLAIN_SIGTRAP}},
    {"seccomp stop of the tracer's filter",
     with(SECCOMP_STOP, [](auto &s) { s.options = PTRACE_O_TRACESECCOMP; }), HIDDEN},
    {"seccomp stop without TRACESECCOMP",
     with(SECCOMP_STOP, [](auto &s) { s.guest_filter_stop = true; }), HIDDEN},

    // Traps: the first stop, interrupts, the end of a listened group-stop.
    {"first stop, attached",
     with(TRAP_STOP, [](auto &s) { s.tracing_started = false; }),
     {.view = VIEW_SHOWN,
      .starts_tracing = true,
      .reported = stopped(SIGSTOP),
      .tracer_first = true}},
    {"first stop, attached, SIGSTOP still pending",
     with(TRAP_STOP,
          [](auto &s) {
              // With the SIGSTOP not yet out of the way, an attached process shows nothing at this
              // trap. The case before has it behind and reports the trap as a plain SIGSTOP stop.
              s.tracing_started = false;
              s.sigstop_ignored = false;
          }),
     HIDDEN},
    {"first stop, seized",
     with(TRAP_STOP,
          [](auto &s) {
              // A seized process gets the trap with its event intact, where an attached one is
              // shown a SIGSTOP without an event.
              s.seized = true;
              s.tracing_started = false;
          }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = TRAP_STOP, .tracer_first = true}},
    {"trap of a seized process whose SIGSTOP is not yet had",
     with(TRAP_STOP,
          [](auto &s) {
              // Tracing counts as started here, so the pending SIGSTOP alone makes the trap
              // visible. The next case has neither reason and is hidden.
              s.seized = true;
              s.sigstop_ignored = false;
          }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = TRAP_STOP, .tracer_first = true}},
    {"first stop of a process seized before the tracer saw it",
     with(TRAP_STOP, [](auto &s) { s.seized = true; }), HIDDEN},

    // Group-stops and signals.
    {"group-stop, attached",
     with(GROUP_STOP),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = stopped(SIGTSTP)}},
    {"group-stop, seized",
     with(GROUP_STOP, [](auto &s) { s.seized = true; }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = GROUP_STOP}},
    {"signal",
     with(stopped(SIGUSR1), [](auto &s) { s.tracing_started = false; }),
     {.view = VIEW_SHOWN, .starts_tracing = true, .reported = stopped(SIGUSR1)}},
    {"SIGSYS, maybe an emulated call",
     with(stopped(SIGSYS)),
     {.view = VIEW_SHOWN, .reported = stopped(SIGSYS), .tracer_first = true, .sigsys = true}},
    {"SIGSYS before tracing started",
     with(stopped(SIGSYS), [](auto &s) { s.tracing_started = false; }), HIDDEN},
};

// Feeds each state to decide_ptracer_view() and compares the decision member by member. The case
// name is printed with each mismatch, and a failed case doesn't stop the others.
TEST(PtracerView, FollowsTheKernelsRulesForEachStopAndState)
{
    for (const Case &c : CASES) {
        PtracerDecision got = decide_ptracer_view(c.stop);
        EXPECT_EQ(got.view, c.expected.view) << c.name;
        // The remaining members describe a report to the ptracer, so they are compared only if
        // both decisions show the stop. A mismatch of the views has already been recorded above.
        if (got.view != VIEW_SHOWN || c.expected.view != VIEW_SHOWN)
            continue;
        EXPECT_EQ(got.starts_tracing, c.expected.starts_tracing) << c.name;
        EXPECT_EQ(got.reported, c.expected.reported) << c.name;
        EXPECT_EQ(got.keep_stopped, c.expected.keep_stopped) << c.name;
        EXPECT_EQ(got.tracer_first, c.expected.tracer_first) << c.name;
        EXPECT_EQ(got.sigsys, c.expected.sigsys) << c.name;
        EXPECT_EQ(got.shows_seccomp_stop, c.expected.shows_seccomp_stop) << c.name;
    }
}

// Whether a seccomp stop is a guest filter's costs requests: asked only where it decides.
TEST(PtracerView, AsksForTheFilterOfASeccompStopOnlyWhenTheOptionIsSet)
{
    // The answer is yes only for a seccomp event together with PTRACE_O_TRACESECCOMP. The lines
    // below break one condition at a time: another option, another event, and a stop without an
    // event.
    EXPECT_TRUE(guest_filter_stop_matters(SECCOMP_STOP, PTRACE_O_TRACESECCOMP));
    EXPECT_FALSE(guest_filter_stop_matters(SECCOMP_STOP, PTRACE_O_TRACEEXEC));
    EXPECT_FALSE(guest_filter_stop_matters(EXEC_STOP, PTRACE_O_TRACESECCOMP));
    EXPECT_FALSE(guest_filter_stop_matters(SYSCALL_STOP, PTRACE_O_TRACESECCOMP));
}

} // namespace
