/* final_links: in the working directory, issues each path-bearing call on symbolic links (to a
 * file, to a directory, dangling) with the flags that decide whether the final link is followed,
 * and prints what the call reached: "link", "file" or "dir" for the type it saw or changed, or
 * the errno name. Calls are issued with syscall(2); run natively and under the tracer, the
 * output must be the same. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "show.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452 /* the same on every processor */
#endif

static const char *type_name(mode_t mode)
{
    return S_ISLNK(mode) ? "link" : S_ISDIR(mode) ? "dir" : S_ISREG(mode) ? "file" : "other";
}

static void show_type(const char *label, long result, mode_t mode)
{
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: %s\n", label, type_name(mode));
}

static void show_stat(const char *label, long result, const struct stat *st)
{
    show_type(label, result, st->st_mode);
}

static mode_t lmode(const char *path)
{
    struct stat st;
    return syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) < 0 ? 0 : st.st_mode;
}

/* Which of the link and its target a call changed, by the mark it left (a time, a mode). */
static void show_changed(const char *label, long result, int link_changed, int file_changed)
{
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: %s\n", label,
               link_changed && !file_changed   ? "link"
               : file_changed && !link_changed ? "file"
                                               : "neither or both");
}

static long long mtime_of(const char *path, int flags)
{
    struct stat st;
    return syscall(SYS_newfstatat, AT_FDCWD, path, &st, flags) < 0 ? -1 : (long long)st.st_mtime;
}

/* An opened descriptor's type, the descriptor closed. */
static void show_open(const char *label, long fd)
{
    struct stat st = {0};
    long result = fd < 0 ? fd : fstat((int)fd, &st);
    show_stat(label, result, &st);
    if (fd >= 0)
        close((int)fd);
}

static void stats(void)
{
    struct stat st = {0};
#ifdef SYS_stat
    show_stat("stat", syscall(SYS_stat, "lf", &st), &st);
    show_stat("lstat", syscall(SYS_lstat, "lf", &st), &st);
#endif
    show_stat("fstatat", syscall(SYS_newfstatat, AT_FDCWD, "lf", &st, 0), &st);
    show_stat("fstatat nofollow", syscall(SYS_newfstatat, AT_FDCWD, "lf", &st, AT_SYMLINK_NOFOLLOW),
              &st);
    show_stat("fstatat dir nofollow",
              syscall(SYS_newfstatat, AT_FDCWD, "ld", &st, AT_SYMLINK_NOFOLLOW), &st);
    struct statx stx = {0};
    long result = syscall(SYS_statx, AT_FDCWD, "lf", 0, STATX_TYPE, &stx);
    show_type("statx", result, stx.stx_mode);
    result = syscall(SYS_statx, AT_FDCWD, "lf", AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx);
    show_type("statx nofollow", result, stx.stx_mode);
    char target[64] = {0};
    show_text("readlinkat", syscall(SYS_readlinkat, AT_FDCWD, "lf", target, sizeof(target) - 1),
              target);
    show("faccessat", syscall(SYS_faccessat, AT_FDCWD, "dl", F_OK));
    show("faccessat2 nofollow", syscall(SYS_faccessat2, AT_FDCWD, "dl", F_OK, AT_SYMLINK_NOFOLLOW));
    struct statfs sfs;
    show("statfs", syscall(SYS_statfs, "dl", &sfs));
    char value[8];
    show("getxattr", syscall(SYS_getxattr, "dl", "user.t", value, sizeof(value)));
    show("lgetxattr", syscall(SYS_lgetxattr, "dl", "user.t", value, sizeof(value)));
}

static void opens(void)
{
    show_open("openat", syscall(SYS_openat, AT_FDCWD, "lf", O_RDONLY));
    show_open("openat nofollow", syscall(SYS_openat, AT_FDCWD, "lf", O_RDONLY | O_NOFOLLOW));
    show_open("openat path nofollow", syscall(SYS_openat, AT_FDCWD, "lf", O_PATH | O_NOFOLLOW));
    show_open("openat directory", syscall(SYS_openat, AT_FDCWD, "ld", O_RDONLY | O_DIRECTORY));
    show_open("openat excl",
              syscall(SYS_openat, AT_FDCWD, "dl", O_WRONLY | O_CREAT | O_EXCL, 0600));
    /* Without O_EXCL the file is created where the dangling link points. */
    show_open("openat creat", syscall(SYS_openat, AT_FDCWD, "dl", O_WRONLY | O_CREAT, 0600));
    show_type("created target", 0, lmode("nowhere"));
    unlink("nowhere");
    struct open_how how = {.flags = O_PATH | O_NOFOLLOW};
    show_open("openat2 nofollow", syscall(SYS_openat2, AT_FDCWD, "lf", &how, sizeof(how)));
    how.flags = O_RDONLY;
    show_open("openat2", syscall(SYS_openat2, AT_FDCWD, "lf", &how, sizeof(how)));
#ifdef SYS_open
    show_open("open nofollow", syscall(SYS_open, "lf", O_RDONLY | O_NOFOLLOW));
#endif
}

