/* path_errors SELF [host]: builds a small tree in the working directory (closed, looping,
 * dangling and long names among them) and issues a wide table of path-bearing system calls on
 * awkward inputs, printing one "label: result" line each, a result being "ok", a value that is
 * the same wherever the program runs, or the errno name. SELF is the absolute path of this
 * program, used as an interpreter of scripts ("SELF exit0" exits at once). With "host", calls on
 * the host's own directories (/root) are added. Calls are issued with syscall(2), so that the C
 * library can't pick others; run natively and under the tracer, the output must be the same. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "show.h"

#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif

/* A descriptor that no call of the program opens. */
#define CLOSED_FD 999

/* Set once in main from argv[1] and borrowed, not copied. It has to be absolute, because it is
   written after "#!" in scripts and used as the target of a symbolic link. */
static const char *self;
/* The directory the program was started in, taken before setup runs. Its length is cut off the
   front of printed paths, so that the output does not depend on where the tree lies. */
static char work[PATH_MAX];

/* "ok" for any success: descriptors and sizes may differ where nothing else does. */
static void check(const char *label, long result)
{
    /* errno is read while the arguments of printf are evaluated, before printf itself can change
       it. Nothing else may come between the call under test and this line. */
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: ok\n", label);
}

/* Prints before it closes, so that close can't disturb the errno being reported. Closing at once
   keeps the long tables from piling up descriptors. */
static void check_fd(const char *label, long fd)
{
    check(label, fd);
    if (fd >= 0)
        close((int)fd);
}

/* `size` is given apart from `content` because some files hold NUL bytes or nothing at all. A
   failure prints a "setup" line and the run goes on, so it shows up as a difference in the output. */
static void write_file(const char *path, const char *content, size_t size, mode_t mode)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0 || write(fd, content, size) != (ssize_t)size)
        printf("setup %s: %s\n", path, error_name(errno));
    close(fd);
    /* The mode given to open is reduced by the umask and ignored for a file that already exists;
       chmod sets exactly `mode`, which the execute permission cases depend on. */
    chmod(path, mode);
}

/* Builds the names that the later sections share. Results of mkdir and symlink are not checked, so
   a name left by an earlier run stays as it is; start in an empty directory. The lookups expect f
   and d/f to be 5 bytes long. */
static void setup(void)
{
    char text[PATH_MAX + 64];
    mkdir("d", 0755);
    mkdir("d/sub", 0755);
    write_file("d/f", "in d\n", 5, 0644);
    write_file("f", "file\n", 5, 0644);
    mkdir("closed", 0755);
    mkdir("closed/in", 0755);
    write_file("closed/in/x", "#!/bin/sh\n", 10, 0755);
    /* This comes after the files inside are made: with mode 0 an unprivileged owner can no longer
       search the directory. main sets the mode back at the very end. */
    chmod("closed", 0);
    /* One search bit each for owner, others and group. The kernel uses only the class that matches
       the caller first, so the unprivileged owner gets ENOENT for owner_x/x but EACCES for
       other_x/x, even though others could search that one. */
    mkdir("owner_x", 0100);
    mkdir("other_x", 0001);
    mkdir("group_x", 0010);
    symlink("d", "ld");
    symlink("f", "lf");
    /* The target must not exist. Calls that could create it through the link are followed by a
       check of "nowhere", and it is removed again whenever it gets made. */
    symlink("nowhere", "dangling");
    symlink("loop", "loop");
    /* The ".." applies after ld is followed, so this link leads to the parent of d, the working
       directory, and "up/f" is f. */
    symlink("ld/..", "up");
    /* The parent of the root is the root itself, so this resolves to "/". */
    symlink("/..", "rootup");
    /* chain1 -> chain2 ... chain41 -> f: 41 links, chain2 is the longest that resolves. */
    for (int i = 1; i <= 41; i++) {
        char name[32], target[32];
        snprintf(name, sizeof(name), "chain%d", i);
        /* For i = 40 the target is "chain41"; for i = 41 the format is just "f" and the extra
           argument is ignored. Linux follows at most 40 links in one lookup, so chain1, which
           needs 41, fails with ELOOP. */
        snprintf(target, sizeof(target), i == 41 ? "f" : "chain%d", i + 1);
        symlink(target, name);
    }
    /* 255 bytes is the longest name a single component may have on Linux; the array has one more
       for the terminator. */
    char name255[256];
    memset(name255, 'n', 255);
    name255[255] = '\0';
    mkdir(name255, 0755);

    /* The kernel runs such a script as "SELF exit0 script ...", so main sees "exit0" first and
       returns 0. A successful run therefore prints "exit 0". */
    snprintf(text, sizeof(text), "#!%s exit0\n", self);
    write_file("script", text, strlen(text), 0755);
    write_file("script_missing", "#!/nonexistent/interpreter\n", 27, 0755);
    /* The next three scripts are themselves executable but name an interpreter that is not: a
       directory, a file in a directory that can't be searched, and a file without execute
       permission. The error has to come from the interpreter. */
    snprintf(text, sizeof(text), "#!%s/d\n", work);
    write_file("script_dir", text, strlen(text), 0755);
    snprintf(text, sizeof(text), "#!%s/closed/in/x\n", work);
    write_file("script_closed", text, strlen(text), 0755);
    snprintf(text, sizeof(text), "#!%s/f\n", work);
    write_file("script_noexec", text, strlen(text), 0755);
    write_file("script_empty", "#!\n", 3, 0755);
    write_file("empty", "", 0, 0755);
    /* The 16 bytes are 8 of header start, the 7 letters of "garbage" and the literal's own
       terminator. strlen would stop at the NUL inside, so the size is written out. */
    write_file("broken_elf", "\177ELF\002\001\001\0garbage", 16, 0755);
    write_file("not_elf", "plain text, no interpreter\n", 27, 0755);
    mknod("fifo", S_IFIFO | 0755, 0);
}

/* Relative to the working directory and used in this order. A trailing "/" or "/." demands a
   directory and makes a final link be followed, so "ld/" is d while "lf/" fails. "ld/.." is the
   parent of the link's target, not of the link. */
static const char *const PATHS[] = {
    "f",
    "f/",
    "f/.",
    "f/x",
    "d",
    "d/",
    "d/.",
    "d/..",
    "d//f",
    "d/./f/",
    "missing",
    "missing/",
    "missing/x",
    "closed",
    "closed/",
    "closed/in",
    "closed/in/x",
    "closed/x",
    "closed/.",
    "closed/..",
    "closed/../f",
    "ld",
    "ld/",
    "ld/.",
    "ld/..",
    "ld/../f",
    "ld/f",
    "lf",
    "lf/",
    "lf/.",
    "dangling",
    "dangling/",
    "dangling/x",
    "loop",
    "loop/",
    "loop/x",
    "chain1",
    "chain2",
    "chain1/x",
    "up",
    "up/f",
    "rootup",
    "owner_x/x",
    "other_x/x",
    "group_x/x",
    ".",
    "..",
    "./f",
    "fifo",
    "fifo/",
    "script/",
    /* names of 255 and 256 bytes; a trailing slash after one */
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
    "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn/x",
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm",
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm/x",
    "missing/mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
    "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm",
};

/* Gives readlinkat a valid pointer, so that a failure comes from the size or the kind of file and
   not from the address. The callers pass a size of 0 or 1 and never look at the byte. */
