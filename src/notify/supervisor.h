#pragma once

// The supervisor of notified calls: the tracer's filter hands the calls that it can answer whole
// to a listener instead of stopping the caller, and the tracer answers them between its stops.
// A call that it can't reproduce exactly is sent back to the ptrace path.

#include "tracee/tracee.h"

// Whether a run started now would answer calls through a listener: the kernel has what it
// takes (the user-notification verdict, and ADDFD, of Linux 5.9), blocks move by process_vm,
// and OVRIN_NO_USER_NOTIF is not set.
bool user_notif_available();

// Before the launch: the pair of sockets over which the first child hands its listener over;
// false when none could be made (the filter then asks for no listener).
bool prepare_listener_handover();
// In the first child, with its filter installed: gives the tracer `listener` (-1 when the kernel
// refused one: the tracer then stops waiting for it).
void hand_over_listener(int listener);
// In the tracer, after the fork.
void close_handover_child_end();

// The descriptor that the event loop waits on beside the tracees' events, -1 for none.
int supervisor_fd();
// That descriptor is readable: takes the listener, or answers one notification.
void serve_supervisor();
// Whether the caller last answered was woken on the tracer's processor: it runs there once the
// tracer sleeps, so the next wait should not poll first.
bool answer_woke_caller_here();
// A tracee's stop was handled: the answers around it are no run of one caller's calls.
void note_stop_served();

// A stop of a tracee that the supervisor interrupted: when it is that interrupt, the tracee is
// resumed (to the entry stop of its call made again, if it was sent back) and true returned.
bool take_supervisor_stop(Tracee *tracee, int status);

// At a signal stop: true when the signal interrupted a call that the supervisor answers, and is
// held back (and blocked) until that call, made again, is answered; then it is sent again, and
// this same function gives it back its information at its stop.
bool holds_signal(Tracee *tracee, int signal);
// What the supervisor keeps of a tracee whose record goes away.
void forget_held_signals(const Tracee *tracee);
