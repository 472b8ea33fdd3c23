/* filter_probe refused: makes calls that no tracer can translate and prints how each ended.
 * filter_probe own_filter FILE: installs a filter of its own that traces openat and getppid
 * (data 7, as a debugger's might), then opens FILE and calls getppid; prints what it got only
 * at the end, so that its first write comes after the filter. */
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static const char *outcome(long result)
{
    return result == -1 && errno == ENOSYS ? "ENOSYS" : result < 0 ? strerror(errno) : "ok";
}

static int refused(void)
{
    char params[120] = {0};
    printf("io_uring_setup: %s\n", outcome(syscall(SYS_io_uring_setup, 1, params)));
    /* Past every number a kernel has today. */
    printf("number 1000: %s\n", outcome(syscall(1000)));
#if defined(__x86_64__)
    /* getpid of the 32-bit ABI. */
    long result = 20;
    __asm__ volatile("int $0x80" : "+a"(result) : : "memory");
    printf("int 0x80: %ld\n", result);
#endif
    return 0;
}

#define TRACE(nr)                                                                                  \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1),                                               \
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE | 7)

static int own_filter(const char *file)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        TRACE(SYS_openat),
        TRACE(SYS_getppid),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0) {
        perror("filter_probe: filter");
        return 2;
    }
    int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_RDONLY);
    const char *open_outcome = outcome(fd);
    char head[4] = {0};
    long got = fd >= 0 ? read(fd, head, sizeof(head)) : -1;
    long parent = syscall(SYS_getppid);
    printf("openat: %s\nread: %ld %.3s\ngetppid: %s\n", open_outcome, got, head + 1,
           parent > 0 ? "ok" : outcome(parent));
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 2 && strcmp(argv[1], "refused") == 0)
        return refused();
    if (argc == 3 && strcmp(argv[1], "own_filter") == 0)
        return own_filter(argv[2]);
    fprintf(stderr, "usage: filter_probe refused | own_filter FILE\n");
    return 2;
}