static char *buffer_of_one(void)
{
    static char one[1];
    return one;
}

/* Calls that only look: each on every path of the table. */
static void lookups(void)
{
    for (size_t i = 0; i < sizeof(PATHS) / sizeof(PATHS[0]); i++) {
        const char *path = PATHS[i];
        char label[64], buffer[PATH_MAX];
        struct stat st;
        struct statx stx;
        /* The path part takes at most 1 + 24 + 3 + 1 = 29 of the 64 bytes, which leaves 35 for the
           name of the call. Long paths with the same first 24 bytes get the same label; only their
           order in the output tells them apart. */
        int n = snprintf(label, sizeof(label), "[%.24s%s]", path, strlen(path) > 24 ? "..." : "");
        /* Points at the end of the path part, so each lookup rewrites only what follows it. */
        char *call = label + n;
        size_t room = sizeof(label) - (size_t)n;

/* The expression is pasted into the call of check, so it runs after snprintf has finished. If it
   ran earlier, snprintf could overwrite the errno that check reports. */
#define LOOK(name, expression)                                                                     \
    do {                                                                                           \
        snprintf(call, room, " %s", name);                                                         \
        check(label, expression);                                                                  \
    } while (0)
#define LOOK_FD(name, expression)                                                                  \
    do {                                                                                           \
        snprintf(call, room, " %s", name);                                                         \
        check_fd(label, expression);                                                               \
    } while (0)

        /* With flags 0 a final link is followed, with AT_SYMLINK_NOFOLLOW it is not: for
           "dangling" the first call fails with ENOENT and the second succeeds. */
        LOOK("stat", syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0));
        LOOK("lstat", syscall(SYS_newfstatat, AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW));
        LOOK("statx", syscall(SYS_statx, AT_FDCWD, path, 0, STATX_BASIC_STATS, &stx));
        LOOK("access", syscall(SYS_faccessat, AT_FDCWD, path, F_OK));
        LOOK("access_x", syscall(SYS_faccessat, AT_FDCWD, path, X_OK));
        /* Without O_NONBLOCK, opening "fifo" for reading would wait for a writer that never comes. */
        LOOK_FD("open", syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NONBLOCK));
        LOOK_FD("open_nofollow",
                syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        /* O_PATH with O_NOFOLLOW opens the link itself, so "loop" and "dangling" succeed here,
           whereas the open above refuses a final link with ELOOP. */
        LOOK_FD("open_path", syscall(SYS_openat, AT_FDCWD, path, O_PATH | O_NOFOLLOW));
        LOOK_FD("open_dir", syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY));
        LOOK("readlink", syscall(SYS_readlinkat, AT_FDCWD, path, buffer, sizeof(buffer)));
        /* The attribute is never set here, so the call fails even where the path resolves. What
           counts is whether the error is about the path or about the attribute. */
        LOOK("getxattr", syscall(SYS_lgetxattr, path, "user.none", buffer, sizeof(buffer)));
        /* f and d/f are 5 bytes long already, so truncating them to 5 keeps their content for the
           later sections. */
        LOOK("truncate", syscall(SYS_truncate, path, (off_t)5));
        /* The buffer only serves as room for the result structure; its content is not read. */
        LOOK("statfs", syscall(SYS_statfs, path, buffer));
        /* NULL times mean the current time. The times change, on the link itself if the path ends
           in one, but no time is ever printed. */
        LOOK("utimensat", syscall(SYS_utimensat, AT_FDCWD, path, NULL, AT_SYMLINK_NOFOLLOW));
        /* An owner and a group of -1 mean "leave as it is", so the path is resolved without giving
           the file to anybody. */
        LOOK("chown_same", syscall(SYS_fchownat, AT_FDCWD, path, -1, -1, AT_SYMLINK_NOFOLLOW));
#undef LOOK
#undef LOOK_FD
    }
    /* These targets are fixed text from setup, so they can be printed whole. "f" and "ld/" are no
       links once resolved, the latter because its slash leads on to the directory, and give
       EINVAL. */
    const char *links[] = {"ld", "up", "rootup", "chain40", "f", "ld/", "missing"};
    for (size_t i = 0; i < sizeof(links) / sizeof(links[0]); i++) {
        char label[64], buffer[PATH_MAX];
        /* readlinkat doesn't terminate what it writes, hence the printing with an explicit length
           below. */
        long length = syscall(SYS_readlinkat, AT_FDCWD, links[i], buffer, sizeof(buffer));
        snprintf(label, sizeof(label), "readlink [%s]", links[i]);
        if (length < 0)
            printf("%s: %s\n", label, error_name(errno));
        else
            printf("%s: %.*s\n", label, (int)length, buffer);
        /* A target longer than the buffer is cut without an error. For "up", whose target is
           "ld/..", the result is length 1 and "l". */
        length = syscall(SYS_readlinkat, AT_FDCWD, links[i], buffer, 1);
        snprintf(label, sizeof(label), "readlink 1 [%s]", links[i]);
        if (length < 0)
            printf("%s: %s\n", label, error_name(errno));
        else
            printf("%s: %ld %.*s\n", label, length, (int)length, buffer);
    }
    /* A size of 0 is an error of its own (EINVAL), not an empty result. */
    check("readlink size 0", syscall(SYS_readlinkat, AT_FDCWD, "ld", buffer_of_one(), 0));
}

