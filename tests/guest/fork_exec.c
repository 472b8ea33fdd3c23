/* fork_exec COUNT PROGRAM [ARGUMENTS...]: COUNT times in a row, forks, runs PROGRAM in the
 * child and checks that it exits with status 0. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: fork_exec COUNT PROGRAM [ARGUMENTS...]\n");
        return 125;
    }
    long count = atol(argv[1]);
    long good = 0;
    fflush(stdout);
    for (long i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            perror("fork_exec: fork");
            break;
        }
        if (pid == 0) {
            execv(argv[2], argv + 2);
            perror("fork_exec: execv");
            _exit(127);
        }
        int status;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            good++;
        else
            fprintf(stderr, "fork_exec: run %ld: status 0x%x\n", i, status);
    }
    printf("fork_exec: %ld of %ld runs of %s exited with 0\n", good, count, argv[2]);
    return good == count ? 0 : 1;
}
