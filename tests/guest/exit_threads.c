/* exit_threads STATUS: exits with STATUS while 16 other threads are busy making system calls,
 * so that every thread is at some stop when the process ends. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { BUSY_THREADS = 16 };

static void *busy(void *unused)
{
    (void)unused;
    for (;;)
        syscall(SYS_getppid);
    return NULL;
}

int main(int argc, char **argv)
{
    int status = argc > 1 ? atoi(argv[1]) : 0;
    pthread_t thread;
    for (int i = 0; i < BUSY_THREADS; i++)
        if (pthread_create(&thread, NULL, busy, NULL) != 0) {
            fprintf(stderr, "exit_threads: pthread_create failed\n");
            return 125;
        }
    usleep(50 * 1000);
    printf("exit_threads: exiting with %d while %d threads run\n", status, BUSY_THREADS);
    fflush(stdout);
    exit(status);
}