/* Calls that create, remove or rename names. */
static void changes(void)
{
    check("mkdir d", syscall(SYS_mkdirat, AT_FDCWD, "d", 0755));
    check("mkdir d/", syscall(SYS_mkdirat, AT_FDCWD, "d/", 0755));
    check("mkdir d/.", syscall(SYS_mkdirat, AT_FDCWD, "d/.", 0755));
    check("mkdir d/..", syscall(SYS_mkdirat, AT_FDCWD, "d/..", 0755));
    check("mkdir ld/", syscall(SYS_mkdirat, AT_FDCWD, "ld/", 0755));
    check("mkdir dangling", syscall(SYS_mkdirat, AT_FDCWD, "dangling", 0755));
    check("mkdir dangling/", syscall(SYS_mkdirat, AT_FDCWD, "dangling/", 0755));
    check("mkdir missing/x", syscall(SYS_mkdirat, AT_FDCWD, "missing/x", 0755));
    check("mkdir closed/x", syscall(SYS_mkdirat, AT_FDCWD, "closed/x", 0755));
    check("mkdir closed/in/x", syscall(SYS_mkdirat, AT_FDCWD, "closed/in/x", 0755));
    check("mkdir f/x", syscall(SYS_mkdirat, AT_FDCWD, "f/x", 0755));
    check("mkdir /", syscall(SYS_mkdirat, AT_FDCWD, "/", 0755));
    /* A directory may be created under a name with a trailing slash. It is removed by "rmdir new"
       below, and the later cases on "new/" need it gone. */
    check("mkdir new/", syscall(SYS_mkdirat, AT_FDCWD, "new/", 0755));
    /* Shows that neither mkdir on the dangling link created the directory it points to. */
    check("access nowhere", syscall(SYS_faccessat, AT_FDCWD, "nowhere", F_OK));

    check("rmdir ld/", syscall(SYS_unlinkat, AT_FDCWD, "ld/", AT_REMOVEDIR));
    check("rmdir ld", syscall(SYS_unlinkat, AT_FDCWD, "ld", AT_REMOVEDIR));
    check("rmdir d/.", syscall(SYS_unlinkat, AT_FDCWD, "d/.", AT_REMOVEDIR));
    check("rmdir d/..", syscall(SYS_unlinkat, AT_FDCWD, "d/..", AT_REMOVEDIR));
    check("rmdir .", syscall(SYS_unlinkat, AT_FDCWD, ".", AT_REMOVEDIR));
    check("rmdir /", syscall(SYS_unlinkat, AT_FDCWD, "/", AT_REMOVEDIR));
    /* d holds f and sub, so this fails with ENOTEMPTY; nearly everything that follows needs d. */
    check("rmdir d", syscall(SYS_unlinkat, AT_FDCWD, "d", AT_REMOVEDIR));
    check("rmdir f", syscall(SYS_unlinkat, AT_FDCWD, "f", AT_REMOVEDIR));
    check("rmdir closed/in", syscall(SYS_unlinkat, AT_FDCWD, "closed/in", AT_REMOVEDIR));
    check("rmdir new", syscall(SYS_unlinkat, AT_FDCWD, "new", AT_REMOVEDIR));
    check("access d", syscall(SYS_faccessat, AT_FDCWD, "d", F_OK));

    check("unlink ld/", syscall(SYS_unlinkat, AT_FDCWD, "ld/", 0));
    check("unlink lf/", syscall(SYS_unlinkat, AT_FDCWD, "lf/", 0));
    check("unlink dangling/", syscall(SYS_unlinkat, AT_FDCWD, "dangling/", 0));
    check("unlink missing/", syscall(SYS_unlinkat, AT_FDCWD, "missing/", 0));
    check("unlink d", syscall(SYS_unlinkat, AT_FDCWD, "d", 0));
    check("unlink d/..", syscall(SYS_unlinkat, AT_FDCWD, "d/..", 0));
    check("unlink /", syscall(SYS_unlinkat, AT_FDCWD, "/", 0));
    check("unlink closed/x", syscall(SYS_unlinkat, AT_FDCWD, "closed/x", 0));
    /* Shows that unlinking "lf/" did not remove the file behind the link. */
    check("access f", syscall(SYS_faccessat, AT_FDCWD, "f", F_OK));

    /* Renaming a name to itself succeeds and does nothing, for files and directories alike. */
    check("rename f f", syscall(SYS_renameat, AT_FDCWD, "f", AT_FDCWD, "f"));
    check("rename d d", syscall(SYS_renameat, AT_FDCWD, "d", AT_FDCWD, "d"));
    /* A directory can't be moved below itself (EINVAL). The next line is the reverse: the target
       is the parent of the source and so is not empty. */
    check("rename d d/sub/x", syscall(SYS_renameat, AT_FDCWD, "d", AT_FDCWD, "d/sub/x"));
    check("rename d/sub d", syscall(SYS_renameat, AT_FDCWD, "d/sub", AT_FDCWD, "d"));
    check("rename ld/ x", syscall(SYS_renameat, AT_FDCWD, "ld/", AT_FDCWD, "x"));
    check("rename d/.. x", syscall(SYS_renameat, AT_FDCWD, "d/..", AT_FDCWD, "x"));
    check("rename x d/.", syscall(SYS_renameat, AT_FDCWD, "f", AT_FDCWD, "d/."));
    check("rename / x", syscall(SYS_renameat, AT_FDCWD, "/", AT_FDCWD, "x"));
    check("rename f d", syscall(SYS_renameat, AT_FDCWD, "f", AT_FDCWD, "d"));
    check("rename d f", syscall(SYS_renameat, AT_FDCWD, "d", AT_FDCWD, "f"));
    check("rename f f/", syscall(SYS_renameat, AT_FDCWD, "f", AT_FDCWD, "f/"));
    check("rename missing x", syscall(SYS_renameat, AT_FDCWD, "missing", AT_FDCWD, "x"));
    check("rename f closed/x", syscall(SYS_renameat, AT_FDCWD, "f", AT_FDCWD, "closed/x"));
    /* rename moves the link itself, not f. The next line moves it back, as later cases use lf. */
    check("rename lf lf2", syscall(SYS_renameat, AT_FDCWD, "lf", AT_FDCWD, "lf2"));
    check("rename lf2 lf", syscall(SYS_renameat, AT_FDCWD, "lf2", AT_FDCWD, "lf"));
    /* The last argument holds the renameat2 flags: 1 refuses to replace an existing name, 2 swaps
       two names. lf exists, so the first gives EEXIST. */
    check("renameat2 noreplace", syscall(SYS_renameat2, AT_FDCWD, "f", AT_FDCWD, "lf", 1));
    /* Swaps the links themselves. The second exchange is needed because the rest of the program
       expects lf to lead to a file and ld to a directory. */
    check("renameat2 exchange", syscall(SYS_renameat2, AT_FDCWD, "lf", AT_FDCWD, "ld", 2));
    check("renameat2 exchange back", syscall(SYS_renameat2, AT_FDCWD, "lf", AT_FDCWD, "ld", 2));
    /* fchmodat follows links, so this reaches f. The mode is the one setup gave it, so nothing
       changes for later cases. */
    check("chmod lf", syscall(SYS_fchmodat, AT_FDCWD, "lf", 0644));
    check("chmod dangling", syscall(SYS_fchmodat, AT_FDCWD, "dangling", 0644));
    check("chmod closed/in", syscall(SYS_fchmodat, AT_FDCWD, "closed/in", 0755));
    check("chmod ld/", syscall(SYS_fchmodat, AT_FDCWD, "ld/", 0755));

    check("link f d", syscall(SYS_linkat, AT_FDCWD, "f", AT_FDCWD, "d", 0));
    check("link d d2", syscall(SYS_linkat, AT_FDCWD, "d", AT_FDCWD, "d2", 0));
    check("link lf/ x", syscall(SYS_linkat, AT_FDCWD, "lf/", AT_FDCWD, "x", 0));
    check("link f new/", syscall(SYS_linkat, AT_FDCWD, "f", AT_FDCWD, "new/", 0));
    /* With flags 0 linkat does not follow the source, so h becomes another name of the dangling
       link itself. It has to go before the next two cases, which use the same name. */
    check("link dangling h", syscall(SYS_linkat, AT_FDCWD, "dangling", AT_FDCWD, "h", 0));
    check("unlink h", syscall(SYS_unlinkat, AT_FDCWD, "h", 0));
    check("link follow dangling",
          syscall(SYS_linkat, AT_FDCWD, "dangling", AT_FDCWD, "h", AT_SYMLINK_FOLLOW));
    check("link follow lf", syscall(SYS_linkat, AT_FDCWD, "lf", AT_FDCWD, "h", AT_SYMLINK_FOLLOW));
    /* EINVAL here means that h is no link, so AT_SYMLINK_FOLLOW did link the file f and not lf. */
    check("readlink h, a file", syscall(SYS_readlinkat, AT_FDCWD, "h", buffer_of_one(), 1));
    check("unlink h", syscall(SYS_unlinkat, AT_FDCWD, "h", 0));
    check("link f .", syscall(SYS_linkat, AT_FDCWD, "f", AT_FDCWD, ".", 0));

    check("symlink d", syscall(SYS_symlinkat, "x", AT_FDCWD, "d"));
    check("symlink dangling", syscall(SYS_symlinkat, "x", AT_FDCWD, "dangling"));
    check("symlink s/", syscall(SYS_symlinkat, "x", AT_FDCWD, "s/"));
    check("symlink closed/s", syscall(SYS_symlinkat, "x", AT_FDCWD, "closed/s"));
    check("symlink empty target", syscall(SYS_symlinkat, "", AT_FDCWD, "s"));

    check("mknod dangling", syscall(SYS_mknodat, AT_FDCWD, "dangling", S_IFIFO | 0600, 0));
    check("mknod lf", syscall(SYS_mknodat, AT_FDCWD, "lf", S_IFIFO | 0600, 0));
    check("mknod fifo2", syscall(SYS_mknodat, AT_FDCWD, "fifo2", S_IFIFO | 0600, 0));
    check("unlink fifo2", syscall(SYS_unlinkat, AT_FDCWD, "fifo2", 0));
    /* Shows that mknod on the dangling link did not create a fifo at its target. */
    check("access nowhere", syscall(SYS_faccessat, AT_FDCWD, "nowhere", F_OK));

    /* O_EXCL refuses an existing name without following it, so even a dangling link gives EEXIST.
       Without O_EXCL, further down, the same link gets its target created. */
    check_fd("creat_excl dangling",
             syscall(SYS_openat, AT_FDCWD, "dangling", O_WRONLY | O_CREAT | O_EXCL, 0644));
    check_fd("creat_excl lf",
             syscall(SYS_openat, AT_FDCWD, "lf", O_WRONLY | O_CREAT | O_EXCL, 0644));
    check_fd("creat_excl ld/",
             syscall(SYS_openat, AT_FDCWD, "ld/", O_WRONLY | O_CREAT | O_EXCL, 0644));
    check_fd("creat d/", syscall(SYS_openat, AT_FDCWD, "d/", O_WRONLY | O_CREAT, 0644));
    check_fd("creat new/", syscall(SYS_openat, AT_FDCWD, "new/", O_WRONLY | O_CREAT, 0644));
    check_fd("creat nofollow lf",
             syscall(SYS_openat, AT_FDCWD, "lf", O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
    /* The one open here that creates a file through a link: "nowhere" comes into being, the next
       line confirms it, and the unlink after that makes the link dangle again. */
    check_fd("creat dangling", syscall(SYS_openat, AT_FDCWD, "dangling", O_WRONLY | O_CREAT, 0644));
    check("access nowhere", syscall(SYS_faccessat, AT_FDCWD, "nowhere", F_OK));
    check("unlink nowhere", syscall(SYS_unlinkat, AT_FDCWD, "nowhere", 0));
    check_fd("creat closed/x", syscall(SYS_openat, AT_FDCWD, "closed/x", O_WRONLY | O_CREAT, 0644));
    /* A temporary file has no name and vanishes when check_fd closes it, so these cases leave
       nothing behind. O_TMPFILE includes O_DIRECTORY, which is why f gives ENOTDIR. */
    check_fd("tmpfile d", syscall(SYS_openat, AT_FDCWD, "d", O_TMPFILE | O_RDWR, 0600));
    check_fd("tmpfile ld", syscall(SYS_openat, AT_FDCWD, "ld", O_TMPFILE | O_RDWR, 0600));
    check_fd("tmpfile f", syscall(SYS_openat, AT_FDCWD, "f", O_TMPFILE | O_RDWR, 0600));
    check_fd("tmpfile missing", syscall(SYS_openat, AT_FDCWD, "missing", O_TMPFILE | O_RDWR, 0600));
    check_fd("tmpfile closed", syscall(SYS_openat, AT_FDCWD, "closed", O_TMPFILE | O_RDWR, 0600));
    /* openat2 rejects a mode other than 0 unless a file may be created, so mode stays 0 here and
       is set only for the O_CREAT case below. */
    struct open_how how = {.flags = O_RDONLY, .resolve = 0};
    check_fd("openat2 lf", syscall(SYS_openat2, AT_FDCWD, "lf", &how, sizeof(how)));
    how.flags = O_RDONLY | O_NOFOLLOW;
    check_fd("openat2 nofollow lf", syscall(SYS_openat2, AT_FDCWD, "lf", &how, sizeof(how)));
    how.flags = O_WRONLY | O_CREAT | O_EXCL;
    how.mode = 0600;
    check_fd("openat2 excl dangling",
             syscall(SYS_openat2, AT_FDCWD, "dangling", &how, sizeof(how)));
}

/* The result of an execve in a child: its errno, or its exit status. */
static void run(const char *label, const char *path, char *const argv[], int dir_fd, int flags,
                const char *search_path)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        return;
    /* The program run by the child may write to the same output, so the lines printed so far have
       to be out first. */
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        char *const envp[] = {NULL};
        /* The new PATH is set only in the child, so the parent's environment stays unchanged.
           execvp passes the environment on, while the other two calls pass an empty one. */
        if (search_path != NULL) {
            setenv("PATH", search_path, 1);
            execvp(path, argv);
        } else if (strstr(label, "execveat") != NULL) {
            syscall(SYS_execveat, dir_fd, path, argv, envp, flags);
        } else {
            syscall(SYS_execve, path, argv, envp);
        }
        /* Reached only if the exec failed. errno is saved first, since write may change it. */
        int error = errno;
        if (write(report[1], &error, sizeof(error)) < 0)
            _exit(126);
        /* _exit, not exit, so that the child doesn't flush stdio buffers copied from the parent. */
        _exit(127);
    }
    /* Must come before the read: while the parent holds a write end itself, the read would never
       see the end of the pipe after a successful exec. */
    close(report[1]);
    int error = 0, status = 0;
    ssize_t got = read(report[0], &error, sizeof(error));
    close(report[0]);
    waitpid(pid, &status, 0);
    /* A reported errno goes first, as the child's exit status of 127 would say nothing about the
       cause. */
    if (got == sizeof(error))
        printf("%s: %s\n", label, error_name(error));
    else if (WIFEXITED(status))
        printf("%s: exit %d\n", label, WEXITSTATUS(status));
    else
        printf("%s: signal\n", label);
}

