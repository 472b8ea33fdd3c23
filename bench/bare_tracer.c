/* bare_tracer COMMAND [ARGUMENTS...]: the least a ptrace-based tracer can do, as the floor
 * against which ovrin's cost is measured. It traces COMMAND and all its descendants, stops at
 * every system-call entry and exit, reads the registers once per stop and restarts. Exits with
 * the status of COMMAND (128 + signal when it was killed). */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bare_tracer COMMAND [ARGUMENTS...]\n");
        return 125;
    }
    pid_t first = fork();
    if (first < 0) {
        perror("bare_tracer: fork");
        return 125;
    }
    if (first == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
            perror("bare_tracer: ptrace(TRACEME)");
            _exit(125);
        }
        raise(SIGSTOP);
        execvp(argv[1], argv + 1);
        perror("bare_tracer: execvp");
        _exit(127);
    }

    int status;
    if (waitpid(first, &status, 0) != first || !WIFSTOPPED(status)) {
        fprintf(stderr, "bare_tracer: the child did not stop\n");
        return 125;
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
    if (ptrace(PTRACE_SETOPTIONS, first, NULL, (void *)options) < 0) {
        perror("bare_tracer: ptrace(SETOPTIONS)");
        return 125;
    }
    ptrace(PTRACE_SYSCALL, first, NULL, NULL);

    int result = 255;
    struct user_regs_struct regs;
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == first)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        if (!WIFSTOPPED(status))
            continue;
        struct iovec data = {&regs, sizeof(regs)};
        ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &data);
        int signal_number = WSTOPSIG(status);
        /* System-call stops, events, and the first stop of new children are not signals. */
        if (signal_number == (SIGTRAP | 0x80) || status >> 16 != 0 || signal_number == SIGSTOP ||
            signal_number == SIGTRAP)
            signal_number = 0;
        ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)signal_number);
    }
    return result;
}
