/* hard_links CHECK DIR [ARG]: works on hard links in the directory DIR through the system calls
 * themselves and prints what it sees, so that a run under ovrin can be compared with a native
 * one. Inode numbers are shown as letters, in the order they first appear. Checks:
 *   sequence DIR      links made, written through, renamed over each other and removed
 *   list DIR SIZE     the names and types that a getdents64 loop with a SIZE-byte buffer reads
 *   sizes PATH        the size of PATH by lstat, fstatat without following, statx and stat */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "show.h"

static int dir_fd;

static ino_t inodes[64];
static int nb_inodes;

static char inode_letter(ino_t inode)
{
    for (int i = 0; i < nb_inodes; i++) {
        if (inodes[i] == inode)
            return (char)('A' + i);
    }
    if (nb_inodes == 64)
        return '?';
    inodes[nb_inodes++] = inode;
    return (char)('A' + nb_inodes - 1);
}

static char type_letter(unsigned type)
{
    switch (type) {
    case DT_REG:
        return 'f';
    case DT_DIR:
        return 'd';
    case DT_LNK:
        return 'l';
    }
    return '?';
}

static unsigned mode_type(mode_t mode)
{
    return IFTODT(mode);
}

/* What each call of the stat family says of `name`. */
static void describe(const char *name)
{
    struct stat status;
    long result = syscall(SYS_newfstatat, dir_fd, name, &status, AT_SYMLINK_NOFOLLOW);
    if (result < 0) {
        show(name, result);
        return;
    }
    printf("%s: nofollow %c links %lu inode %c size %lld", name,
           type_letter(mode_type(status.st_mode)), (unsigned long)status.st_nlink,
           inode_letter(status.st_ino), (long long)status.st_size);
    if (syscall(SYS_newfstatat, dir_fd, name, &status, 0) == 0)
        printf(" | stat links %lu inode %c", (unsigned long)status.st_nlink,
               inode_letter(status.st_ino));
    struct statx extended;
    if (syscall(SYS_statx, dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &extended) == 0)
        printf(" | statx %c links %u inode %c", type_letter(mode_type(extended.stx_mode)),
               extended.stx_nlink, inode_letter(extended.stx_ino));
    int fd = (int)syscall(SYS_openat, dir_fd, name, O_RDONLY);
    if (fd >= 0 && syscall(SYS_fstat, fd, &status) == 0)
        printf(" | fstat links %lu inode %c", (unsigned long)status.st_nlink,
               inode_letter(status.st_ino));
    if (fd >= 0)
        close(fd);
#ifdef SYS_lstat
    /* The legacy calls, where the processor has them (names are relative to DIR). */
    if (syscall(SYS_lstat, name, &status) == 0)
        printf(" | lstat %c links %lu inode %c", type_letter(mode_type(status.st_mode)),
               (unsigned long)status.st_nlink, inode_letter(status.st_ino));
    if (syscall(SYS_stat, name, &status) == 0)
        printf(" | legacy stat links %lu", (unsigned long)status.st_nlink);
#endif
    char target[256];
    errno = 0;
    result = syscall(SYS_readlinkat, dir_fd, name, target, sizeof(target));
    printf(" | readlink %s\n", result < 0 ? error_name(errno) : "a link");
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Every name of the directory with its type and inode, sorted, read with a `size`-byte buffer. */
static void list(const char *label, size_t size)
{
    int fd = (int)syscall(SYS_openat, dir_fd, ".", O_RDONLY | O_DIRECTORY);
    char *buffer = malloc(size);
    char *names[1024];
    int count = 0;
    long read = 0;
    int calls = 0;
    while ((read = syscall(SYS_getdents64, fd, buffer, size)) > 0) {
        calls++;
        for (long offset = 0; offset < read;) {
            struct dirent64 *entry = (struct dirent64 *)(buffer + offset);
            offset += entry->d_reclen;
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0 ||
                count == 1024)
                continue;
            char line[300];
            snprintf(line, sizeof(line), "%s%c%c", entry->d_name, type_letter(entry->d_type),
                     entry->d_type == DT_REG ? inode_letter(entry->d_ino) : '-');
            names[count++] = strdup(line);
        }
    }
    if (read < 0)
        show("getdents64", read);
    qsort(names, (size_t)count, sizeof(names[0]), compare_names);
    printf("%s:", label);
    for (int i = 0; i < count; i++)
        printf(" %s", names[i]);
    printf("\n");
    free(buffer);
    close(fd);
}

static void put(const char *name, const char *text, int flags)
{
    int fd = (int)syscall(SYS_openat, dir_fd, name, O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0 || write(fd, text, strlen(text)) < 0)
        show(name, -1);
    close(fd);
}

static void get(const char *label, const char *name)
{
    char text[256];
    int fd = (int)syscall(SYS_openat, dir_fd, name, O_RDONLY);
    long size = fd < 0 ? -1 : read(fd, text, sizeof(text) - 1);
    if (size < 0) {
        show(label, -1);
    } else {
        text[size] = '\0';
        for (char *c = text; *c != '\0'; c++)
            if (*c == '\n')
                *c = '|';
        printf("%s: %s\n", label, text);
    }
    if (fd >= 0)
        close(fd);
}

