#pragma once

// The dispatcher of every system-call stop: the entry and exit rules of each call.

#include "tracee/tracee.h"

void translate_syscall(Tracee *tracee);

// Entry and exit rules.
int translate_syscall_enter(Tracee *tracee);
void translate_syscall_exit(Tracee *tracee);

// Whether `path` names the caller's own /proc/N/exe in the usual spelling, without a walk.
bool is_plain_own_exe_link(const Tracee *tracee, const char *path);
