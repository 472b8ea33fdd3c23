/* bare_seccomp_tracer COMMAND [ARGUMENTS...]: the least a tracer that stops only at chosen calls
 * can do, as the floor for the calls ovrin traces. It traces COMMAND and all its descendants
 * under a seccomp filter that traces one call, newfstatat (fstatat on AArch64), stops at that
 * call's seccomp event and at its exit, reads the registers at both and restarts. Every other
 * call runs without a stop. Exits with the status of COMMAND (128 + signal when it was
 * killed). */
#define _GNU_SOURCE
#include <elf.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include "bare_tracing.h"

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

static int on_stop(pid_t pid, int status, int *request)
{
    if (status >> 8 == (SIGTRAP | PTRACE_EVENT_SECCOMP << 8)) {
        /* The traced call's entry: see its exit too. */
        fetch_regs(pid);
        *request = PTRACE_SYSCALL;
        return 0;
    }
    if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        fetch_regs(pid);
        return 0;
    }
    return is_no_signal(status) ? 0 : WSTOPSIG(status);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: bare_seccomp_tracer COMMAND [ARGUMENTS...]\n");
        return 125;
    }
    /* The options are set before the filter can trace anything: it is installed after. */
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACESECCOMP;
    return run_traced("bare_seccomp_tracer", argv + 1, install_filter, options, PTRACE_CONT,
                      on_stop);
}
