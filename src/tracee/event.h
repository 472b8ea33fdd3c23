#pragma once

// Launch of the first process and the event loop.

#include <signal.h>

#include "tracee/tracee.h"

int launch_process(Tracee *tracee, char *const argv[]);
int event_loop();
int handle_tracee_event(Tracee *tracee, int status);
bool restart_tracee(Tracee *tracee, int signal);
bool seccomp_event_happens_after_enter_sigtrap();
void kill_all_tracees2(int signum, siginfo_t *info, void *context);
void print_talloc_hierarchy(int signum, siginfo_t *info, void *context);
