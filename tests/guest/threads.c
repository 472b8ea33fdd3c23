/* Starts 32 threads that all make system calls at the same time (getppid, gettid, openat,
 * write, close), each checking every result, then joins them. */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* main records the expected pids, starts the threads with one Work each, and joins them in index
   order. Each thread counts mismatches in its own Work, which main reads only after joining that
   thread, so the counters need no lock. The barrier holds every thread back until all of them
   exist. */
enum { THREADS = 32, ROUNDS = 500 };

static pid_t parent_pid;
static pid_t process_pid;
static pthread_barrier_t start_together;

struct Work {
    int index;
    pid_t tid;
    int errors;
};

static void *run_thread(void *data)
{
    struct Work *work = data;
    work->tid = (pid_t)syscall(SYS_gettid);
    pthread_barrier_wait(&start_together);
    char line[64];
    int length = snprintf(line, sizeof(line), "thread %d\n", work->index);
    for (int round = 0; round < ROUNDS; round++) {
        if (syscall(SYS_getppid) != parent_pid)
            work->errors++;
        if (syscall(SYS_getpid) != process_pid || syscall(SYS_gettid) != work->tid)
            work->errors++;
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            work->errors++;
            /* With no descriptor, write and close are skipped, so a failed open counts as one
               error, not three. */
            continue;
        }
        if (write(fd, line, length) != length)
            work->errors++;
        if (close(fd) != 0)
            work->errors++;
    }
    return work;
}

int main(void)
{
    parent_pid = getppid();
    process_pid = getpid();
    pthread_barrier_init(&start_together, NULL, THREADS);
    pthread_t threads[THREADS];
    struct Work works[THREADS];
    for (int i = 0; i < THREADS; i++) {
        /* The initializer also zeroes tid and errors. */
        works[i] = (struct Work){.index = i};
        int error = pthread_create(&threads[i], NULL, run_thread, &works[i]);
        if (error != 0) {
            fprintf(stderr, "threads: pthread_create: %s\n", strerror(error));
            /* Returning from main ends the process, including threads still waiting at a barrier
               that can no longer fill. */
            return 1;
        }
    }
    int good = 0;
    for (int i = 0; i < THREADS; i++) {
        void *result;
        pthread_join(threads[i], &result);
        if (result != &works[i] || works[i].errors != 0 || works[i].tid == process_pid)
            fprintf(stderr, "threads: thread %d: %d errors\n", i, works[i].errors);
        else
            good++;
        /* All threads were alive together at the barrier, so no tid can have been reused. For i =
           2 this compares with 0 and 1, both already joined. */
        for (int j = 0; j < i; j++)
            if (works[j].tid == works[i].tid)
                fprintf(stderr, "threads: threads %d and %d share tid %d\n", j, i, works[i].tid);
    }
    printf("threads: %d of %d threads made %d rounds of calls without error\n", good, THREADS,
           ROUNDS);
    return good == THREADS ? 0 : 1;
}
