/* page_edge_paths FILE: names FILE with strings that end right before an unmapped page, once
 * in a writable page and once in a read-only one, and prints how each call ended. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static void show(const char *what, long result)
{
    printf("%s: %s\n", what, result < 0 ? strerror(errno) : "ok");
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 2)
        return 2;
    long page = sysconf(_SC_PAGESIZE);
    char *pages = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED || munmap(pages + page, page) < 0)
        return 1;
    size_t size = strlen(argv[1]) + 1;
    char *edge = pages + page - size;
    memcpy(edge, argv[1], size);

    struct stat status;
    show("open", syscall(SYS_openat, AT_FDCWD, edge, O_RDONLY));
    show("stat", fstatat(AT_FDCWD, edge, &status, 0));
    if (mprotect(pages, page, PROT_READ) < 0)
        return 1;
    show("read-only open", syscall(SYS_openat, AT_FDCWD, edge, O_RDONLY));
    show("read-only access", faccessat(AT_FDCWD, edge, R_OK, 0));
    return 0;
}
