/* stat_loop N PATH: N newfstatat calls (fstatat on AArch64) on PATH. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: stat_loop N PATH\n");
        return 2;
    }
    long count = strtol(argv[1], NULL, 10);
    struct stat status;
    for (long i = 0; i < count; i++) {
        if (syscall(SYS_newfstatat, AT_FDCWD, argv[2], &status, 0) != 0) {
            perror("stat_loop");
            return 1;
        }
    }
    return 0;
}
