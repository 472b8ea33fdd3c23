#pragma once

// The dispatcher of every system-call stop: the entry and exit rules of each call.

#include "tracee/tracee.h"

void translate_syscall(Tracee *tracee);

// Entry and exit rules.
int translate_syscall_enter(Tracee *tracee);
void translate_syscall_exit(Tracee *tracee);
