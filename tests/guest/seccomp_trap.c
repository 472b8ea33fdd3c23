/* seccomp_trap [platform]: makes calls that a seccomp filter traps. Without an argument it
 * installs that filter itself and handles the SIGSYS, as sandboxes inside programs do; with
 * "platform", the filter is one its launcher installed, as an application platform does, and
 * the calls must be answered instead of killing the program. */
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
static volatile sig_atomic_t trapped_call;
static volatile sig_atomic_t trap_code;

static void on_sigsys(int signal, siginfo_t *info, void *context)
{
    (void)signal;
    (void)context;
    handled++;
    trapped_call = info->si_syscall;
    trap_code = info->si_code;
}

#define TRAP(nr)                                                                                   \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP)

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    int platform = argc > 1 && strcmp(argv[1], "platform") == 0;
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = on_sigsys;
    action.sa_flags = SA_SIGINFO;
    if (!platform) {
        sigaction(SIGSYS, &action, NULL);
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
    }

    long result = syscall(SYS_setgroups, 0, NULL);
    printf("setgroups: %ld, handler ran %d times\n", result, (int)handled);
    result = syscall(SYS_mincore, NULL, 0, NULL);
    printf("mincore: %ld %s, handler ran %d times\n", result, result < 0 ? strerror(errno) : "",
           (int)handled);
    if (handled)
        printf("last trapped call: %s, code %d\n",
               trapped_call == SYS_mincore ? "mincore" : "another", (int)trap_code);

    /* A SIGSYS sent by a process is an ordinary signal. */
    handled = 0;
    if (platform)
        sigaction(SIGSYS, &action, NULL);
    kill(getpid(), SIGSYS);
    printf("sent SIGSYS handled: %d\n", (int)handled);
    return 0;
}
