/* bare_seccomp_tracer COMMAND [ARGUMENTS...]: the least a tracer that stops only at chosen calls
 * can do, as the floor for the calls ovrin traces. It traces COMMAND and all its descendants
 * under a seccomp filter that traces one call, newfstatat (fstatat on AArch64), stops at that
 * call's seccomp event and at its exit, reads the registers at both and restarts. Every other
 * call runs without a stop. Exits with the status of COMMAND (128 + signal when it was
 * killed). */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__)
#define NATIVE_ARCH AUDIT_ARCH_X86_64
#else
#define NATIVE_ARCH AUDIT_ARCH_AARCH64
#endif

static int install_filter(void)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_newfstatat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bare_seccomp_tracer COMMAND [ARGUMENTS...]\n");
        return 125;
    }
    pid_t first = fork();
    if (first < 0) {
        perror("bare_seccomp_tracer: fork");
        return 125;
    }
    if (first == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
            perror("bare_seccomp_tracer: ptrace(TRACEME)");
            _exit(125);
        }
        /* The tracer sets its options here, before the filter can trace anything. */
        raise(SIGSTOP);
        if (install_filter() < 0) {
            perror("bare_seccomp_tracer: filter");
            _exit(125);
        }
        execvp(argv[1], argv + 1);
        perror("bare_seccomp_tracer: execvp");
        _exit(127);
    }

    int status;
    if (waitpid(first, &status, 0) != first || !WIFSTOPPED(status)) {
        fprintf(stderr, "bare_seccomp_tracer: the child did not stop\n");
        return 125;
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP;
    if (ptrace(PTRACE_SETOPTIONS, first, NULL, (void *)options) < 0) {
        perror("bare_seccomp_tracer: ptrace(SETOPTIONS)");
        return 125;
    }
    ptrace(PTRACE_CONT, first, NULL, NULL);

    int result = 255;
    struct user_regs_struct regs;
    struct iovec data = {&regs, sizeof(regs)};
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
        int signal_number = WSTOPSIG(status);
        int request = PTRACE_CONT;
        if (status >> 8 == (SIGTRAP | PTRACE_EVENT_SECCOMP << 8)) {
            /* The traced call's entry: see its exit too. */
            ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &data);
            request = PTRACE_SYSCALL;
            signal_number = 0;
        } else if (signal_number == (SIGTRAP | 0x80)) {
            ptrace(PTRACE_GETREGSET, pid, (void *)NT_PRSTATUS, &data);
            signal_number = 0;
        } else if (status >> 16 != 0 || signal_number == SIGSTOP || signal_number == SIGTRAP) {
            /* Events, and the first stop of new children, are not signals. */
            signal_number = 0;
        }
        ptrace(request, pid, NULL, (void *)(long)signal_number);
    }
    return result;
}
