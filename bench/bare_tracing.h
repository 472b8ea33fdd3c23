/* What the bare tracers share: COMMAND started under ptrace with all its descendants, and the
 * loop over their stops. Exits with the status of COMMAND (128 + signal when it was killed). */
#pragma once
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

static struct user_regs_struct bare_regs;

/* The least a tracer does at a stop: the registers, as any translation needs them. */
static void fetch_regs(pid_t pid)
{
    struct iovec data = {&bare_regs, sizeof(bare_regs)};
    ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &data);
}

/* Handles one stop of `pid`: sets *request to the restart and returns the signal to deliver. */
typedef int (*StopHandler)(pid_t pid, int status, int *request);

/* `prepare` runs in the child once the tracer has set `options`, just before it executes
 * COMMAND; the child is first restarted with `first_request`. */
static int run_traced(const char *name, char **command, int (*prepare)(void), long options,
                      int first_request, StopHandler on_stop)
{
    pid_t first = fork();
    if (first < 0) {
        fprintf(stderr, "%s: fork: %s\n", name, strerror(errno));
        return 125;
    }
    if (first == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
            fprintf(stderr, "%s: ptrace(TRACEME): %s\n", name, strerror(errno));
            _exit(125);
        }
        raise(SIGSTOP);
        if (prepare != NULL && prepare() < 0) {
            fprintf(stderr, "%s: preparing the child: %s\n", name, strerror(errno));
            _exit(125);
        }
        execvp(command[0], command);
        fprintf(stderr, "%s: execvp: %s\n", name, strerror(errno));
        _exit(127);
    }

    int status;
    if (waitpid(first, &status, 0) != first || !WIFSTOPPED(status)) {
        fprintf(stderr, "%s: the child did not stop\n", name);
        return 125;
    }
    if (ptrace(PTRACE_SETOPTIONS, first, NULL, (void *)options) < 0) {
        fprintf(stderr, "%s: ptrace(SETOPTIONS): %s\n", name, strerror(errno));
        return 125;
    }
    ptrace(first_request, first, NULL, NULL);

    int result = 255;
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
        int request = PTRACE_CONT;
        int signal_number = on_stop(pid, status, &request);
        ptrace(request, pid, NULL, (void *)(long)signal_number);
    }
    return result;
}

/* Events, and the first stop of new children, are not signals to deliver. */
static int is_no_signal(int status)
{
    int signal_number = WSTOPSIG(status);
    return status >> 16 != 0 || signal_number == SIGSTOP || signal_number == SIGTRAP;
}
