/* child_waits [ROUNDS]: ROUNDS children (20 by default) for each way of waiting for one, each
 * child exiting with a status of its own; prints, per way, how many statuses were read right.
 * Then the errors of waits that can't succeed. Natively every way reads every status. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

static int pidfd_open(pid_t pid)
{
    return (int)syscall(SYS_pidfd_open, pid, 0);
}

static int raw_waitid(idtype_t type, id_t id, siginfo_t *info, int options, struct rusage *usage)
{
    return (int)syscall(SYS_waitid, type, id, info, options, usage);
}

static pid_t start_child(int status)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(status);
    return pid;
}

static int wait_readable(int pidfd, int use_epoll)
{
    if (!use_epoll) {
        struct pollfd entry = {.fd = pidfd, .events = POLLIN};
        return poll(&entry, 1, 10000) == 1 ? 0 : -1;
    }
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {.events = EPOLLIN};
    epoll_ctl(epoll, EPOLL_CTL_ADD, pidfd, &event);
    int ready = epoll_wait(epoll, &event, 1, 10000);
    close(epoll);
    return ready == 1 ? 0 : -1;
}

enum Way {
    PIDFD_POLL_WAITID_PIDFD,
    PIDFD_POLL_WAITID_PID,
    PIDFD_POLL_WAITID_ALL,
    PIDFD_POLL_WAIT4,
    PIDFD_EPOLL_WAITID_PIDFD,
    SIGCHLD_FIRST,
    WNOHANG_LOOP,
    NB_WAYS,
};

static const char *const WAY_NAMES[] = {
    "pidfd, poll, waitid(P_PIDFD, WNOHANG)",
    "pidfd, poll, waitid(P_PID, WNOHANG)",
    "pidfd, poll, waitid(P_ALL, WNOHANG)",
    "pidfd, poll, wait4(pid, WNOHANG)",
    "pidfd, epoll, waitid(P_PIDFD, WNOHANG)",
    "SIGCHLD, then wait4(-1, WNOHANG)",
    "waitid(P_ALL, WNOHANG) loop",
};

/* The exit status of the child as one wait read it, or -1. */
static int wait_once(enum Way way, int expected)
{
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (way == SIGCHLD_FIRST)
        sigprocmask(SIG_BLOCK, &chld, NULL);
    pid_t pid = start_child(expected);
    if (pid < 0)
        return -1;
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    int status = -1;
    int result = -1;

    if (way == SIGCHLD_FIRST) {
        struct timespec limit = {10, 0};
        if (sigtimedwait(&chld, NULL, &limit) == SIGCHLD &&
            wait4(-1, &status, WNOHANG, NULL) == pid && WIFEXITED(status))
            result = WEXITSTATUS(status);
        sigprocmask(SIG_UNBLOCK, &chld, NULL);
    } else if (way == WNOHANG_LOOP) {
        for (int tries = 0; tries < 100000 && info.si_pid == 0; tries++) {
            if (raw_waitid(P_ALL, 0, &info, WEXITED | WNOHANG, NULL) < 0)
                break;
            if (info.si_pid == 0)
                usleep(100);
        }
        if (info.si_pid == pid && info.si_code == CLD_EXITED)
            result = info.si_status;
    } else {
        int pidfd = pidfd_open(pid);
        if (pidfd < 0 || wait_readable(pidfd, way == PIDFD_EPOLL_WAITID_PIDFD) < 0) {
            waitpid(pid, NULL, 0);
            return -1;
        }
        int got;
        switch (way) {
        case PIDFD_POLL_WAITID_PID:
            got = raw_waitid(P_PID, pid, &info, WEXITED | WNOHANG, NULL);
            break;
        case PIDFD_POLL_WAITID_ALL:
            got = raw_waitid(P_ALL, 0, &info, WEXITED | WNOHANG, NULL);
            break;
        case PIDFD_POLL_WAIT4:
            got = 0;
            if (wait4(pid, &status, WNOHANG, NULL) == pid && WIFEXITED(status)) {
                info.si_pid = pid;
                info.si_code = CLD_EXITED;
                info.si_status = WEXITSTATUS(status);
            }
            break;
        default:
            got = raw_waitid(P_PIDFD, (id_t)pidfd, &info, WEXITED | WNOHANG, NULL);
            break;
        }
        close(pidfd);
        if (got == 0 && info.si_pid == pid && info.si_code == CLD_EXITED)
            result = info.si_status;
    }
    /* Whatever the way said, the child is collected before the next one starts. */
    waitpid(pid, NULL, 0);
    return result;
}

static void show_error(const char *what, long result)
{
    printf("%s: %ld (%s)\n", what, result, result < 0 ? strerror(errno) : "-");
}

/* Waits that can't succeed get the kernel's errors, and leave the child's status to a wait
 * that can. */
static void bad_waits(void)
{
    siginfo_t info;
    int status;
    show_error("wait4 of a process that is no child", wait4(1, &status, WNOHANG, NULL));
    show_error("waitid of a process that is no child",
               raw_waitid(P_PID, 1, &info, WEXITED | WNOHANG, NULL));
    show_error("waitid of a closed descriptor",
               raw_waitid(P_PIDFD, 1000, &info, WEXITED | WNOHANG, NULL));
    int plain = open("/", O_RDONLY | O_CLOEXEC);
    show_error("waitid of a descriptor that is no pidfd",
               raw_waitid(P_PIDFD, (id_t)plain, &info, WEXITED | WNOHANG, NULL));
    close(plain);
    show_error("waitid without options", raw_waitid(P_ALL, 0, &info, WNOHANG, NULL));

    /* An unmapped page for the bad pointers. */
    char *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    pid_t pid = start_child(7);
    int pidfd = pidfd_open(pid);
    wait_readable(pidfd, 0);
    show_error("waitid with a bad siginfo",
               raw_waitid(P_PIDFD, (id_t)pidfd, (siginfo_t *)page, WEXITED | WNOHANG, NULL));
    pid = start_child(8);
    pidfd = pidfd_open(pid);
    wait_readable(pidfd, 0);
    show_error("wait4 with a bad rusage",
               wait4(pid, &status, WNOHANG, (struct rusage *)page) == pid ? 0 : -1);
    /* Whatever those did, no status is lost: each child is collected exactly once. */
    int collected = 0;
    while (wait4(-1, &status, 0, NULL) > 0)
        collected++;
    printf("collected afterwards: %d\n", collected);
}

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    setvbuf(stdout, NULL, _IONBF, 0);
    for (int way = 0; way < NB_WAYS; way++) {
        int right = 0;
        for (int round = 0; round < rounds; round++) {
            int expected = 1 + round % 100;
            if (wait_once((enum Way)way, expected) == expected)
                right++;
        }
        printf("%s: %d of %d\n", WAY_NAMES[way], right, rounds);
    }
    bad_waits();
    return 0;
}
