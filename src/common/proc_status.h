#pragma once

#include <sys/types.h>

// One field of a process's /proc/PID/status, such as "Tgid" or "SigPnd", read as a number in
// `base` (10, or 16 for the signal masks). Returns 0, or -ENOENT when the process or the field is
// not there (older kernels lack some).
int read_proc_status_number(pid_t pid, const char *field, int base, unsigned long long *value);
