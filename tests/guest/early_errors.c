/* early_errors: calls with a bad path pointer, alone or with another argument that the kernel
 * rejects first, and an execve whose argument array is bad. Prints each call's error, to be
 * compared with a native run. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void show(const char *what, long result)
{
    printf("%s: %s\n", what, result < 0 ? strerrorname_np(errno) : "succeeded");
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* A page nobody may read. */
    char *bad = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char buffer[256];
    struct stat info;

    show("openat(bad)", syscall(SYS_openat, AT_FDCWD, bad, O_RDONLY));
    show("openat(bad, O_TMPFILE)", syscall(SYS_openat, AT_FDCWD, bad, O_TMPFILE | O_RDONLY));
    show("newfstatat(bad)", syscall(SYS_newfstatat, AT_FDCWD, bad, &info, 0));
    show("readlinkat(bad)", syscall(SYS_readlinkat, AT_FDCWD, bad, buffer, sizeof(buffer)));
    show("readlinkat(bad, 0)", syscall(SYS_readlinkat, AT_FDCWD, bad, buffer, 0));
    show("bind(9999, bad)", syscall(SYS_bind, 9999, bad, 16));
    show("bind(file, bad)", syscall(SYS_bind, 1, bad, 16));
    show("connect(9999, bad)", syscall(SYS_connect, 9999, bad, 16));

    char empty[] = "/tmp/early_errors-XXXXXX";
    int fd = mkstemp(empty);
    if (fd < 0) {
        perror("early_errors: mkstemp");
        return 1;
    }
    close(fd);
    chmod(empty, 0700);
    show("execve(empty file, bad)", syscall(SYS_execve, empty, bad, NULL));
    char *argv[] = {empty, NULL};
    show("execve(empty file)", syscall(SYS_execve, empty, argv, NULL));
    unlink(empty);
    return 0;
}