static void executions(void)
{
    /* Each program that does start is this one with "exit0", so it ends at once. For a script the
       word comes from its "#!" line, ahead of these arguments, which is why the case with an empty
       argv still works. */
    char *argv[] = {(char *)self, "exit0", NULL};
    char *none[] = {NULL};
    const char *programs[] = {"",
                              "d",
                              "d/",
                              "f",
                              "missing",
                              "closed/in/x",
                              "lf/",
                              "script",
                              "script/",
                              "./script",
                              "ld/../script",
                              "script_missing",
                              "script_dir",
                              "script_closed",
                              "script_noexec",
                              "script_empty",
                              "empty",
                              "broken_elf",
                              "fifo",
                              "chain1",
                              "chain2"};
    for (size_t i = 0; i < sizeof(programs) / sizeof(programs[0]); i++) {
        char label[64];
        snprintf(label, sizeof(label), "execve [%s]", programs[i]);
        run(label, programs[i], argv, AT_FDCWD, 0, NULL);
    }
    run("execve self", self, argv, AT_FDCWD, 0, NULL);
    run("execve script, no argv", "script", none, AT_FDCWD, 0, NULL);
    /* execvp goes on after a directory it may not search and returns EACCES at the end if no later
       one has the program. With the first entry gone, the next case gives ENOENT. */
    run("execvp closed first", "prog", argv, AT_FDCWD, 0, "closed/in:d:missing");
    run("execvp missing", "prog", argv, AT_FDCWD, 0, "d:missing");

    int dir = open("d", O_RDONLY | O_DIRECTORY);
    int file = open("f", O_RDONLY);
    int closed = CLOSED_FD;
    /* Opened without O_CLOEXEC on purpose of the case below: an interpreter gets a script run by
       descriptor as /dev/fd/N, so the kernel refuses with ENOENT if that descriptor would be
       closed by the exec. */
    int script = open("script", O_RDONLY);
    run("execveat dir empty", "", argv, dir, AT_EMPTY_PATH, NULL);
    run("execveat cwd empty", "", argv, AT_FDCWD, 0, NULL);
    /* A relative path from a descriptor that is no directory gives ENOTDIR, and from one that
       isn't open, as in the next case, EBADF. */
    run("execveat file x", "x", argv, file, 0, NULL);
    run("execveat closed x", "x", argv, closed, 0, NULL);
    run("execveat dir ../script", "../script", argv, dir, 0, NULL);
    run("execveat script empty", "", argv, script, AT_EMPTY_PATH, NULL);
    run("execveat nofollow lf", "lf", argv, AT_FDCWD, AT_SYMLINK_NOFOLLOW, NULL);
    /* 0x2 is no flag that execveat accepts, so it fails with EINVAL although the script itself
       could be run. */
    run("execveat bad flag", "script", argv, AT_FDCWD, 0x2, NULL);
    close(dir);
    close(file);
    close(script);
}

