/* listener answer PATH...: installs a filter whose listener (a thread of this process) is
 * notified of every openat and answers "continue", then opens each PATH and prints
 * "PATH: the first line of the file" or "PATH: ERRNO".
 * listener closed PATH: the same with the listener closed at once. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "show.h"

/* Lets a process act as the supervisor of its own system calls. The answering thread starts before
   the filter goes in and sleeps on the condition variable until main stores the descriptor here;
   -1 means not yet. From then on an openat by main blocks in the kernel until that thread replies.
   In closed mode no thread exists, and the kernel fails the call with ENOSYS. */
static int listener = -1;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ready = PTHREAD_COND_INITIALIZER;

static void *answer(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&lock);
    while (listener < 0)
        pthread_cond_wait(&ready, &lock);
    pthread_mutex_unlock(&lock);
    struct seccomp_notif notification;
    struct seccomp_notif_resp response;
    while (1) {
        /* The kernel refuses a receive buffer that is not all zero, so it is cleared before each
           wait. */
        memset(&notification, 0, sizeof(notification));
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) < 0) {
            if (errno == EINTR)
                continue;
            return NULL;
        }
        /* CONTINUE is accepted only with val and error at zero; the copied id ties the reply to
           the blocked call. */
        memset(&response, 0, sizeof(response));
        response.id = notification.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}

static int install(void)
{
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog fprog = {sizeof(program) / sizeof(program[0]), program};
    /* Without this flag or CAP_SYS_ADMIN the kernel refuses the filter with EACCES. */
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
        return -1;
    return (int)syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                        &fprog);
}

static void show_file(const char *path)
{
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY);
    if (fd < 0) {
        printf("%s: %s\n", path, error_name(errno));
        return;
    }
    char line[64] = {0};
    ssize_t size = read(fd, line, sizeof(line) - 1);
    close(fd);
    /* "ab\ncd" is cut at index 2; an empty file or a failed read gives index 0, an empty line. */
    line[size > 0 ? strcspn(line, "\n") : 0] = '\0';
    printf("%s: %s\n", path, line);
}

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    setvbuf(stdout, NULL, _IOLBF, 0);
    int closed = strcmp(argv[1], "closed") == 0;
    pthread_t thread;
    /* The order matters: a filter covers the calling thread and those it creates later, so a
       thread started first stays outside it and can't block on its own openat. */
    if (!closed && pthread_create(&thread, NULL, answer, NULL) != 0)
        return 1;
    int fd = install();
    if (fd < 0) {
        printf("seccomp: %s\n", error_name(errno));
        return 1;
    }
    if (closed) {
        close(fd);
    } else {
        pthread_mutex_lock(&lock);
        listener = fd;
        pthread_cond_signal(&ready);
        pthread_mutex_unlock(&lock);
    }
    for (int i = 2; i < argc; i++)
        show_file(argv[i]);
    return 0;
}
