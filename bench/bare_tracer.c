/* bare_tracer COMMAND [ARGUMENTS...]: the least a ptrace-based tracer can do, as the floor
 * against which ovrin's cost is measured. It traces COMMAND and all its descendants, stops at
 * every system-call entry and exit, reads the registers once per stop and restarts. Exits with
 * the status of COMMAND (128 + signal when it was killed). */
#define _GNU_SOURCE
#include <elf.h>
#include <string.h>

#include "bare_tracing.h"

static int on_stop(pid_t pid, int status, int *request)
{
    fetch_regs(pid);
    *request = PTRACE_SYSCALL;
    /* System-call stops are no signals either. */
    return WSTOPSIG(status) == (SIGTRAP | 0x80) || is_no_signal(status) ? 0 : WSTOPSIG(status);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bare_tracer COMMAND [ARGUMENTS...]\n");
        return 125;
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
    return run_traced("bare_tracer", argv + 1, NULL, options, PTRACE_SYSCALL, on_stop);
}
