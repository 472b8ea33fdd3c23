/* dumpable: a process that makes itself undumpable, as agents that hold secrets do, goes on
 * working with paths; the flag reads back as set, is inherited by a child and ends at execve.
 * Compared with a native run. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "print_result.h"

static void show_paths(const char *who)
{
    char label[64];
    struct stat st;
    snprintf(label, sizeof(label), "%s: stat", who);
    print_result(label, stat("/", &st));
    snprintf(label, sizeof(label), "%s: open", who);
    int fd = open("/", O_RDONLY | O_DIRECTORY);
    print_result(label, fd < 0 ? -1 : 0);
    if (fd >= 0)
        close(fd);
    char cwd[4096];
    snprintf(label, sizeof(label), "%s: getcwd", who);
    print_result(label, getcwd(cwd, sizeof(cwd)) == NULL ? -1 : 0);
}

int main(int argc, char **argv)
{
    if (argc > 1) {
        /* Started again by execve: dumpable once more. */
        print_result("after execve: get", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        return 0;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    print_result("get", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    print_result("set 2", prctl(PR_SET_DUMPABLE, 2, 0, 0, 0));
    print_result("set 0", prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
    print_result("get", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    show_paths("undumpable");

    pid_t child = fork();
    if (child == 0) {
        print_result("child: get", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
        show_paths("child");
        execl("/proc/self/exe", argv[0], "again", (char *)NULL);
        _exit(127);
    }
    int status;
    waitpid(child, &status, 0);
    print_result("child status", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    print_result("set 1", prctl(PR_SET_DUMPABLE, 1, 0, 0, 0));
    print_result("get", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    return 0;
}
