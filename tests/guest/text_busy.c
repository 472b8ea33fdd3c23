/* text_busy: a running program cannot be opened for writing, and a file open for writing cannot
 * be run (ETXTBSY). Works on a copy of itself in a directory of its own; prints what each call
 * gave, to be compared with a native run. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "print_result.h"

static char copy[4200], script[4200];
static int self = -1; /* this program's file, read from its start by each copy */

static int copy_self(void)
{
    int in = self;
    int out = open(copy, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    struct stat info;
    if (in < 0 || out < 0 || fstat(in, &info) < 0)
        return -1;
    off_t offset = 0;
    while (offset < info.st_size)
        if (sendfile(out, in, &offset, (size_t)(info.st_size - offset)) <= 0)
            return -1;
    return close(out);
}

/* Opens `path` as told, closes what it got, and prints the outcome. */
static void try_open(const char *label, const char *path, int flags)
{
    int fd = open(path, flags, 0644);
    print_result(label, fd < 0 ? -1 : 0);
    if (fd >= 0)
        close(fd);
}

/* Runs `path` in a child; prints how its execve failed, or how the child ended. */
static void try_run(const char *label, const char *path)
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) < 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        char *argv[] = {(char *)path, "exit", NULL};
        execv(path, argv);
        int error = errno;
        if (write(result[1], &error, sizeof(error)) < 0)
            _exit(2);
        _exit(1);
    }
    close(result[1]);
    int error = 0, status = 0;
    ssize_t got = read(result[0], &error, sizeof(error));
    close(result[0]);
    waitpid(pid, &status, 0);
    if (got == (ssize_t)sizeof(error)) {
        errno = error;
        print_result(label, -1);
    } else {
        printf("%s = ran, status %d\n", label, WEXITSTATUS(status));
    }
}

int main(int argc, char **argv)
{
    /* Run as a program or as a script's interpreter (the script's path comes first then). */
    if (argc > 1 && strcmp(argv[argc - 1], "exit") == 0)
        return 0;
    if (argc > 1 && strcmp(argv[1], "hold") == 0) {
        /* Running: says so through the descriptor given, then waits to be killed. */
        if (write(atoi(argv[2]), "r", 1) != 1)
            return 1;
        pause();
        return 0;
    }

    char dir[4096];
    self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (self < 0)
        return 1;
    if (argc > 2 && strcmp(argv[1], "main") == 0) {
        snprintf(dir, sizeof(dir), "%s", argv[2]);
        snprintf(copy, sizeof(copy), "%s/program", dir);
    } else {
        /* The checks run from a copy of this program that its user may write. */
        snprintf(dir, sizeof(dir), "/tmp/text_busy.XXXXXX");
        if (mkdtemp(dir) == NULL)
            return 1;
        snprintf(copy, sizeof(copy), "%s/program", dir);
        if (copy_self() < 0)
            return 1;
        execl(copy, copy, "main", dir, (char *)NULL);
        return 1;
    }
    snprintf(script, sizeof(script), "%s/script", dir);
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* This very program runs, in this process and in a child that has not run another. */
    try_open("own program for writing", "/proc/self/exe", O_WRONLY);
    try_open("own program by its path", copy, O_WRONLY);
    pid_t child = fork();
    if (child == 0) {
        try_open("own program from a forked child", copy, O_WRONLY);
        _exit(0);
    }
    waitpid(child, NULL, 0);

    /* A copy run by another process, once this one has moved off it. */
    char moved[4200];
    snprintf(moved, sizeof(moved), "%s/moved", dir);
    if (rename(copy, moved) < 0 || copy_self() < 0)
        return 1;
    int ready[2];
    if (pipe(ready) < 0)
        return 1;
    pid_t holder = fork();
    if (holder == 0) {
        char fd[16];
        snprintf(fd, sizeof(fd), "%d", ready[1]);
        close(ready[0]);
        execl(copy, copy, "hold", fd, (char *)NULL);
        _exit(1);
    }
    close(ready[1]);
    char byte;
    if (read(ready[0], &byte, 1) != 1)
        return 1;
    close(ready[0]);
    try_open("running copy, write only", copy, O_WRONLY);
    try_open("running copy, read and write", copy, O_RDWR);
    try_open("running copy, read only with O_TRUNC", copy, O_RDONLY | O_TRUNC);
    try_open("running copy, read only", copy, O_RDONLY);
    try_open("running copy, O_CREAT|O_EXCL", copy, O_WRONLY | O_CREAT | O_EXCL);
    print_result("running copy, truncate", truncate(copy, 0));
    print_result("running copy, unlink and recreate", unlink(copy));
    kill(holder, SIGKILL);
    waitpid(holder, NULL, 0);
    if (copy_self() < 0)
        return 1;
    try_open("ended copy, write only", copy, O_WRONLY);

    /* The other way round: no file open for writing runs, nor a script or its interpreter. */
    int writer = open(copy, O_WRONLY);
    try_run("run a program open for writing", copy);
    int script_fd = open(script, O_WRONLY | O_CREAT | O_TRUNC, 0755);
    dprintf(script_fd, "#!%s\n", copy);
    try_run("run a script whose interpreter is open for writing", script);
    close(writer);
    try_run("run a script open for writing", script);
    close(script_fd);
    try_run("run them once closed", script);

    unlink(script);
    unlink(copy);
    unlink(moved);
    rmdir(dir);
    return 0;
}
