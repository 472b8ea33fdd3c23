#pragma once

// A running program cannot be written, and a file open for writing cannot be run: the kernel
// gives ETXTBSY. It sees only the loader run, so the tracer keeps the guest's programs itself.

#include <sys/stat.h>

#include "arch/sysnum.h"
#include "common/types.h"

struct Tracee;

// The tracee now runs the program of that identity (after a successful execve).
void hold_running_program(Tracee *tracee, dev_t dev, ino_t ino);
// The tracee runs what its parent runs (a new child shares the parent's program).
void inherit_running_program(Tracee *child, const Tracee *parent);
// The tracee runs nothing any more (its end, or before a new program).
void release_running_program(Tracee *tracee);

// -ETXTBSY when the call `sysnum` with open flags `flags` would write into a program that a
// tracee runs and the caller could write it otherwise; 0 when it is the kernel's to answer.
int refuse_writing_running_program(Sysnum sysnum, word_t flags, const char *host_path);

// -ETXTBSY when some process has the file open for writing, as far as the tracer can tell; 0
// otherwise. `fd` is open on it for reading only, `file` its status.
int refuse_running_written_file(int fd, const struct stat *file);
