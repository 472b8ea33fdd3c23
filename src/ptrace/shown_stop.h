#pragma once

// What a guest ptracer is shown of a stop of its ptracee, decided from the stop and the
// ptracee's state alone; handle_ptracee_event applies it.

#include <csignal>
#include <sys/ptrace.h>

#include "common/types.h"

struct PtraceeStop {
    int status;     // the tracer's own wait status of the stop
    word_t options; // the ptracer's PTRACE_O_* options
    bool seized;
    bool tracing_started;
    bool sigstop_ignored; // the tracer has had the first stop of the process
    bool at_syscall_entry;
    bool tracer_calls_chained; // the tracer runs calls of its own at this stop
    bool step_over_syscall;
    bool ignore_syscalls;
    bool ignore_loader_syscalls;
    // A seccomp stop that a guest's filter asked for, in a call that the ptracer may see: known
    // only where guest_filter_stop_matters says so, as finding out takes requests.
    bool guest_filter_stop;
    // At the entry of a call that a guest's filter asked to trace, where the listener's verdict
    // outranked that trace: known only where listener_trace_matters says so.
    bool listener_hides_guest_trace;
};

enum PtracerView : int {
    VIEW_HIDDEN,    // the stop is the tracer's alone
    VIEW_STEP_OVER, // a stop of a call that the ptracer steps over
    VIEW_SHOWN,
};

struct PtracerDecision {
    PtracerView view = VIEW_HIDDEN;
    bool starts_tracing = false; // the ptracer's tracing of the process starts with this stop
    int reported = 0;            // the status that the ptracer's wait receives
    bool keep_stopped = true;    // the process stays stopped until its ptracer restarts it
    // The tracer handles the stop before the ptracer sees it (an exit after its translation).
    bool tracer_first = false;
    // A SIGSYS, which may be the tracer's emulation of a call: shown as that call, or not.
    bool sigsys = false;
    // The status reported is the seccomp stop that the listener's verdict hid.
    bool shows_seccomp_stop = false;
};

// The status of a seccomp stop as a ptracer's wait sees it.
constexpr int SECCOMP_STOP_STATUS = (((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP) << 8) | 0x7f;

// Whether the decision for `status` needs PtraceeStop::guest_filter_stop.
bool guest_filter_stop_matters(int status, word_t options);

// Whether the decision for `stop` needs PtraceeStop::listener_hides_guest_trace.
bool listener_trace_matters(const PtraceeStop &stop);

PtracerDecision decide_ptracer_view(const PtraceeStop &stop);

// The syscall-stop status that a ptracer expects, by its options.
int syscall_stop_status(word_t options);
