/* owner_calls OP...: the calls of file ownership, modes and privileged operations, made with
 * the raw system calls (the C library may pick others), one line per OP:
 *   STATCALL:PATH     "STATCALL(PATH) = UID:GID MODE" (mode in octal) or an errno name, for
 *                     STATCALL stat, lstat, fstat (of the file opened with O_PATH), fstatat
 *                     (its descriptor with AT_EMPTY_PATH), statx, statx-empty (likewise)
 *   chown:PATH:U:G, lchown:PATH:U:G, fchownat:PATH:U:G, fchown:PATH:U:G (of the file
 *                     opened), fchownat-empty:PATH:U:G (its descriptor with AT_EMPTY_PATH)
 *   chmod:PATH:MODE   MODE in octal
 *   write:PATH        opens PATH for writing; create:PATH creates it; mkdir:PATH; unlink:PATH
 *   open-create:PATH  opens PATH with O_CREAT but not O_EXCL; creat:PATH with creat
 *   symlink:PATH      a symbolic link to "target"; bind:PATH a Unix socket bound to PATH
 *   held-write:PATH   opens PATH for writing and, before its next system call, has another
 *                     thread print "mode seen meanwhile: MODE" of PATH
 *   mknod:PATH:c      a character device (1, 3); mknod:PATH:b a block device (7, 0);
 *                     mknod:PATH:p a FIFO
 *   access:PATH:MODE  faccessat with MODE of the letters r, w, x (none: F_OK);
 *                     eaccess:PATH:MODE faccessat2 with AT_EACCESS
 *   types:DIR         "types:DIR = NAME:TYPE ..." of getdents64, sorted, without . and ..;
 *                     TYPE one of "-dlcbps?"
 *   STATCALL:PATH     also shows " rdev MAJOR,MINOR" for a device
 *   chroot:PATH
 *   audit             a netlink socket of the kernel's audit system
 *   sethostname:NAME
 * Other results are "OP = 0" or "OP = ERRNO-NAME". */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "print_result.h"

static void print_owner(const char *op, long result, unsigned uid, unsigned gid, unsigned mode,
                        unsigned major, unsigned minor)
{
    if (result < 0)
        print_result(op, result);
    else if (S_ISCHR(mode) || S_ISBLK(mode))
        printf("%s = %u:%u %o %c rdev %u,%u\n", op, uid, gid, mode & 07777,
               S_ISCHR(mode) ? 'c' : 'b', major, minor);
    else
        printf("%s = %u:%u %o\n", op, uid, gid, mode & 07777);
}

static int access_mode(const char *letters)
{
    int mode = 0;
    for (const char *c = letters; *c != '\0'; c++)
        mode |= *c == 'r' ? R_OK : *c == 'w' ? W_OK : *c == 'x' ? X_OK : 0;
    return mode;
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The entries of DIR with the type byte of the kernel's listing. */
static void list_types(const char *label, const char *path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        print_result(label, -1);
        return;
    }
    static char buffer[65536];
    static char names[512][300];
    static char *sorted[512];
    int count = 0;
    for (;;) {
        long size = syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
        if (size <= 0)
            break;
        for (long offset = 0; offset < size;) {
            struct {
                unsigned long long ino;
                long long off;
                unsigned short reclen;
                unsigned char type;
                char name[];
            } *entry = (void *)(buffer + offset);
            static const char letters[] = {
                [DT_REG] = '-', [DT_DIR] = 'd',  [DT_LNK] = 'l',  [DT_CHR] = 'c',
                [DT_BLK] = 'b', [DT_FIFO] = 'p', [DT_SOCK] = 's', [DT_UNKNOWN] = '?'};
            if (strcmp(entry->name, ".") != 0 && strcmp(entry->name, "..") != 0 && count < 512) {
                char letter = entry->type < sizeof(letters) && letters[entry->type] != 0
                                  ? letters[entry->type]
                                  : '?';
                snprintf(names[count], sizeof(names[count]), "%s:%c", entry->name, letter);
                sorted[count] = names[count];
                count++;
            }
            offset += entry->reclen;
        }
    }
    close(fd);
    qsort(sorted, count, sizeof(sorted[0]), compare_names);
    printf("%s =", label);
    for (int i = 0; i < count; i++)
        printf(" %s", sorted[i]);
    printf("\n");
}

