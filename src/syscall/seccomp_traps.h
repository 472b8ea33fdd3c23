#pragma once

// System calls refused by a seccomp filter that the tracer did not install.

#include "tracee/tracee.h"

int handle_seccomp_event(Tracee *tracee);
// Counts the filters in force in the tracer, before the first tracee is started: traps of those
// are the platform's, answered by handle_seccomp_event.
void note_platform_filters();
bool has_platform_filters();

// Issues again, through the same emulation, a call that the kernel answered with -ENOSYS at
// its exit stop: the tracee's registers of the call's entry are put back first.
void fix_and_restart_enosys_syscall(Tracee *tracee);
