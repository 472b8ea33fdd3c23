/* Installs a seccomp filter that traps chosen calls, as an application platform does, then
 * makes them: under the tracer they must be answered instead of killing the program. */
#include <errno.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static volatile sig_atomic_t handled;

static void on_sigsys(int signal)
{
    (void)signal;
    handled = 1;
}

#define TRAP(nr)                                                                                   \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP)

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        TRAP(SYS_setgroups),
        TRAP(SYS_mincore),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0) {
        perror("seccomp_trap: filter");
        return 2;
    }

    long result = syscall(SYS_setgroups, 0, NULL);
    printf("setgroups: %ld\n", result);
    result = syscall(SYS_mincore, NULL, 0, NULL);
    printf("mincore: %ld %s\n", result, result < 0 ? strerror(errno) : "");

    /* A SIGSYS sent by a process is an ordinary signal. */
    signal(SIGSYS, on_sigsys);
    kill(getpid(), SIGSYS);
    printf("sent SIGSYS handled: %d\n", (int)handled);
    return 0;
}
