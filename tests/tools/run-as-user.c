/* run-as-user PROGRAM [ARGS...]: runs PROGRAM as the unprivileged user
 * 65534 when started as root, as is otherwise. Tests of a tracer must not
 * run as root, whose privileges would hide permission faults. */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { UNPRIVILEGED_ID = 65534 };

static void die(const char *what)
{
    fprintf(stderr, "run-as-user: %s: %s\n", what, strerror(errno));
    exit(127);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: run-as-user PROGRAM [ARGS...]\n");
        return 127;
    }

    if (geteuid() == 0) {
        /* Groups first and uid last: each later step needs the privilege
         * that the earlier ones keep. */
        if (setgroups(0, NULL) != 0)
            die("setgroups");
        if (setgid(UNPRIVILEGED_ID) != 0)
            die("setgid");
        if (setuid(UNPRIVILEGED_ID) != 0)
            die("setuid");
        if (setuid(0) == 0 || geteuid() != UNPRIVILEGED_ID || getegid() != UNPRIVILEGED_ID) {
            errno = EPERM;
            die("privileges were not dropped");
        }
    }

    execvp(argv[1], argv + 1);
    fprintf(stderr, "run-as-user: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
