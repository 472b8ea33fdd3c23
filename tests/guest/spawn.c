/* spawn: posix_spawn of this same program (started again with "child CODE", it exits with
 * CODE), of /bin/sh, and of a missing file; checks each status. argv[0] must be a path to
 * this program. */
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int spawn_and_wait(const char *path, char *const argv[], int *error)
{
    pid_t pid;
    *error = posix_spawn(&pid, path, NULL, NULL, argv, environ);
    if (*error != 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "child") == 0)
        return atoi(argv[2]);

    int good = 0, error;
    char *self[] = {argv[0], "child", "43", NULL};
    int status = spawn_and_wait(argv[0], self, &error);
    printf("spawn: itself: status %d, error %d\n", status, error);
    good += status == 43 && error == 0;

    char *shell[] = {"sh", "-c", "exit 9", NULL};
    status = spawn_and_wait("/bin/sh", shell, &error);
    printf("spawn: /bin/sh: status %d, error %d\n", status, error);
    good += status == 9 && error == 0;

    char *missing[] = {"program", NULL};
    status = spawn_and_wait("/nonexistent/program", missing, &error);
    printf("spawn: missing file: error %s\n", strerror(error));
    /* Some C libraries report the failed execve as the child's exit status 127 instead. */
    good += error == ENOENT || (error == 0 && status == 127);

    printf("spawn: %d of 3 right\n", good);
    return good == 3 ? 0 : 1;
}
