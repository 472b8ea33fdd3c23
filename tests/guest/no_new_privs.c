/* no_new_privs: the flag reads back as the process set it, a filter of its own is refused
 * without it (to a user without CAP_SYS_ADMIN) after the kernel's earlier errors, and once set
 * the flag is inherited by a child, kept across execve, and lets a filter in. Compared with a
 * native run. */
#define _GNU_SOURCE
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "print_result.h"

static struct sock_filter allow_all[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
static struct sock_fprog program = {1, allow_all};
static struct sock_fprog empty = {0, allow_all};

static long install(unsigned long flags, void *filter)
{
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, filter);
}

static void show_get(const char *label)
{
    print_result(label, prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
}

static void show_child(const char *label)
{
    pid_t child = fork();
    if (child == 0) {
        show_get(label);
        _exit(0);
    }
    waitpid(child, NULL, 0);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc > 1) {
        show_get("after execve: get");
        print_result("after execve: filter", install(0, &program));
        return 0;
    }

    show_get("get");
    show_child("child: get");
    print_result("get with an argument", prctl(PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0));
    print_result("set 2", prctl(PR_SET_NO_NEW_PRIVS, 2, 0, 0, 0));
    show_get("get after set 2");

    unsigned int action = SECCOMP_RET_LOG;
    print_result("action available", syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action));
    print_result("filter", install(0, &program));
    print_result("filter by prctl", prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0));
    print_result("filter, unknown flag", install(1UL << 30, &program));
    print_result("filter, bad address", install(0, (void *)8));
    print_result("filter, empty", install(0, &empty));
    print_result("filter, listener with tsync",
                 install(SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC, &program));

    print_result("set", prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    show_get("get after set");
    show_child("child after set: get");
    execl("/proc/self/exe", argv[0], "again", (char *)NULL);
    print_result("execve", -1);
    return 1;
}