/* Splits "NAME:PATH:REST" in place: returns PATH, sets *rest past the next ':' (or ""). */
static char *split(char *args, char **rest)
{
    char *colon = strchr(args, ':');
    *rest = colon != NULL ? colon + 1 : args + strlen(args);
    if (colon != NULL)
        *colon = '\0';
    return args;
}

static void stat_call(const char *name, const char *path, const char *label)
{
    struct stat st;
    struct statx stx;
    long result;
    if (strcmp(name, "stat") == 0 || strcmp(name, "lstat") == 0) {
        int flags = name[0] == 'l' ? AT_SYMLINK_NOFOLLOW : 0;
#ifdef SYS_stat
        result = syscall(flags ? SYS_lstat : SYS_stat, path, &st);
#else
        result = syscall(SYS_newfstatat, AT_FDCWD, path, &st, flags);
#endif
    } else if (strcmp(name, "fstat") == 0 || strcmp(name, "fstatat") == 0) {
        int fd = open(path, O_PATH);
        if (fd < 0) {
            print_result(label, -1);
            return;
        }
        if (name[5] == '\0')
            result = syscall(SYS_fstat, fd, &st);
        else
            result = syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH);
        close(fd);
    } else {
        int fd = AT_FDCWD;
        const char *at = path;
        int flags = AT_SYMLINK_NOFOLLOW;
        if (strcmp(name, "statx-empty") == 0) {
            fd = open(path, O_PATH);
            at = "";
            flags = AT_EMPTY_PATH;
        }
        result = syscall(SYS_statx, fd, at, flags, STATX_BASIC_STATS, &stx);
        print_owner(label, result, stx.stx_uid, stx.stx_gid, stx.stx_mode, stx.stx_rdev_major,
                    stx.stx_rdev_minor);
        return;
    }
    print_owner(label, result, st.st_uid, st.st_gid, st.st_mode, major(st.st_rdev),
                minor(st.st_rdev));
}

static atomic_int held_state;

static void *watch_mode(void *path)
{
    while (atomic_load(&held_state) != 1)
        ;
    struct stat st;
    if (stat(path, &st) == 0)
        printf("mode seen meanwhile: %o\n", st.st_mode & 07777);
    atomic_store(&held_state, 2);
    return NULL;
}

/* The other thread looks while this one makes no system call at all. */
static long held_write(const char *path)
{
    pthread_t watcher;
    atomic_store(&held_state, 0);
    if (pthread_create(&watcher, NULL, watch_mode, (void *)path) != 0)
        return -1;
    long result = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY);
    int error = errno;
    atomic_store(&held_state, 1);
    while (atomic_load(&held_state) != 2)
        ;
    pthread_join(watcher, NULL);
    if (result >= 0)
        close((int)result), result = 0;
    errno = error;
    return result;
}