/* `path` without the work directory in front. */
static const char *below_work(const char *path, const char *dir)
{
    size_t length = strlen(dir);
    return strncmp(path, dir, length) == 0 && path[length] == '/' ? path + length : path;
}

/* "SELF names": the program's name in its auxiliary vector and its own link. */
static int show_names(void)
{
    char dir[PATH_MAX], exe[PATH_MAX];
    if (getcwd(dir, sizeof(dir)) == NULL)
        return 1;
    const char *execfn = (const char *)getauxval(AT_EXECFN);
    /* readlinkat writes no terminator, so one byte is held back for it. */
    long length = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof(exe) - 1);
    if (length >= 0)
        exe[length] = '\0';
    printf("  execfn: %s\n", execfn != NULL ? below_work(execfn, dir) : "none");
    printf("  exe: %s\n", length < 0 ? error_name(errno) : below_work(exe, dir));
    return 0;
}

/* The names a program is given by the way it is run, directly and as a script's interpreter. */
static void program_names(void)
{
    char *argv[] = {(char *)self, "names", NULL};
    char text[PATH_MAX + 64], path[64];
    symlink(self, "lself");
    snprintf(text, sizeof(text), "#!%s names\n", self);
    write_file("names_script", text, strlen(text), 0755);
    symlink("names_script", "lnames_script");

    run("names: execve self", self, argv, AT_FDCWD, 0, NULL);
    run("names: execve relative", "bin/path_errors", argv, AT_FDCWD, 0, NULL);
    run("names: execve link", "lself", argv, AT_FDCWD, 0, NULL);
    /* Resolved in the forked child, which is still this program, so it leads to the same
       executable. */
    run("names: execve /proc/self/exe", "/proc/self/exe", argv, AT_FDCWD, 0, NULL);
    int program = open(self, O_RDONLY);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", program);
    run("names: execve /proc/self/fd/N", path, argv, AT_FDCWD, 0, NULL);
    run("names: execveat fd", "", argv, program, AT_EMPTY_PATH, NULL);
    int program_path = open(self, O_PATH);
    run("names: execveat O_PATH fd", "", argv, program_path, AT_EMPTY_PATH, NULL);
    /* O_PATH with O_NOFOLLOW yields a descriptor of the link itself, not of the program it points
       to. */
    int link = open("lself", O_PATH | O_NOFOLLOW);
    run("names: execveat link fd", "", argv, link, AT_EMPTY_PATH, NULL);

    run("names: execve script", "names_script", argv, AT_FDCWD, 0, NULL);
    run("names: execve script link", "lnames_script", argv, AT_FDCWD, 0, NULL);
    int dir = open(".", O_RDONLY | O_DIRECTORY);
    run("names: execveat dir script", "names_script", argv, dir, 0, NULL);
    /* Left open across the exec, as the script's interpreter is given a path made from this
       descriptor. */
    int script = open("names_script", O_RDONLY);
    run("names: execveat script fd", "", argv, script, AT_EMPTY_PATH, NULL);

    close(program);
    close(program_path);
    close(link);
    close(dir);
    close(script);
    unlink("lself");
    unlink("names_script");
    unlink("lnames_script");
}

/* A handle of `path` (flags of name_to_handle_at), printed as "ok" or the error, and kept in
 * `handle`. */
static long get_handle(const char *path, int flags, struct file_handle *handle)
{
    int mount_id;
    handle->handle_bytes = MAX_HANDLE_SZ;
    return syscall(SYS_name_to_handle_at, AT_FDCWD, path, handle, &mount_id, flags);
}

/* The lengths are compared first, so that memcmp stays within both handles. Mount IDs are left
   out, which is enough here as the files compared lie in one directory. */
static int same_handles(const struct file_handle *a, const struct file_handle *b)
{
    return a->handle_bytes == b->handle_bytes && a->handle_type == b->handle_type &&
           memcmp(a->f_handle, b->f_handle, a->handle_bytes) == 0;
}

/* The links of /proc/self/fd and a handle's link, through the descriptor's own link. */
static void magic_links(void)
{
    char path[64], buffer[PATH_MAX];
    struct stat st;
    int pipe_fds[2];
    if (pipe(pipe_fds) < 0)
        return;
    /* The link's text for a pipe is no usable path; only the kernel's own handling of the link
       reaches the object. So the plain path works, while the two longer ones treat a pipe as a
       directory and give ENOTDIR. */
    snprintf(path, sizeof(path), "/proc/self/fd/%d", pipe_fds[0]);
    check("stat fd of a pipe", syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0));
    strcat(path, "/");
    check("stat fd of a pipe/", syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0));
    strcat(path, "x");
    check("stat fd of a pipe/x", syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0));
    close(pipe_fds[0]);
    close(pipe_fds[1]);

    /* Kept to get back after the chdir below; fchdir accepts an O_PATH descriptor. */
    int home = open(".", O_PATH | O_DIRECTORY);
    int dir = open("d", O_RDONLY | O_DIRECTORY);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", dir);
    check("chdir fd of d", syscall(SYS_chdir, path));
    long length = syscall(SYS_getcwd, buffer, sizeof(buffer));
    /* Prints "/d": the directory's real path, not the /proc path used to enter it. */
    printf("  getcwd: %s\n", length < 0 ? error_name(errno) : below_work(buffer, work));
    check("  stat f", syscall(SYS_newfstatat, AT_FDCWD, "f", &st, 0));
    fchdir(home);
    snprintf(path, sizeof(path), "/proc/self/fd/%d/f", dir);
    check("stat fd of d/f", syscall(SYS_newfstatat, AT_FDCWD, path, &st, 0));
    close(dir);
    close(home);

    /* struct file_handle ends in an array without a size, so the room for the bytes of the handle
       has to be added by hand. */
    char space[3][sizeof(struct file_handle) + MAX_HANDLE_SZ];
    struct file_handle *link = (struct file_handle *)space[0];
    struct file_handle *followed = (struct file_handle *)space[1];
    struct file_handle *target = (struct file_handle *)space[2];
    check("handle lf", get_handle("lf", 0, link));
    check("handle lf, followed", get_handle("lf", AT_SYMLINK_FOLLOW, followed));
    check("handle f", get_handle("f", 0, target));
    /* If all three calls succeed this prints 0 and 1: name_to_handle_at leaves a final link alone
       unless told to follow it. */
    printf("  lf is f: %d, followed is f: %d\n", same_handles(link, target),
           same_handles(followed, target));
    /* Through a link the tracer resolves itself, so that the path changes on the way. */
    check("handle cwd/lf", get_handle("/proc/self/cwd/lf", 0, link));
    printf("  lf is f: %d\n", same_handles(link, target));
}

