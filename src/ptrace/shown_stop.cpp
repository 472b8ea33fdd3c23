#include "ptrace/shown_stop.h"

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "tracee/stop.h"

namespace
{

constexpr int STOPPED_BY_SIGSTOP = (SIGSTOP << 8) | 0x7f;

// The option without which the ptracer is not shown an event; 0 for an event never shown.
word_t option_of_event(int event)
{
    switch (event) {
    case PTRACE_EVENT_FORK:
        return PTRACE_O_TRACEFORK;
    case PTRACE_EVENT_VFORK:
        return PTRACE_O_TRACEVFORK;
    case PTRACE_EVENT_CLONE:
        return PTRACE_O_TRACECLONE;
    case PTRACE_EVENT_EXEC:
        return PTRACE_O_TRACEEXEC;
    case PTRACE_EVENT_VFORK_DONE:
        return PTRACE_O_TRACEVFORKDONE;
    case PTRACE_EVENT_EXIT:
        return PTRACE_O_TRACEEXIT;
    default:
        return 0;
    }
}

bool is_seccomp_event(int status)
{
    return (status >> 16) == PTRACE_EVENT_SECCOMP || (status >> 16) == PTRACE_EVENT_SECCOMP + 1;
}

PtracerDecision shown(int reported)
{
    return {.view = VIEW_SHOWN, .reported = reported};
}

PtracerDecision decide_syscall_stop(const PtraceeStop &stop)
{
    if (stop.step_over_syscall)
        return {.view = VIEW_STEP_OVER};
    if (stop.ignore_loader_syscalls)
        return {};
    // The tracer's own calls are none of the ptracer's business.
    if (stop.at_syscall_entry && stop.tracer_calls_chained)
        return {};
    // A ptracer that follows only seccomp stops is shown the one the listener hid, in place of
    // the entry; one that follows every call gets it after the entry.
    if (stop.listener_hides_guest_trace && stop.ignore_syscalls) {
        PtracerDecision decision = shown(SECCOMP_STOP_STATUS);
        decision.starts_tracing = true;
        decision.shows_seccomp_stop = true;
        return decision;
    }
    if (stop.ignore_syscalls)
        return {};
    PtracerDecision decision = shown(syscall_stop_status(stop.options));
    // The ptracer sees an entry before its translation, an exit after it.
    decision.tracer_first = !stop.at_syscall_entry;
    return decision;
}

PtracerDecision decide_event_stop(const PtraceeStop &stop)
{
    // The stops of the tracer's own filter are its alone; those of a filter that the guest
    // installed are the ptracer's, before the tracer translates the call.
    if (is_seccomp_event(stop.status)) {
        if (!guest_filter_stop_matters(stop.status, stop.options) || !stop.guest_filter_stop)
            return {};
        PtracerDecision decision = shown(SECCOMP_STOP_STATUS);
        decision.starts_tracing = true;
        return decision;
    }
    word_t option = option_of_event(stop.status >> 16);
    if (option == 0 || (stop.options & option) == 0)
        return {};
    PtracerDecision decision = shown(stop.status);
    decision.starts_tracing = true;
    decision.tracer_first = true;
    return decision;
}

PtracerDecision decide_trap_stop(const PtraceeStop &stop)
{
    // After the first stop of a process, traps (the end of a listened-to group-stop, an
    // interrupt) are shown only to a ptracer that seized it, as they are.
    if (!stop.seized && !stop.sigstop_ignored)
        return {};
    // The first stop of a process seized before the tracer saw it is the tracer's alone.
    if (stop.seized && stop.tracing_started && stop.sigstop_ignored)
        return {};
    // A ptracer that did not seize it expects a SIGSTOP at the start.
    PtracerDecision decision = shown(stop.seized ? stop.status : STOPPED_BY_SIGSTOP);
    decision.starts_tracing = true;
    decision.tracer_first = true;
    return decision;
}

PtracerDecision decide_by_kind(const PtraceeStop &stop)
{
    switch (classify_stop(stop.status)) {
    case STOP_NONE: {
        // The process is gone: the tracer goes on with it whether the ptracer waits or not.
        PtracerDecision decision = shown(stop.status);
        decision.starts_tracing = true;
        decision.keep_stopped = false;
        return decision;
    }
    case STOP_SYSCALL:
        return decide_syscall_stop(stop);
    case STOP_EVENT:
        return decide_event_stop(stop);
    case STOP_TRAP:
        return decide_trap_stop(stop);
    case STOP_GROUP: {
        // A ptracer that did not seize the process sees a group-stop as a plain stop.
        PtracerDecision decision =
            shown(stop.seized ? stop.status : (WSTOPSIG(stop.status) << 8) | 0x7f);
        decision.starts_tracing = true;
        return decision;
    }
    case STOP_SIGNAL: {
        PtracerDecision decision = shown(stop.status);
        decision.sigsys = WSTOPSIG(stop.status) == SIGSYS;
        decision.tracer_first = decision.sigsys;
        decision.starts_tracing = !decision.sigsys;
        return decision;
    }
    }
    return {};
}

} // namespace

bool guest_filter_stop_matters(int status, word_t options)
{
    return classify_stop(status) == STOP_EVENT && is_seccomp_event(status) &&
           (options & PTRACE_O_TRACESECCOMP) != 0;
}

bool listener_trace_matters(const PtraceeStop &stop)
{
    return classify_stop(stop.status) == STOP_SYSCALL && stop.at_syscall_entry &&
           (stop.options & PTRACE_O_TRACESECCOMP) != 0 && !stop.step_over_syscall &&
           !stop.ignore_loader_syscalls && !stop.tracer_calls_chained;
}

PtracerDecision decide_ptracer_view(const PtraceeStop &stop)
{
    PtracerDecision decision = decide_by_kind(stop);
    // Tracing starts with the first event that the ptracer is shown, not at TRACEME.
    if (decision.view == VIEW_SHOWN && !decision.starts_tracing && !stop.tracing_started)
        return {};
    return decision;
}

int syscall_stop_status(word_t options)
{
    return (options & PTRACE_O_TRACESYSGOOD) != 0 ? (((SIGTRAP | 0x80) << 8) | 0x7f)
                                                  : ((SIGTRAP << 8) | 0x7f);
}
