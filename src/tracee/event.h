#pragma once

// Launch of the first process and the event loop.

#include <signal.h>

#include "tracee/tracee.h"

// What a wait status of a tracee (seized, with PTRACE_O_TRACESYSGOOD) reports.
enum StopKind : int {
    STOP_NONE,    // no stop: the tracee exited or was killed
    STOP_SYSCALL, // a system-call entry or exit
    STOP_SIGNAL,  // a signal about to be delivered (WSTOPSIG)
    STOP_GROUP,   // a group-stop by the stop signal WSTOPSIG: the process is stopped
    STOP_TRAP,    // a new child's first stop, an interrupt, or the end of a listened group-stop
    STOP_EVENT,   // a ptrace event (status >> 16): fork, vfork, clone, exec, exit, seccomp...
};
StopKind classify_stop(int status);

int launch_process(Tracee *tracee, char *const argv[]);
int event_loop();
int handle_tracee_event(Tracee *tracee, int status);
bool restart_tracee(Tracee *tracee, int signal);
void resume_continued_tracee(Tracee *tracee);
bool seccomp_event_happens_after_enter_sigtrap();
// Whether the tracer's own filter made a stop already: from the first process's execve on.
bool own_filter_detected();
// Back to a stop at every entry and exit for a tracee under the tracer's filter, as a ptracee
// needs: set when it becomes one. The change takes effect at the tracee's next system-call,
// seccomp or signal stop, where it is safe (SECCOMP_DISABLING until then).
void stop_seccomp_acceleration(Tracee *tracee);
void kill_all_tracees2(int signum, siginfo_t *info, void *context);
void print_talloc_hierarchy(int signum, siginfo_t *info, void *context);