/* openat2 with `resolve` from `dir_fd`: "ok" and the first line read, or the error. */
static void open_resolved(const char *label, int dir_fd, const char *path, __u64 flags,
                          __u64 resolve)
{
    struct open_how how = {.flags = flags, .resolve = resolve};
    long fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof(how));
    if (fd < 0) {
        printf("%s: %s\n", label, error_name(errno));
        return;
    }
    /* The content tells which file was opened: "file" is f in the working directory, "in d" is
       d/f. That matters for the cases where the root of the lookup moves. */
    char line[32] = {0};
    long size = read((int)fd, line, sizeof(line) - 1);
    /* Cuts at the first newline, or leaves an empty line if nothing could be read, as with an
       O_PATH descriptor. */
    line[size > 0 ? strcspn(line, "\n") : 0] = '\0';
    printf("%s: ok %s\n", label, line);
    close((int)fd);
}

/* A structure of `size` bytes, its tail beyond the first version `tail`. */
static void open_with_size(const char *label, size_t size, unsigned char tail, __u64 resolve)
{
    static unsigned char bytes[2 * 65536];
    memset(bytes, 0, sizeof(bytes));
    struct open_how how = {.flags = O_RDONLY, .resolve = resolve};
    memcpy(bytes, &how, sizeof(how));
    if (size > sizeof(how))
        memset(bytes + sizeof(how), tail, size - sizeof(how));
    check_fd(label, syscall(SYS_openat2, AT_FDCWD, "f", bytes, size));
}

