/* bad_dirfd FILE: issues every descriptor-relative path call with a relative path on descriptors
 * that can't serve as a directory (one closed, one negative, one open on FILE) and prints one
 * "descriptor call: result" line each, a result being a value or an errno name. Paths that the
 * calls would create are relative, so nothing is made when the descriptor is refused; absolute
 * paths and empty paths show where the descriptor doesn't matter. FILE must be absolute and is left
 * as it was. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

static const char *error_name(int error)
{
    static char number[16];
    switch (error) {
    case EBADF:
        return "EBADF";
    case ENOTDIR:
        return "ENOTDIR";
    case ENOENT:
        return "ENOENT";
    case EPERM:
        return "EPERM";
    case EACCES:
        return "EACCES";
    case EEXIST:
        return "EEXIST";
    case EINVAL:
        return "EINVAL";
    case EFAULT:
        return "EFAULT";
    }
    snprintf(number, sizeof(number), "errno %d", error);
    return number;
}

static const char *kind;

static void show(const char *label, long result)
{
    if (result < 0)
        printf("%s %s: %s\n", kind, label, error_name(errno));
    else
        printf("%s %s: %ld\n", kind, label, result);
}

/* Successful opens are closed again: only whether the call worked counts. */
static void show_open(const char *label, long fd)
{
    show(label, fd < 0 ? fd : 0);
    if (fd >= 0)
        close((int)fd);
}

static void check(const char *name, int fd, const char *file)
{
    char buffer[64];
    struct stat st;
    struct statx stx;
    kind = name;
    show_open("openat", syscall(SYS_openat, fd, "x", O_RDONLY));
    show_open("openat_creat", syscall(SYS_openat, fd, "x", O_WRONLY | O_CREAT, 0644));
    show("mkdirat", syscall(SYS_mkdirat, fd, "x", 0755));
    show("mknodat", syscall(SYS_mknodat, fd, "x", S_IFIFO | 0600, 0));
    show("newfstatat", syscall(SYS_newfstatat, fd, "x", &st, 0));
    show("statx", syscall(SYS_statx, fd, "x", 0, STATX_BASIC_STATS, &stx));
    show("faccessat", syscall(SYS_faccessat, fd, "x", F_OK));
    show("fchmodat", syscall(SYS_fchmodat, fd, "x", 0600));
    show("fchownat", syscall(SYS_fchownat, fd, "x", -1, -1, 0));
    show("utimensat", syscall(SYS_utimensat, fd, "x", NULL, 0));
    show("readlinkat", syscall(SYS_readlinkat, fd, "x", buffer, sizeof(buffer)));
    show("unlinkat", syscall(SYS_unlinkat, fd, "x", 0));
    show("unlinkat_dir", syscall(SYS_unlinkat, fd, "x", AT_REMOVEDIR));
    show("symlinkat", syscall(SYS_symlinkat, "target", fd, "x"));
    show("linkat_old", syscall(SYS_linkat, fd, "x", AT_FDCWD, "y", 0));
    show("linkat_new", syscall(SYS_linkat, AT_FDCWD, file, fd, "x", 0));
    show("renameat_old", syscall(SYS_renameat, fd, "x", AT_FDCWD, "y"));
    /* FILE stays where it is: the new path is refused first. */
    show("renameat_new", syscall(SYS_renameat, AT_FDCWD, file, fd, "x"));
    show("renameat2_new", syscall(SYS_renameat2, AT_FDCWD, file, fd, "x", RENAME_NOREPLACE));
    show("fchdir", syscall(SYS_fchdir, fd));
    /* The descriptor is ignored for an absolute path, and is the object for an empty one. */
    show_open("openat_absolute", syscall(SYS_openat, fd, file, O_RDONLY));
    show("fstatat_empty", syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH));
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 2 || argv[1][0] != '/') {
        fprintf(stderr, "usage: bad_dirfd /FILE\n");
        return 2;
    }
    const char *file = argv[1];

    int closed = open(file, O_RDONLY);
    close(closed);
    check("closed", closed, file);
    check("negative", -2, file);

    int regular = open(file, O_RDONLY);
    check("file", regular, file);

    /* A file known only by its descriptor. */
    char deleted_path[4096];
    snprintf(deleted_path, sizeof(deleted_path), "%s.deleted", file);
    int deleted = open(deleted_path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (deleted >= 0) {
        unlink(deleted_path);
        check("deleted", deleted, file);
        close(deleted);
    }

    /* Refusals leave the caller where it was. */
    kind = "after";
    show("faccessat", syscall(SYS_faccessat, AT_FDCWD, file, R_OK, 0));
    return 0;
}
