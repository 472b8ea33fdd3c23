/* thread_exec: a thread that is not the main one runs execve while other threads are busy in
 * system calls; the new program (this one again, with "child CODE") exits with CODE. The
 * kernel gives the new program the pid of the old main thread and ends every other thread. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { BUSY_THREADS = 4 };

static char *self;

static void *busy(void *unused)
{
    (void)unused;
    for (;;)
        syscall(SYS_getppid);
    return NULL;
}

static void *run_exec(void *unused)
{
    (void)unused;
    usleep(20 * 1000);
    execl(self, self, "child", "0", (char *)NULL);
    perror("thread_exec: execl");
    exit(2);
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "child") == 0) {
        printf("thread_exec: new program runs as pid %s\n",
               getpid() == (pid_t)syscall(SYS_gettid) ? "of the main thread" : "of another");
        return atoi(argv[2]);
    }
    self = argv[0];
    pthread_t thread;
    for (int i = 0; i < BUSY_THREADS; i++)
        pthread_create(&thread, NULL, busy, NULL);
    pthread_create(&thread, NULL, run_exec, NULL);
    pthread_join(thread, NULL);
    return 3;
}
