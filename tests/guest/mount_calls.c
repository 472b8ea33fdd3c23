/* mount_calls DIR: in a user and mount namespace of its own, changes the propagation of mounts
 * and configures a new file system with awkward arguments, and prints each result with its errno
 * name. DIR is a directory that is no mount point. Prints "no namespace" when this user may not
 * make one. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

static void show(const char *label, long result)
{
    printf("%s: %s\n", label, result < 0 ? strerrorname_np(errno) : "0");
}

static int put(const char *file, const char *text)
{
    int fd = open(file, O_WRONLY);
    int written = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);
    if (fd >= 0)
        close(fd);
    return written;
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    char map[64];
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        printf("no namespace\n");
        return 0;
    }
    snprintf(map, sizeof(map), "0 %d 1", (int)uid);
    put("/proc/self/uid_map", map);
    put("/proc/self/setgroups", "deny");
    snprintf(map, sizeof(map), "0 %d 1", (int)gid);
    put("/proc/self/gid_map", map);

    show("private /", syscall(SYS_mount, NULL, "/", NULL, MS_PRIVATE | MS_REC, NULL));
    show("private DIR", syscall(SYS_mount, NULL, argv[1], NULL, MS_PRIVATE, NULL));
    show("private null", syscall(SYS_mount, NULL, NULL, NULL, MS_PRIVATE, NULL));
    show("private empty", syscall(SYS_mount, NULL, "", NULL, MS_PRIVATE, NULL));
    show("private missing", syscall(SYS_mount, NULL, "/no/such/dir", NULL, MS_PRIVATE, NULL));

    int context = (int)syscall(SYS_fsopen, "tmpfs", 0);
    int file = open("/proc/self/status", O_RDONLY);
    const struct {
        const char *name;
        int fd;
    } fds[] = {{"context", context}, {"-1", -1}, {"closed", 999}, {"file", file}};
    for (size_t i = 0; i < sizeof(fds) / sizeof(fds[0]); i++) {
        char label[64];
        int fd = fds[i].fd;
        snprintf(label, sizeof(label), "%s: source unreadable", fds[i].name);
        show(label, syscall(SYS_fsconfig, fd, FSCONFIG_SET_STRING, "source", (char *)8, 0));
        snprintf(label, sizeof(label), "%s: path unreadable", fds[i].name);
        show(label, syscall(SYS_fsconfig, fd, FSCONFIG_SET_PATH, "source", (char *)8, AT_FDCWD));
    }
    return 0;
}
