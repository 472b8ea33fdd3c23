/*
 * Sorts a raw wait status into one kind of stop.
 */
#include "tracee/stop.h"

#include <csignal>
#include <sys/ptrace.h>
#include <sys/wait.h>

StopKind classify_stop(int status)
{
    if (!WIFSTOPPED(status))
        return STOP_NONE;
    int signal = WSTOPSIG(status);
    int event = status >> 16;
    if (signal == (SIGTRAP | 0x80))
        return STOP_SYSCALL;
    // Tested before other events, as its nonzero event would otherwise give STOP_EVENT.
    if (event == PTRACE_EVENT_STOP)
        return signal == SIGTRAP ? STOP_TRAP : STOP_GROUP;
    if (event != 0)
        return STOP_EVENT;
    return STOP_SIGNAL;
}
