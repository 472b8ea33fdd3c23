/* fd_flags: creates descriptors with every call that takes close-on-exec and non-blocking flags,
 * through the raw calls (so that the C library can't choose another), and prints for each
 * "CALL cloexec C nonblock N" as fcntl reports them. The last line, "eventfd2 semaphore = R",
 * tells whether eventfd2 became the older eventfd, which has no semaphore mode (EINVAL). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static void show(const char *call, long fd)
{
    if (fd < 0) {
        printf("%s failed: %m\n", call);
        return;
    }
    printf("%s fd %s cloexec %d nonblock %d\n", call, fd > 2 ? "ok" : "low",
           (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0);
}

int main(void)
{
    const int both = SOCK_CLOEXEC | SOCK_NONBLOCK;
    /* A listener of the abstract name space: no network needed. */
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "fd_flags-%d", getpid());
    socklen_t size = offsetof(struct sockaddr_un, sun_path) + 1 + strlen(address.sun_path + 1);
    bind(listener, (struct sockaddr *)&address, size);
    listen(listener, 1);
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    connect(client, (struct sockaddr *)&address, size);
    show("accept4", syscall(SYS_accept4, listener, NULL, NULL, both));

    show("dup3", syscall(SYS_dup3, 0, 40, O_CLOEXEC));
    long same = syscall(SYS_dup3, 40, 40, 0);
    printf("dup3 same = %ld\n", same < 0 ? -1L : same);
    int fds[2];
    long status = syscall(SYS_pipe2, fds, O_CLOEXEC | O_NONBLOCK);
    show("pipe2 read", status < 0 ? status : fds[0]);
    show("pipe2 write", status < 0 ? status : fds[1]);
    show("eventfd2", syscall(SYS_eventfd2, 0, O_CLOEXEC | O_NONBLOCK));
    show("socket", syscall(SYS_socket, AF_UNIX, SOCK_STREAM | both, 0));
    status = syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM | both, 0, fds);
    show("socketpair 0", status < 0 ? status : fds[0]);
    show("socketpair 1", status < 0 ? status : fds[1]);
    show("openat", syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_CLOEXEC));
    show("inotify_init1", syscall(SYS_inotify_init1, O_CLOEXEC | O_NONBLOCK));
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    show("signalfd4", syscall(SYS_signalfd4, -1, &mask, 8, O_CLOEXEC | O_NONBLOCK));
    show("timerfd_create", syscall(SYS_timerfd_create, CLOCK_MONOTONIC, O_CLOEXEC | O_NONBLOCK));
    show("epoll_create1", syscall(SYS_epoll_create1, O_CLOEXEC));
    show("fcntl dupfd_cloexec", fcntl(0, F_DUPFD_CLOEXEC, 50));
    long semaphore = syscall(SYS_eventfd2, 0, 1 /* EFD_SEMAPHORE */);
    printf("eventfd2 semaphore = %s\n", semaphore >= 0 ? "ok" : strerrorname_np(errno));
    return 0;
}
