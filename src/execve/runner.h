#pragma once

// QEMU mode: a foreign program runs as an argument of the QEMU command.

#include "common/types.h"

struct Tracee;
struct ArrayOfXPointers;

// Checks that the program at `host_path` is one that QEMU runs (-ENOEXEC for a file that is
// no ELF, or an ELF of a processor that is neither the host's nor QEMU's target), then puts the
// QEMU command and the guest's dynamic-linker variables in front of its arguments. On return
// the two paths name QEMU. 0 or -errno.
int expand_runner(Tracee *tracee, ArrayOfXPointers *envp, char host_path[OVRIN_PATH_MAX],
                  char user_path[OVRIN_PATH_MAX]);

// The whole QEMU step of an execve: the runner for a foreign program, then the library path of
// whichever host program is loaded. 1 when QEMU takes the program's place, 0 for a host
// program, or -errno.
int translate_execve_for_qemu(Tracee *tracee, char host_path[OVRIN_PATH_MAX],
                              char user_path[OVRIN_PATH_MAX]);
