/* exe_link: reads the link of its own program, by every name a process has for it and into
 * every kind of buffer, and prints the results and the bytes each call left in its buffer. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "print_result.h"

/* AArch64 has readlinkat alone. */
static long call_readlink(const char *path, char *buffer, int size)
{
#ifdef SYS_readlink
    return syscall(SYS_readlink, path, buffer, size);
#else
    return syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size);
#endif
}

/* The call into a buffer of `size` bytes ('x' before the call), then what it holds. */
static void show(const char *label, const char *path, int size, int at)
{
    char buffer[4096 + 16];
    memset(buffer, 'x', sizeof(buffer));
    long length = at ? syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size)
                     : call_readlink(path, buffer, size);
    print_result(label, length);
    if (length >= 0) {
        int shown = length + 2 < (long)sizeof(buffer) ? (int)length + 2 : (int)sizeof(buffer);
        printf("  %.*s\n", shown, buffer);
    }
}

int main(void)
{
    char own[64];
    snprintf(own, sizeof(own), "/proc/%d/exe", getpid());

    show("self", "/proc/self/exe", 4096, 0);
    show("self at", "/proc/self/exe", 4096, 1);
    show("pid", own, 4096, 0);
    show("thread-self", "/proc/thread-self/exe", 4096, 0);
    show("short buffer", "/proc/self/exe", 5, 0);
    show("one byte", "/proc/self/exe", 1, 1);
    show("no room", "/proc/self/exe", 0, 0);
    show("negative size", "/proc/self/exe", -1, 1);

    /* Buffers that the process may not write: the kernel's EFAULT. */
    char *page = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    print_result("read-only buffer", call_readlink("/proc/self/exe", page, 100));
    munmap(page, 4096);
    print_result("unmapped buffer", call_readlink("/proc/self/exe", page, 100));
    print_result("bad path", call_readlink((char *)page, own, sizeof(own)));
    return 0;
}