static void changes(void)
{
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    long result = syscall(SYS_utimensat, AT_FDCWD, "lf", times, AT_SYMLINK_NOFOLLOW);
    show_changed("utimensat nofollow", result, mtime_of("lf", AT_SYMLINK_NOFOLLOW) == 1000000,
                 mtime_of("f", 0) == 1000000);
    times[0].tv_sec = times[1].tv_sec = 2000000;
    result = syscall(SYS_utimensat, AT_FDCWD, "lf", times, 0);
    show_changed("utimensat", result, mtime_of("lf", AT_SYMLINK_NOFOLLOW) == 2000000,
                 mtime_of("f", 0) == 2000000);

    result = syscall(SYS_fchmodat, AT_FDCWD, "lf", 0640);
    show_changed("fchmodat", result, 0, (lmode("f") & 0777) == 0640);
    /* The kernel changes no link's mode: it refuses, where it knows the flag at all. */
    show("fchmodat2 nofollow", syscall(SYS_fchmodat2, AT_FDCWD, "lf", 0600, AT_SYMLINK_NOFOLLOW));
    show_changed("mode of the file after", 0, 0, (lmode("f") & 0777) == 0640);
    show("truncate", syscall(SYS_truncate, "lf", 3));
    struct stat st;
    printf("size of the file: %lld\n", stat("f", &st) == 0 ? (long long)st.st_size : -1LL);

    show("setxattr", syscall(SYS_setxattr, "lf", "user.t", "v", 1, 0));
    show("lsetxattr", syscall(SYS_lsetxattr, "lf", "user.t", "v", 1, 0));
    char value[8];
    show("lgetxattr after", syscall(SYS_lgetxattr, "lf", "user.t", value, sizeof(value)));
    show("getxattr after", syscall(SYS_getxattr, "lf", "user.t", value, sizeof(value)));
}

static void names(void)
{
    show("linkat", syscall(SYS_linkat, AT_FDCWD, "lf", AT_FDCWD, "h1", 0));
    show_type("h1", 0, lmode("h1"));
    show("linkat follow", syscall(SYS_linkat, AT_FDCWD, "lf", AT_FDCWD, "h2", AT_SYMLINK_FOLLOW));
    show_type("h2", 0, lmode("h2"));
#ifdef SYS_link
    show("link", syscall(SYS_link, "lf", "h3"));
    show_type("h3", 0, lmode("h3"));
#endif
    show("mkdirat", syscall(SYS_mkdirat, AT_FDCWD, "dl", 0700));
    show("mknodat", syscall(SYS_mknodat, AT_FDCWD, "dl", S_IFIFO | 0600, 0));
    show("symlinkat", syscall(SYS_symlinkat, "x", AT_FDCWD, "dl"));
    show("renameat", syscall(SYS_renameat, AT_FDCWD, "h1", AT_FDCWD, "moved"));
    show_type("moved", 0, lmode("moved"));
    show("unlinkat", syscall(SYS_unlinkat, AT_FDCWD, "moved", 0));
    show_type("target after", 0, lmode("f"));
    show("unlinkat dir link", syscall(SYS_unlinkat, AT_FDCWD, "ld", AT_REMOVEDIR));
    show("chdir", syscall(SYS_chdir, "ld"));
    show_type("cwd", 0, lmode("."));
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    int fd = open("f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "contents\n", 9) != 9 || close(fd) < 0 || mkdir("d", 0755) < 0 ||
        symlink("f", "lf") < 0 || symlink("d", "ld") < 0 || symlink("nowhere", "dl") < 0) {
        perror("final_links: set-up");
        return 2;
    }
    stats();
    opens();
    changes();
    names();
    return 0;
}
