#pragma once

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
