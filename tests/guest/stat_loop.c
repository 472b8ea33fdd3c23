/* stat_loop N PATH [THREADS]: N newfstatat calls (fstatat on AArch64) on PATH, shared between
 * THREADS threads that run at the same time (1 by default: the main thread alone). */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static long count;
static const char *path;

static void *stat_in_loop(void *failed)
{
    struct stat status;
    for (long i = 0; i < count; i++) {
        if (syscall(SYS_newfstatat, AT_FDCWD, path, &status, 0) != 0) {
            perror("stat_loop");
            *(int *)failed = 1;
            break;
        }
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: stat_loop N PATH [THREADS]\n");
        return 2;
    }
    long threads = argc == 4 ? strtol(argv[3], NULL, 10) : 1;
    if (threads < 1 || threads > 64) {
        fprintf(stderr, "stat_loop: 1 to 64 threads\n");
        return 2;
    }
    count = strtol(argv[1], NULL, 10) / threads;
    path = argv[2];
    int failed[64] = {0};
    pthread_t ids[64];
    for (long i = 1; i < threads; i++)
        if (pthread_create(&ids[i], NULL, stat_in_loop, &failed[i]) != 0)
            return 1;
    stat_in_loop(&failed[0]);
    for (long i = 1; i < threads; i++)
        pthread_join(ids[i], NULL);
    for (long i = 0; i < threads; i++)
        if (failed[i])
            return 1;
    return 0;
}
