#pragma once

// Emulated ptrace between tracees: the tracer is the real tracer of every process, so a guest
// debugger's requests are carried out by the tracer on its behalf.

#include "tracee/tracee.h"

// Cancels the caller's ptrace call: the kernel never executes it. Returns 0.
int translate_ptrace_enter(Tracee *tracee);

// Carries out the caller's request at the exit of its cancelled call; the result of the call.
long translate_ptrace_exit(Tracee *ptracer);

void attach_to_ptracer(Tracee *ptracee, Tracee *ptracer);
void detach_from_ptracer(Tracee *ptracee);

// A record that goes away: its ptracees go on without it, and its own end stays visible to its
// ptracer until collected.
void forget_ptrace_relations(Tracee *tracee);
