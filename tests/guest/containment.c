/* containment CHECK [ARG...]: tries one way out of the guest view and prints one "label: result"
 * line per attempt, a result being a value, an errno name, or "found"/"absent" for a path that
 * the call did or did not reach. Checks: refused HOSTFILE, newer GUESTFILE HOSTFILE. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "show.h"

/* Numbers shared by every processor, which older headers may lack. */
enum {
    NR_io_uring_setup = 425,
    NR_setxattrat = 463,
    NR_getxattrat = 464,
    NR_listxattrat = 465,
    NR_removexattrat = 466,
    NR_open_tree_attr = 467,
    NR_file_getattr = 468,
    NR_file_setattr = 469,
    /* Past every call the tracer knows. */
    NR_unknown = 470,
};

/* ENOENT means the path was not there, ENOSYS that the kernel lacks the call; any other answer
 * means the call reached the file. */
static const char *reach(long result)
{
    if (result >= 0)
        return "found";
    return errno == ENOENT ? "absent" : errno == ENOSYS ? "ENOSYS" : "found";
}

static int check_refused(const char *host_file)
{
    char params[120] = {0}; /* struct io_uring_params */
    show("io_uring_setup", syscall(NR_io_uring_setup, 4, params));
    show("unknown", syscall(NR_unknown, host_file, O_RDONLY));
#ifdef __x86_64__
    /* The i386 table through int 0x80, with the string where 32-bit pointers reach: 5 is open
     * there, fstat in the 64-bit table. */
    char *low =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED)
        return 1;
    snprintf(low, 4096, "%s", host_file);
    long result;
    __asm__ volatile("int $0x80"
                     : "=a"(result)
                     : "a"(5L), "b"((long)(uintptr_t)low), "c"(0L), "d"(0L)
                     : "memory");
    if (result < 0) {
        errno = (int)-result;
        result = -1;
    }
    show("int80_open", result);
    show("x32_open", syscall(0x40000000 | 2, host_file, O_RDONLY));
#endif
    return 0;
}

/* The path calls newer than the C library: each on a file only the guest has, and on one only
 * the host has. */
static long call_newer(long number, const char *path)
{
    char buffer[256] = {0};
    struct {
        uint64_t value;
        uint32_t size;
        uint32_t flags;
    } xattr = {(uint64_t)(uintptr_t)buffer, sizeof(buffer), 0};

    switch (number) {
    case NR_setxattrat:
        xattr.size = 1;
        return syscall(number, AT_FDCWD, path, 0, "user.ovrin", &xattr, sizeof(xattr));
    case NR_getxattrat:
        return syscall(number, AT_FDCWD, path, 0, "user.ovrin", &xattr, sizeof(xattr));
    case NR_listxattrat:
        return syscall(number, AT_FDCWD, path, 0, buffer, sizeof(buffer));
    case NR_removexattrat:
        return syscall(number, AT_FDCWD, path, 0, "user.ovrin");
    case NR_open_tree_attr:
        return syscall(number, AT_FDCWD, path, 0, NULL, 0);
    default: /* file_getattr, file_setattr: a zeroed struct file_attr */
        return syscall(number, AT_FDCWD, path, buffer, 24, 0);
    }
}

static int check_newer(const char *guest_file, const char *host_file)
{
    static const struct {
        const char *name;
        long number;
    } calls[] = {
        {"getxattrat", NR_getxattrat},         {"setxattrat", NR_setxattrat},
        {"listxattrat", NR_listxattrat},       {"removexattrat", NR_removexattrat},
        {"open_tree_attr", NR_open_tree_attr}, {"file_getattr", NR_file_getattr},
        {"file_setattr", NR_file_setattr},
    };
    for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
        const char *guest = reach(call_newer(calls[i].number, guest_file));
        printf("%s: guest %s", calls[i].name, guest);
        printf(" host %s\n", reach(call_newer(calls[i].number, host_file)));
    }
    return 0;
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 3 && strcmp(argv[1], "refused") == 0)
        return check_refused(argv[2]);
    if (argc == 4 && strcmp(argv[1], "newer") == 0)
        return check_newer(argv[2], argv[3]);
    fprintf(stderr, "usage: containment CHECK [ARG...]\n");
    return 2;
}