static void link_names(const char *from, const char *to)
{
    char label[64];
    snprintf(label, sizeof(label), "link %s %s", from, to);
#ifdef SYS_link
    /* Both calls, where the processor has the older one. */
    if (to[0] == 'c') {
        show(label, syscall(SYS_link, from, to));
        return;
    }
#endif
    show(label, syscall(SYS_linkat, dir_fd, from, dir_fd, to, 0));
}

static void rename_names(const char *from, const char *to, unsigned flags)
{
    char label[64];
    snprintf(label, sizeof(label), "rename %s %s %u", from, to, flags);
#ifdef SYS_rename
    if (flags == 0 && from[0] == 'x') {
        show(label, syscall(SYS_rename, from, to));
        return;
    }
#endif
    show(label, syscall(SYS_renameat2, dir_fd, from, dir_fd, to, flags));
}

static void remove_name(const char *name)
{
    char label[64];
    snprintf(label, sizeof(label), "unlink %s", name);
#ifdef SYS_unlink
    if (name[0] == 'b') {
        show(label, syscall(SYS_unlink, name));
        return;
    }
#endif
    show(label, syscall(SYS_unlinkat, dir_fd, name, 0));
}

static void sequence(void)
{
    put("a", "first\n", O_EXCL);
    link_names("a", "b");
    link_names("a", "c");
    describe("a");
    describe("b");
    describe("c");
    put("b", "through b\n", O_APPEND);
    get("c reads", "c");
    list("listing", 4096);

    remove_name("b");
    describe("a");
    put("x", "other\n", O_EXCL);
    rename_names("x", "c", 0);
    describe("a");
    describe("c");
    get("c now", "c");

    /* Two names of one file: a rename leaves both, and the flags make it fail or swap. */
    link_names("a", "d");
    rename_names("a", "d", 0);
    rename_names("a", "d", 1 /* RENAME_NOREPLACE */);
    rename_names("a", "d", 2 /* RENAME_EXCHANGE */);
    describe("a");
    describe("d");
    rename_names("d", "e", 0);
    rename_names("nothing", "e", 0);
    describe("e");
    get("e reads", "e");
    link_names("a", "e");
    link_names("nothing", "f");

    show("mkdir sub", syscall(SYS_mkdirat, dir_fd, "sub", 0755));
    link_names("sub", "sub2");
    show("rmdir a", syscall(SYS_unlinkat, dir_fd, "a", AT_REMOVEDIR));
    list("listing", 4096);

    remove_name("a");
    describe("e");
    get("e keeps", "e");
    remove_name("e");
    list("listing", 4096);

    /* Removals in the other orders. A new file may take the inode of one removed. */
    nb_inodes = 0;
    put("f", "f data\n", O_EXCL);
    link_names("f", "g");
    link_names("f", "h");
    remove_name("f");
    describe("g");
    remove_name("h");
    describe("g");
    get("g reads", "g");
    remove_name("g");
    nb_inodes = 0;
    put("f", "new f\n", O_EXCL);
    link_names("f", "h");
    remove_name("h");
    describe("f");
    remove_name("f");

    /* A directory whose file has a name elsewhere goes, the other name keeps the data. */
    nb_inodes = 0;
    show("mkdir d1", syscall(SYS_mkdirat, dir_fd, "d1", 0755));
    show("mkdir d2", syscall(SYS_mkdirat, dir_fd, "d2", 0755));
    put("d1/p", "p data\n", O_EXCL);
    show("link d1/p d2/q", syscall(SYS_linkat, dir_fd, "d1/p", dir_fd, "d2/q", 0));
    remove_name("d1/p");
    show("rmdir d1", syscall(SYS_unlinkat, dir_fd, "d1", AT_REMOVEDIR));
    describe("d2/q");
    get("d2/q reads", "d2/q");
    remove_name("d2/q");
    show("rmdir d2", syscall(SYS_unlinkat, dir_fd, "d2", AT_REMOVEDIR));
    show("rmdir sub", syscall(SYS_unlinkat, dir_fd, "sub", AT_REMOVEDIR));
    remove_name("c");
    nb_inodes = 0;
    list("listing", 4096);
}

static void sizes(const char *path)
{
    struct stat status;
    long result;
#ifdef SYS_lstat
    result = syscall(SYS_lstat, path, &status);
    printf("lstat: %lld\n", result < 0 ? (long long)-errno : (long long)status.st_size);
#endif
    result = syscall(SYS_newfstatat, AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW);
    printf("fstatat nofollow: %lld\n", result < 0 ? (long long)-errno : (long long)status.st_size);
    struct statx extended;
    result = syscall(SYS_statx, AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_SIZE, &extended);
    printf("statx nofollow: %lld\n", result < 0 ? (long long)-errno : (long long)extended.stx_size);
    result = syscall(SYS_newfstatat, AT_FDCWD, path, &status, 0);
    printf("stat: %lld\n", result < 0 ? (long long)-errno : (long long)status.st_size);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: hard_links CHECK DIR [ARG]\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    if (strcmp(argv[1], "sizes") == 0) {
        sizes(argv[2]);
        return 0;
    }
    dir_fd = open(argv[2], O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0 || fchdir(dir_fd) < 0) {
        show(argv[2], -1);
        return 1;
    }
    if (strcmp(argv[1], "sequence") == 0)
        sequence();
    else if (strcmp(argv[1], "list") == 0 && argc > 3)
        list("listing", (size_t)atoi(argv[3]));
    else
        return 2;
    return 0;
}
