#pragma once

// Emulated wait for ptracers, and the hand-over of each stop of a ptracee to its ptracer.

#include "ptrace/shown_stop.h"
#include "tracee/tracee.h"

// Decides whether a wait4/waitpid goes to the kernel or is answered by the tracer. Returns 0.
int translate_wait_enter(Tracee *tracee);

// Collects the ends of children before a waitid that must not block. Returns 0.
int translate_waitid_enter(Tracee *tracee);

// The answer to an emulated wait; the ptracer stays stopped when no event is there yet (its
// wait_pid is then set).
long translate_wait_exit(Tracee *ptracer);

// The pid to report to the ptracer's wait, 0 when the kernel reports it instead, or a negative
// errno value.
long update_wait_status(Tracee *ptracer, Tracee *ptracee);

// Offers a stop of a ptracee to its ptracer. True when the event loop must leave the tracee
// alone (it stays stopped for its ptracer, or it was restarted here).
bool handle_ptracee_event(Tracee *ptracee, int status);

// Shows `reported` to the ptracer of a stopped ptracee, waking its wait; true when the ptracee
// stays stopped for it.
bool show_to_ptracer(Tracee *ptracee, int reported, bool keep_stopped);
