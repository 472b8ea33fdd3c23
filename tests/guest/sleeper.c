/* sleeper SECONDS STATUS: starts a child in a session of its own that sleeps SECONDS, prints
 * the child's pid, and exits with STATUS without waiting for it. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: sleeper SECONDS STATUS\n");
        return 125;
    }
    int seconds = atoi(argv[1]);
    int status = atoi(argv[2]);
    int ready[2];
    if (pipe(ready) < 0) {
        perror("sleeper: pipe");
        return 125;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        perror("sleeper: fork");
        return 125;
    }
    if (pid == 0) {
        setsid();
        close(ready[0]);
        close(ready[1]);
        sleep(seconds);
        _exit(0);
    }
    /* The child closes its end once it has left the session: only then may the parent go. */
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 0)
        return 125;
    printf("sleeper: child %d sleeps %d s, parent exits with %d\n", (int)pid, seconds, status);
    return status;
}
