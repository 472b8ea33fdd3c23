#pragma once

// Waiting for the next tracee event or the supervisor's next notification, whichever comes
// first, with the same adaptive polling as for events alone.

#include <sys/resource.h>
#include <sys/types.h>

// wait4(-1, status, __WALL, usage) for the next event; 0 when `notice_fd` became readable first.
// The tracer's SIGCHLD is blocked from the first call on, and read from a descriptor.
// With `poll_first` false, it sleeps at once.
pid_t wait_for_tracee_or_notice(int *status, struct rusage *usage, int notice_fd, bool poll_first);
