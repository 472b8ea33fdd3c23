#pragma once

// What a guest ptracer is shown of a stop of its ptracee, decided from the stop and the
// ptracee's state alone; handle_ptracee_event applies it.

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
};

// Whether the decision for `status` needs PtraceeStop::guest_filter_stop.
bool guest_filter_stop_matters(int status, word_t options);

PtracerDecision decide_ptracer_view(const PtraceeStop &stop);

// The syscall-stop status that a ptracer expects, by its options.
int syscall_stop_status(word_t options);