static long chown_call(const char *name, const char *path, const char *ids)
{
    long uid = -1, gid = -1;
    sscanf(ids, "%ld:%ld", &uid, &gid);
    /* The processor's own chown and lchown where it has them. */
    if (strcmp(name, "chown") == 0)
#ifdef SYS_chown
        return syscall(SYS_chown, path, uid, gid);
#else
        return syscall(SYS_fchownat, AT_FDCWD, path, uid, gid, 0);
#endif
    if (strcmp(name, "lchown") == 0)
#ifdef SYS_lchown
        return syscall(SYS_lchown, path, uid, gid);
#else
        return syscall(SYS_fchownat, AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW);
#endif
    if (strcmp(name, "fchownat") == 0)
        return syscall(SYS_fchownat, AT_FDCWD, path, uid, gid, 0);
    int fd = open(path, strcmp(name, "fchown") == 0 ? O_RDONLY : O_PATH);
    if (fd < 0)
        return -1;
    long result = strcmp(name, "fchown") == 0
                      ? syscall(SYS_fchown, fd, uid, gid)
                      : syscall(SYS_fchownat, fd, "", uid, gid, AT_EMPTY_PATH);
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        char label[4200];
        snprintf(label, sizeof(label), "%s", argv[i]);
        char *rest;
        char *name = split(argv[i], &rest);
        char *more;
        char *path = split(rest, &more);
        long result;

        if (strncmp(name, "stat", 4) == 0 || strcmp(name, "lstat") == 0 ||
            strncmp(name, "fstat", 5) == 0) {
            stat_call(name, path, label);
            continue;
        }
        if (strstr(name, "chown") != NULL)
            result = chown_call(name, path, more);
        else if (strcmp(name, "chmod") == 0)
            result = syscall(SYS_fchmodat, AT_FDCWD, path, strtol(more, NULL, 8), 0);
        else if (strcmp(name, "write") == 0 || strcmp(name, "create") == 0) {
            int flags = O_WRONLY | (name[0] == 'c' ? O_CREAT | O_EXCL : 0);
            result = syscall(SYS_openat, AT_FDCWD, path, flags, 0644);
            if (result >= 0)
                close((int)result), result = 0;
        } else if (strcmp(name, "open-create") == 0 || strcmp(name, "creat") == 0) {
#ifdef SYS_creat
            if (name[1] == 'r')
                result = syscall(SYS_creat, path, 0644);
            else
#endif
                result = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT, 0644);
            if (result >= 0)
                close((int)result), result = 0;
        } else if (strcmp(name, "symlink") == 0)
            result = syscall(SYS_symlinkat, "target", AT_FDCWD, path);
        else if (strcmp(name, "bind") == 0) {
            struct sockaddr_un address = {.sun_family = AF_UNIX};
            snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            result = fd < 0 ? -1 : bind(fd, (struct sockaddr *)&address, sizeof(address));
            if (fd >= 0)
                close(fd);
        } else if (strcmp(name, "held-write") == 0)
            result = held_write(path);
        else if (strcmp(name, "mkdir") == 0)
            result = syscall(SYS_mkdirat, AT_FDCWD, path, 0755);
        else if (strcmp(name, "unlink") == 0)
            result = syscall(SYS_unlinkat, AT_FDCWD, path, 0);
        else if (strcmp(name, "mknod") == 0) {
            mode_t mode = more[0] == 'c'   ? S_IFCHR | 0666
                          : more[0] == 'b' ? S_IFBLK | 0640
                                           : S_IFIFO | 0644;
            dev_t dev = more[0] == 'c' ? makedev(1, 3) : more[0] == 'b' ? makedev(7, 0) : 0;
            result = syscall(SYS_mknodat, AT_FDCWD, path, mode, dev);
        } else if (strcmp(name, "access") == 0)
            result = syscall(SYS_faccessat, AT_FDCWD, path, access_mode(more));
        else if (strcmp(name, "eaccess") == 0)
            result = syscall(SYS_faccessat2, AT_FDCWD, path, access_mode(more), AT_EACCESS);
        else if (strcmp(name, "types") == 0) {
            list_types(label, path);
            continue;
        } else if (strcmp(name, "chroot") == 0)
            result = syscall(SYS_chroot, path);
        else if (strcmp(name, "audit") == 0) {
            result = syscall(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_AUDIT);
            if (result >= 0)
                close((int)result), result = 0;
        } else if (strcmp(name, "sethostname") == 0)
            result = syscall(SYS_sethostname, path, strlen(path));
        else {
            fprintf(stderr, "owner_calls: unknown operation %s\n", name);
            return 2;
        }
        print_result(label, result);
    }
    return 0;
}