static void resolve_restrictions(void)
{
    /* Two links that lead out of d, one by ".." and one by an absolute path, for the cases that
       confine the lookup to d. */
    symlink("../f", "d/up_f");
    symlink("/f", "d/abs_f");
    int dir = open("d", O_PATH | O_DIRECTORY);
    /* A lookup "beneath" fails with EXDEV as soon as it leaves dir_fd, so d/up_f works from the
       working directory but up_f from d doesn't. With "in_root", dir_fd acts as "/" and ".." stops
       there, so /f, ../../f, abs_f and up_f all open d/f. An unknown resolve bit is refused before
       the path is looked up, even for a name that doesn't exist. */
    const struct {
        const char *label;
        int dir_fd;
        const char *path;
        __u64 flags;
        __u64 resolve;
    } cases[] = {
        {"openat2 no_magiclinks /proc/self/exe", AT_FDCWD, "/proc/self/exe", O_RDONLY,
         RESOLVE_NO_MAGICLINKS},
        {"openat2 no_magiclinks /proc/self/cwd/f", AT_FDCWD, "/proc/self/cwd/f", O_RDONLY,
         RESOLVE_NO_MAGICLINKS},
        {"openat2 no_magiclinks lf", AT_FDCWD, "lf", O_RDONLY, RESOLVE_NO_MAGICLINKS},
        {"openat2 beneath d/../f", AT_FDCWD, "d/../f", O_RDONLY, RESOLVE_BENEATH},
        {"openat2 beneath d/up_f", AT_FDCWD, "d/up_f", O_RDONLY, RESOLVE_BENEATH},
        {"openat2 beneath ../f", AT_FDCWD, "../f", O_RDONLY, RESOLVE_BENEATH},
        {"openat2 beneath /f", AT_FDCWD, "/f", O_RDONLY, RESOLVE_BENEATH},
        {"openat2 beneath rootup", AT_FDCWD, "rootup", O_RDONLY, RESOLVE_BENEATH},
        {"openat2 beneath d, up_f", dir, "up_f", O_RDONLY, RESOLVE_BENEATH},
        {"openat2 no_symlinks lf", AT_FDCWD, "lf", O_RDONLY, RESOLVE_NO_SYMLINKS},
        {"openat2 no_symlinks ld/f", AT_FDCWD, "ld/f", O_RDONLY, RESOLVE_NO_SYMLINKS},
        {"openat2 no_symlinks f", AT_FDCWD, "f", O_RDONLY, RESOLVE_NO_SYMLINKS},
        {"openat2 no_symlinks lf, O_PATH", AT_FDCWD, "lf", O_PATH | O_NOFOLLOW,
         RESOLVE_NO_SYMLINKS},
        {"openat2 in_root d, /f", dir, "/f", O_RDONLY, RESOLVE_IN_ROOT},
        {"openat2 in_root d, ../../f", dir, "../../f", O_RDONLY, RESOLVE_IN_ROOT},
        {"openat2 in_root d, abs_f", dir, "abs_f", O_RDONLY, RESOLVE_IN_ROOT},
        {"openat2 in_root d, up_f", dir, "up_f", O_RDONLY, RESOLVE_IN_ROOT},
        {"openat2 no_xdev f", AT_FDCWD, "f", O_RDONLY, RESOLVE_NO_XDEV},
        {"openat2 no_xdev /proc/self/status", AT_FDCWD, "/proc/self/status", O_RDONLY,
         RESOLVE_NO_XDEV},
        {"openat2 unknown resolve", AT_FDCWD, "f", O_RDONLY, 0x400},
        {"openat2 beneath and in_root", AT_FDCWD, "f", O_RDONLY, RESOLVE_BENEATH | RESOLVE_IN_ROOT},
        {"openat2 unknown resolve, missing", AT_FDCWD, "missing", O_RDONLY, 0x400},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        open_resolved(cases[i].label, cases[i].dir_fd, cases[i].path, cases[i].flags,
                      cases[i].resolve);
    open_with_size("openat2 size 8", 8, 0, 0);
    open_with_size("openat2 size 32", 32, 0, 0);
    open_with_size("openat2 size 32, tail", 32, 1, 0);
    /* Two errors at once, a nonzero tail and an unknown resolve bit, to show which is reported
       first. */
    open_with_size("openat2 size 32, tail, unknown resolve", 32, 1, 0x400);
    /* One more than 64 KiB, so larger than a page even where pages are that big; the kernel
       refuses structures above the page size with E2BIG. */
    open_with_size("openat2 size 65537", 65537, 0, 0);
    struct open_how how = {.flags = O_RDONLY};
    check_fd("openat2 unmapped", syscall(SYS_openat2, AT_FDCWD, "f", (void *)16, sizeof(how)));
    how.mode = 0600;
    check_fd("openat2 mode without O_CREAT",
             syscall(SYS_openat2, AT_FDCWD, "f", &how, sizeof(how)));
    close(dir);
    unlink("d/up_f");
    unlink("d/abs_f");
}

/* What /proc/self/cwd says, below the work directory. */
static void show_cwd_link(const char *label)
{
    char target[PATH_MAX];
    long length = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/cwd", target, sizeof(target) - 1);
    if (length < 0) {
        printf("%s: /proc/self/cwd: %s\n", label, error_name(errno));
        return;
    }
    target[length] = '\0';
    size_t prefix = strncmp(target, work, strlen(work)) == 0 ? strlen(work) : 0;
    printf("%s: /proc/self/cwd: %s\n", label, target + prefix);
}

/* `host` only switches the cases on /root and /usr on or off. The function moves about a lot and
   returns through `home`, a descriptor, since a relative path would no longer lead back. */
static void working_directory(const char *host)
{
    int home = open(".", O_PATH | O_DIRECTORY);
    int file = open("f", O_RDONLY);
    int closed = CLOSED_FD;
    char buffer[PATH_MAX];
    const char *targets[] = {"f",       "missing",  "closed",  "closed/in", "lf/",
                             "owner_x", "other_x",  "group_x", "",          "ld",
                             "ld/",     "d/sub/..", "chain1",  "chain2"};
    for (size_t i = 0; i < sizeof(targets) / sizeof(targets[0]); i++) {
        char label[64];
        snprintf(label, sizeof(label), "chdir [%s]", targets[i]);
        long result = syscall(SYS_chdir, targets[i]);
        check(label, result);
        if (result == 0) {
            long length = syscall(SYS_getcwd, buffer, sizeof(buffer));
            /* The targets that can be entered lie below the working directory, so skipping its
               length leaves the rest: after "ld" this prints "/d", as getcwd gives the real
               directory and not the link. */
            printf("  getcwd: %s\n", length < 0 ? error_name(errno) : buffer + strlen(work));
            /* Tells whether relative lookups really moved: f is found after "ld" and "d/sub/..",
               but not after "owner_x". */
            check("  stat f", syscall(SYS_newfstatat, AT_FDCWD, "f", &(struct stat){0}, 0));
        }
        fchdir(home);
    }
    check("chdir /", syscall(SYS_chdir, "/"));
    fchdir(home);
    /* Directories of other owners: searchable through their other bits, or not at all. */
    if (host != NULL) {
        check("chdir /root", syscall(SYS_chdir, "/root"));
        check("chdir /usr", syscall(SYS_chdir, "/usr"));
        fchdir(home);
    }
    check("chdir null", syscall(SYS_chdir, NULL));
    check("fchdir closed", syscall(SYS_fchdir, closed));
    check("fchdir file", syscall(SYS_fchdir, file));
    int dir = open("d", O_PATH | O_DIRECTORY);
    check("fchdir d", syscall(SYS_fchdir, dir));
    printf("  getcwd: %s\n", syscall(SYS_getcwd, buffer, sizeof(buffer)) < 0
                                 ? error_name(errno)
                                 : buffer + strlen(work));
    check("getcwd 0", syscall(SYS_getcwd, buffer, 0));
    /* The directory is now `work` plus "/d", which takes strlen(work) + 2 characters and a
       terminator. For "/w" that is 5 bytes: 4 give ERANGE here and 5 are enough in the next line. */
    check("getcwd short", syscall(SYS_getcwd, buffer, strlen(work) + 2));
    check("getcwd exact", syscall(SYS_getcwd, buffer, strlen(work) + 3));
    check("getcwd null", syscall(SYS_getcwd, NULL, sizeof(buffer)));
    fchdir(home);
    close(dir);

    /* An empty path with AT_EMPTY_PATH names the working directory itself, where the kernel
     * holds it. */
    struct stat here, empty;
    syscall(SYS_newfstatat, AT_FDCWD, ".", &here, 0);
    check("fstatat cwd empty", syscall(SYS_newfstatat, AT_FDCWD, "", &empty, AT_EMPTY_PATH));
    /* Device and inode together identify a file, so 1 means that the empty path did name the
       working directory. */
    printf("  same as .: %d\n", here.st_ino == empty.st_ino && here.st_dev == empty.st_dev);
    check("fstatat cwd empty, no flag", syscall(SYS_newfstatat, AT_FDCWD, "", &empty, 0));
    check("fstatat file empty", syscall(SYS_newfstatat, file, "", &empty, AT_EMPTY_PATH));
    check("fstatat closed empty", syscall(SYS_newfstatat, closed, "", &empty, AT_EMPTY_PATH));
    check("fstatat file x", syscall(SYS_newfstatat, file, "x", &empty, 0));
    check("fstatat closed x", syscall(SYS_newfstatat, closed, "x", &empty, 0));
    /* An absolute path ignores the descriptor, so this succeeds although `file` is no directory. */
    check("fstatat file abs", syscall(SYS_newfstatat, file, "/", &empty, 0));
    check("statx file empty, no flag",
          syscall(SYS_statx, file, "", 0, STATX_BASIC_STATS, &(struct statx){0}));
    check("statx null path",
          syscall(SYS_statx, AT_FDCWD, NULL, 0, STATX_BASIC_STATS, &(struct statx){0}));
    check("openat file empty", syscall(SYS_openat, file, "", O_RDONLY));
    close(file);

    /* Another process renames a parent of the working directory, then removes it. */
    mkdir("a", 0755);
    mkdir("a/c", 0755);
    write_file("a/c/g", "g\n", 2, 0644);
    /* Entered before the fork, so the child starts in a/c too and its "../../a" is the directory a
       in the tree. */
    chdir("a/c");
    pid_t pid = fork();
    if (pid == 0)
        _exit(rename("../../a", "../../b") < 0 ? 1 : 0);
    /* Waits, so that the rename is done before the checks. The working directory is held by the
       kernel and not by name: g is still found, and getcwd now gives "/b/c". */
    waitpid(pid, NULL, 0);
    check("renamed: stat g", syscall(SYS_newfstatat, AT_FDCWD, "g", &empty, 0));
    long length = syscall(SYS_getcwd, buffer, sizeof(buffer));
    printf("renamed: getcwd: %s\n", length < 0 ? error_name(errno) : buffer + strlen(work));
    check("renamed: stat ../c/g", syscall(SYS_newfstatat, AT_FDCWD, "../c/g", &empty, 0));
    show_cwd_link("renamed");
    /* The same with removal: g goes first since rmdir needs an empty directory. After this "." can
       still be looked up, but getcwd and creating names fail with ENOENT. */
    pid = fork();
    if (pid == 0)
        _exit(unlink("g") < 0 || rmdir("../c") < 0 ? 1 : 0);
    waitpid(pid, NULL, 0);
    check("removed: stat .", syscall(SYS_newfstatat, AT_FDCWD, ".", &empty, 0));
    check("removed: stat ..", syscall(SYS_newfstatat, AT_FDCWD, "..", &empty, 0));
    check("removed: stat g", syscall(SYS_newfstatat, AT_FDCWD, "g", &empty, 0));
    check("removed: getcwd", syscall(SYS_getcwd, buffer, sizeof(buffer)));
    show_cwd_link("removed");
    check_fd("removed: creat x", syscall(SYS_openat, AT_FDCWD, "x", O_WRONLY | O_CREAT, 0644));
    check("removed: mkdir x", syscall(SYS_mkdirat, AT_FDCWD, "x", 0755));
    /* A removed directory still knows its parent, so this leads to b, which still exists. */
    check("removed: chdir ..", syscall(SYS_chdir, ".."));
    length = syscall(SYS_getcwd, buffer, sizeof(buffer));
    printf("  getcwd: %s\n", length < 0 ? error_name(errno) : buffer + strlen(work));
    fchdir(home);
    close(home);
}

/* bind or connect a new Unix socket to `path`. */
static void socket_call(long number, const char *name, const char *path)
{
    char label[64];
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strcpy(address.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    snprintf(label, sizeof(label), "%s [%s]", name, path);
    check(label, syscall(number, fd, &address, sizeof(address)));
    close(fd);
}

static void sockets(void)
{
    /* "sock" comes twice: the name stays after its socket is closed, so the second bind gives
       EADDRINUSE. "ld/sock2" creates d/sock2 through the link. */
    const char *addresses[] = {"sock",   "sock",     "missing/sock", "closed/in/sock",
                               "f/sock", "ld/sock2", "dangling"};
    for (size_t i = 0; i < sizeof(addresses) / sizeof(addresses[0]); i++)
        socket_call(SYS_bind, "bind", addresses[i]);
    /* "sock" still exists here, but no socket listens behind it, so connecting gives ECONNREFUSED,
       unlike a missing name, which gives ENOENT. */
    const char *peers[] = {"sock", "f", "missing", "closed/in/x", "d", "lf", "dangling"};
    for (size_t i = 0; i < sizeof(peers) / sizeof(peers[0]); i++)
        socket_call(SYS_connect, "connect", peers[i]);
    /* An address that fills sun_path without a terminator. */
    struct sockaddr_un full = {.sun_family = AF_UNIX};
    /* Every byte is filled, so the end of the name follows only from the address size passed to
       bind. */
    memset(full.sun_path, 'u', sizeof(full.sun_path));
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    check("bind full sun_path", syscall(SYS_bind, fd, &full, sizeof(full)));
    close(fd);
    unlink("sock");
    unlink("d/sock2");
    unlink("nowhere");
}

static void long_paths(void)
{
    /* A relative path of about 4,090 bytes: "d/./././..." */
    static char path[8192];
    strcpy(path, "d");
    /* From 1 byte in steps of 2 the length reaches 4087, and "/f" makes it 4089. That is within
       the limit of 4096 bytes, terminator included. */
    while (strlen(path) < 4086)
        strcat(path, "/.");
    strcat(path, "/f");
    check("relative 4089", syscall(SYS_faccessat, AT_FDCWD, path, F_OK));
    /* Goes on from 4089 to 4101, past the limit, so the error is about the length and not about
       "f/." being no directory. */
    while (strlen(path) < 4100)
        strcat(path, "/.");
    check("relative 4101", syscall(SYS_faccessat, AT_FDCWD, path, F_OK));
    /* An absolute path just below the limit, through ".." above the root. */
    strcpy(path, "/../..");
    strcat(path, work);
    /* Stops at 4090 or 4091, depending on the length of `work`, and "/f" adds 2, so the path stays
       below the limit. The leading ".."s stay at the root. */
    while (strlen(path) < 4090)
        strcat(path, "/.");
    strcat(path, "/f");
    check("absolute ..", syscall(SYS_faccessat, AT_FDCWD, path, F_OK));
    check("/..", syscall(SYS_faccessat, AT_FDCWD, "/..", F_OK));
    /* An unterminated string against an unmapped page, and one longer than a path. */
    char *pages = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages != MAP_FAILED) {
        /* Leaves one page of 4096 bytes with a hole right behind it. Filled without a terminator
           it is exactly as long as the kernel reads for a path, so the result is ENAMETOOLONG;
           reading one byte more would give EFAULT. */
        munmap(pages + 4096, 4096);
        memset(pages, 'a', 4096);
        check("unterminated at unmapped", syscall(SYS_faccessat, AT_FDCWD, pages, F_OK));
        check("unterminated mkdir", syscall(SYS_mkdirat, AT_FDCWD, pages, 0755));
        /* Puts an "x" at offset 4090 and the terminator after it, which makes a string of 4091
           bytes. It passes as a path, but its single component is far longer than 255. */
        memcpy(pages + 4090, "x\0", 2);
        check("4091 bytes", syscall(SYS_faccessat, AT_FDCWD, pages, F_OK));
        munmap(pages, 4096);
    }
    memset(path, 'a', 8000);
    path[8000] = '\0';
    check("8000 bytes", syscall(SYS_faccessat, AT_FDCWD, path, F_OK));
    check("null", syscall(SYS_faccessat, AT_FDCWD, NULL, F_OK));
    check("unmapped", syscall(SYS_faccessat, AT_FDCWD, (char *)16, F_OK));
    check("empty", syscall(SYS_faccessat, AT_FDCWD, "", F_OK));
    /* The first path is good and the second can't be read, so nothing may be renamed; the next
       line confirms that f is still there. */
    check("rename unmapped", syscall(SYS_renameat, AT_FDCWD, "f", AT_FDCWD, (char *)16));
    check("access f", syscall(SYS_faccessat, AT_FDCWD, "f", F_OK));

    /* A tree deeper than a few components, entered step by step. */
    int home = open(".", O_PATH | O_DIRECTORY);
    char name[201];
    memset(name, 'k', 200);
    name[200] = '\0';
    int depth = 0;
    /* Each step uses a name of only 200 bytes, so no single call has a long path while the
       directory ends up 12 * 201 = 2412 bytes below the start. The loop stops at the first
       failure, and `depth` then shows how far it got. */
    for (; depth < 12; depth++)
        if (syscall(SYS_mkdirat, AT_FDCWD, name, 0755) < 0 || syscall(SYS_chdir, name) < 0)
            break;
    show("deep", depth);
    check("deep: stat ..", syscall(SYS_newfstatat, AT_FDCWD, "..", &(struct stat){0}, 0));
    fchdir(home);
    close(home);
}

int main(int argc, char **argv)
{
    /* These two modes come before everything else, because the program starts itself again from
       run: such a child must answer and leave without building the tree a second time. */
    if (argc >= 2 && strcmp(argv[1], "exit0") == 0)
        return 0;
    if (argc >= 2 && strcmp(argv[1], "names") == 0)
        return show_names();
    if (argc < 2 || argv[1][0] != '/') {
        fprintf(stderr, "usage: path_errors /SELF [host]\n");
        return 2;
    }
    /* With whole lines written at once, the output keeps its order among parent and children even
       when it goes to a file or a pipe. It has to be set before anything is printed. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    self = argv[1];
    if (getcwd(work, sizeof(work)) == NULL)
        return 1;
    /* The sections share one tree and run in a fixed order; each relies on the earlier ones having
       put back the names it uses. */
    setup();
    lookups();
    changes();
    executions();
    program_names();
    magic_links();
    resolve_restrictions();
    /* Any third argument turns the host cases on; its text is not compared. */
    working_directory(argc >= 3 ? argv[2] : NULL);
    sockets();
    long_paths();
    /* Opens the directory again, so that an ordinary user can delete the tree afterwards. */
    chmod("closed", 0755);
    return 0;
}
