#pragma once

// The dispatcher of every system-call stop, and path/data arguments.

#include "tracee/tracee.h"

void translate_syscall(Tracee *tracee);
int get_sysarg_path(const Tracee *tracee, char path[OVRIN_PATH_MAX], Reg reg);
int set_sysarg_path(Tracee *tracee, const char *path, Reg reg);
int set_sysarg_data(Tracee *tracee, const void *data, word_t size, Reg reg);

// Entry and exit rules.
int translate_syscall_enter(Tracee *tracee);
void translate_syscall_exit(Tracee *tracee);
