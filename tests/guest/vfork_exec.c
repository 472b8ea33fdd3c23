/* vfork_exec: vfork then _exit, vfork then execve of this same program (started again with
 * "child CODE", it exits with CODE), and vfork then execve of a missing file. The parent
 * checks each status. argv[0] must be a path to this program. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { EXEC_FAILED_ENOENT = 126, EXEC_FAILED_OTHER = 125 };

static int status_of(pid_t pid)
{
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

static int check(const char *what, int got, int expected)
{
    printf("vfork_exec: %s: status %d\n", what, got);
    if (got == expected)
        return 1;
    fprintf(stderr, "vfork_exec: %s: expected status %d\n", what, expected);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "child") == 0)
        return atoi(argv[2]);

    int good = 0;
    pid_t pid = vfork();
    if (pid == 0)
        _exit(5);
    good += check("vfork and _exit", status_of(pid), 5);

    pid = vfork();
    if (pid == 0) {
        execl(argv[0], argv[0], "child", "42", (char *)NULL);
        _exit(errno == ENOENT ? EXEC_FAILED_ENOENT : EXEC_FAILED_OTHER);
    }
    good += check("vfork and execve of itself", status_of(pid), 42);

    pid = vfork();
    if (pid == 0) {
        execl("/nonexistent/program", "program", (char *)NULL);
        _exit(errno == ENOENT ? EXEC_FAILED_ENOENT : EXEC_FAILED_OTHER);
    }
    good += check("vfork and execve of a missing file", status_of(pid), EXEC_FAILED_ENOENT);

    printf("vfork_exec: %d of 3 right\n", good);
    return good == 3 ? 0 : 1;
}
