/* background_exit PARENT_STATUS CHILD_STATUS [CHILD_SIGNAL]: forks a child, then exits at once
 * with PARENT_STATUS. The child waits until its parent is gone, then exits with CHILD_STATUS,
 * or dies by CHILD_SIGNAL when that is given. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: background_exit PARENT_STATUS CHILD_STATUS [CHILD_SIGNAL]\n");
        return 125;
    }
    int parent_status = atoi(argv[1]);
    int child_status = atoi(argv[2]);
    int child_signal = argc > 3 ? atoi(argv[3]) : 0;
    pid_t parent = getpid();
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("background_exit: fork");
        return 125;
    }
    if (pid > 0) {
        printf("background_exit: parent exits with %d\n", parent_status);
        return parent_status;
    }
    /* A child that outlives its parent is given another parent: poll for that. */
    while (getppid() == parent)
        usleep(1000);
    usleep(50 * 1000);
    if (child_signal != 0) {
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        printf("background_exit: child dies by signal %d\n", child_signal);
        fflush(stdout);
        signal(child_signal, SIG_DFL);
        kill(getpid(), child_signal);
        return 124;
    }
    printf("background_exit: child exits with %d\n", child_status);
    return child_status;
}
