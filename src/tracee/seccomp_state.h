#pragma once

// What the tracer has learnt of the seccomp stops of its tracees: set by the tracer's control as
// it sees them, read by the layers that act differently under a filter.

#include "tracee/tracee.h"

// The data of the filter's SECCOMP_RET_TRACE verdicts: a mark that tells the tracer's own stops
// from those of a guest's filter, with bit 0 set when the call's exit must be seen too.
constexpr unsigned long FILTER_MARK = 0x6f76;
constexpr unsigned long FILTER_NEEDS_SYSEXIT = 1;

constexpr bool is_own_filter_data(unsigned long data)
{
    return (data & ~FILTER_NEEDS_SYSEXIT) == FILTER_MARK;
}

struct SeccompFacts {
    // The kernel's seccomp stop comes after the entry stop of its call (Linux 4.8 and later),
    // not before it.
    bool after_ptrace_enter;
    // OVRIN_ASSUME_NEW_SECCOMP was read.
    bool order_checked;
    // The order was seen at a stop; then it no longer rests on OVRIN_ASSUME_NEW_SECCOMP.
    bool order_observed;
    // The tracer's own filter was seen at work.
    bool own_filter_detected;
    // A guest asked for a filter of its own.
    bool guest_filter_noted;
    // ... and for one that may let a call run after answering it (a listener's CONTINUE).
    bool guest_filter_passes_on;
};

extern SeccompFacts seccomp_facts;

bool seccomp_event_happens_after_enter_sigtrap();
// Whether the tracer's own filter made a stop already: from the first process's execve on.
bool own_filter_detected();
// A guest process asked for a seccomp filter of its own: from then on a seccomp stop may be its
// filter's, and the kernel's event message tells whose.
void note_guest_filter();
bool guest_filters_possible();
// A guest asked for a filter that may let calls run after answering them: from then on a call's
// way past the filters is not the tracer's to foresee.
void note_guest_filter_passing_on();
bool guest_filters_may_pass_on();

// Back to a stop at every entry and exit for a tracee under the tracer's filter, as a ptracee
// needs: set when it becomes one. The change takes effect at the tracee's next system-call,
// seccomp or signal stop, where it is safe (SECCOMP_DISABLING until then).
void stop_seccomp_acceleration(Tracee *tracee);
