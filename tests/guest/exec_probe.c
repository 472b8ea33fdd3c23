/* exec_probe execve PATH [ARG...]: execve(PATH, {ARG..., NULL}, environ); no ARG gives an
 * empty argument array.
 * exec_probe null-arrays PATH: execve(PATH, NULL, NULL).
 * exec_probe no-randomize PATH [ARG...]: the same with PATH as ARG 0, after
 * personality(ADDR_NO_RANDOMIZE).
 * exec_probe execveat DIR PATH FLAGS [ARG...]: the same through execveat. DIR is "cwd"
 * (AT_FDCWD), "bad" (a closed descriptor), "pipe" (a pipe's read end), "path:FILE" (FILE
 * opened with O_PATH), "cloexec:FILE" (FILE opened read-only and close-on-exec) or a file
 * opened read-only; PATH "NULL" is a null pointer; FLAGS is a
 * number (0x1000 is AT_EMPTY_PATH, 0x100 AT_SYMLINK_NOFOLLOW).
 * When the call fails, prints "CALL: ERRNO-NAME" and "still: " with /proc/self/exe, and
 * exits with 0: the process goes on. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

static int open_dir(const char *dir)
{
    if (strcmp(dir, "cwd") == 0)
        return AT_FDCWD;
    if (strcmp(dir, "bad") == 0)
        return 999;
    if (strcmp(dir, "pipe") == 0) {
        int fds[2];
        if (pipe(fds) < 0)
            return -1;
        return fds[0];
    }
    if (strncmp(dir, "path:", 5) == 0)
        return open(dir + 5, O_PATH);
    if (strncmp(dir, "cloexec:", 8) == 0)
        return open(dir + 8, O_RDONLY | O_CLOEXEC);
    return open(dir, O_RDONLY);
}

static int fail(const char *call)
{
    int error = errno;
    const char *name = strerrorname_np(error);
    printf("%s: %s\n", call, name != NULL ? name : "unknown errno");
    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[length < 0 ? 0 : length] = '\0';
    printf("still: %s\n", exe);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "no-randomize") == 0) {
        personality(ADDR_NO_RANDOMIZE);
        execve(argv[2], argv + 2, environ);
        return fail("execve");
    }
    if (argc == 3 && strcmp(argv[1], "null-arrays") == 0) {
        syscall(SYS_execve, argv[2], NULL, NULL);
        return fail("execve");
    }
    if (argc >= 3 && strcmp(argv[1], "execve") == 0) {
        execve(argv[2], argv + 3, environ);
        return fail("execve");
    }
    if (argc >= 5 && strcmp(argv[1], "execveat") == 0) {
        int dir_fd = open_dir(argv[2]);
        if (dir_fd == -1) {
            perror(argv[2]);
            return 2;
        }
        const char *path = strcmp(argv[3], "NULL") == 0 ? NULL : argv[3];
        long flags = strtol(argv[4], NULL, 0);
        syscall(SYS_execveat, dir_fd, path, argv + 5, environ, flags);
        return fail("execveat");
    }
    fprintf(stderr, "usage: exec_probe execve PATH [ARG...] | null-arrays PATH | execveat DIR PATH "
                    "FLAGS [ARG...]\n");
    return 2;
}
