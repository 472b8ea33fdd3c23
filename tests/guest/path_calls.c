/* path_calls CHECK [ARG...]: issues the system calls of one check directly (C-library wrappers
 * may pick other calls) and prints one "label: result" line each, a result being a value or an
 * errno name. Checks: getcwd DIR, readlink LINK, badptr, chdir PATH..., rename_cwd DIR OLD NEW,
 * open_excl PATH, fd_self FILE, modern FILE EXE LINK, fchmodat2 FILE, dirfd DIR, socket PATH,
 * stack HIGH LOW, utime_enosys FILE, utime FILE (the same call on a kernel that has it). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SYS_fchmodat2
/* Runs one named check per process, mostly through raw system calls, and reports what came back as
   text to be compared. main picks the check by name and argument count; the check makes its calls
   in a fixed order, since later ones often build on the directory, file or socket left by earlier
   ones. Results pass through show or show_text, which read errno when the value is negative, so no
   other failing call may come between a call and its report. A failed call is output, not a failed
   run: exit status 1 is kept for a setup that didn't work and 2 for bad arguments. */
#define SYS_fchmodat2 452 /* the same on every processor */
#endif

static const char *error_name(int error)
{
    /* Shared by calls that meet an error outside the list, so the returned text holds only until
       the next such error; the callers print it at once. */
    static char number[16];
    switch (error) {
    case EFAULT:
        return "EFAULT";
    case ENAMETOOLONG:
        return "ENAMETOOLONG";
    case ENOENT:
        return "ENOENT";
    case ENOTDIR:
        return "ENOTDIR";
    case EACCES:
        return "EACCES";
    case EEXIST:
        return "EEXIST";
    case ERANGE:
        return "ERANGE";
    case EINVAL:
        return "EINVAL";
    case ENOSYS:
        return "ENOSYS";
    case ELOOP:
        return "ELOOP";
    case EPERM:
        return "EPERM";
    case EBADF:
        return "EBADF";
    }
    snprintf(number, sizeof(number), "errno %d", error);
    return number;
}

/* Prints the result of a call that returned `result` (-1 and errno on failure). */
static void show(const char *label, long result)
{
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: %ld\n", label, result);
}

/* Like show, with a text after the value. The text is left out on failure, so callers may pass a
   buffer that the call never filled. */
static void show_text(const char *label, long result, const char *text)
{
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: %ld %s\n", label, result, text);
}

static int check_getcwd(const char *dir)
{
    char buffer[4096];
    /* The raw call counts the terminator: for "/tmp" size is 5, "exact" prints 5, and the 4 bytes
       offered by "short" give ERANGE. This holds when dir is spelled as the kernel reports it,
       absolute and without symbolic links. */
    size_t size = strlen(dir) + 1;
    show("chdir", syscall(SYS_chdir, dir));
    memset(buffer, 0, sizeof(buffer));
    long result = syscall(SYS_getcwd, buffer, size);
    show_text("exact", result, buffer);
    show("short", syscall(SYS_getcwd, buffer, size - 1));
    show("zero", syscall(SYS_getcwd, buffer, 0));
    show("unmapped", syscall(SYS_getcwd, (char *)8, size));
    memset(buffer, 0, sizeof(buffer));
    /* readlinkat writes no terminator. Clearing the buffer and holding back its last byte supplies
       one, here and in the other checks that print a link. */
    result = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/cwd", buffer, sizeof(buffer) - 1);
    show_text("proc", result, buffer);
    return 0;
}

static int check_readlink(const char *link)
{
    char buffer[4096];
    memset(buffer, 0, sizeof(buffer));
    long result = syscall(SYS_readlinkat, AT_FDCWD, link, buffer, sizeof(buffer) - 1);
    show_text("full", result, buffer);
    memset(buffer, 0, sizeof(buffer));
    /* A small buffer is no error: the target is cut and the count is 4, so a link to "/guest/text"
       prints "4 /gue". Clearing the buffer first keeps the tail of the full result from showing
       behind it. */
    result = syscall(SYS_readlinkat, AT_FDCWD, link, buffer, 4);
    show_text("four", result, buffer);
    return 0;
}

static int check_bad_pointers(void)
{
    long page = sysconf(_SC_PAGESIZE);
    char *pages = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Not PROT_NONE: a tracer may read such a page all the same. */
    if (pages == MAP_FAILED || munmap(pages + page, page) < 0)
        return 1;
    /* "abc" and no terminator before the unmapped page. */
    memcpy(pages + page - 3, "abc", 3);

    /* Twice PATH_MAX (4096) without a zero byte inside: the reader has to give up at the limit
       instead of searching for the end. */
    char *unterminated = malloc(8192);
    memset(unterminated, 'a', 8192);
    /* 4096 characters and a terminator make 4097 bytes, one more than PATH_MAX allows. */
    char *too_long = malloc(4097);
    memset(too_long, 'a', 4096);
    too_long[0] = '/';
    too_long[4096] = '\0';
    /* 4095 characters and a terminator fill PATH_MAX exactly, so the length of the whole path is
       allowed. The single component of 4094 letters is still far beyond the 255 of NAME_MAX. */
    char *longest = malloc(4096);
    memset(longest, 'a', 4095);
    longest[0] = '/';
    longest[4095] = '\0';

    show("null", syscall(SYS_openat, AT_FDCWD, NULL, O_RDONLY));
    show("unmapped", syscall(SYS_openat, AT_FDCWD, (char *)8, O_RDONLY));
    show("page_end", syscall(SYS_openat, AT_FDCWD, pages + page - 3, O_RDONLY));
    show("unterminated", syscall(SYS_openat, AT_FDCWD, unterminated, O_RDONLY));
    show("4096_bytes", syscall(SYS_openat, AT_FDCWD, too_long, O_RDONLY));
    /* Read whole, then too long for the kernel: the translation refuses it, not the reader. */
    show("4095_bytes", syscall(SYS_openat, AT_FDCWD, longest, O_RDONLY));
    show("chdir_null", syscall(SYS_chdir, NULL));
    show("chdir_unmapped", syscall(SYS_chdir, (char *)8));
    /* The first path is good and only the second is bad, so the call must fail as a whole;
       "still_there" below confirms that the file was not moved. */
    show("rename_second", syscall(SYS_renameat, AT_FDCWD, "/etc/hostname", AT_FDCWD, (char *)8));
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    show("connect_unmapped", syscall(SYS_connect, sock, (void *)8, sizeof(struct sockaddr_un)));
    show("still_there", syscall(SYS_faccessat, AT_FDCWD, "/etc/hostname", R_OK, 0));
    return 0;
}

/* Changes directory step by step: a relative path starts from where the last successful step
   ended, and a failed one leaves the directory as it was. For "/tmp" and ".." the final line is
   "cwd: 2 /", the 2 counting the terminator. With no paths it just prints the current directory. */
static int check_chdir(int count, char **paths)
{
    char buffer[4096];
    for (int i = 0; i < count; i++)
        show(paths[i], syscall(SYS_chdir, paths[i]));
    memset(buffer, 0, sizeof(buffer));
    show_text("cwd", syscall(SYS_getcwd, buffer, sizeof(buffer)), buffer);
    return 0;
}

/* Renames a parent of the working directory, and back: the working directory follows. */
static int check_rename_cwd(const char *dir, const char *old_path, const char *new_path)
{
    char buffer[4096];
    /* Entering dir comes first, so that the rename happens above a directory in use. Relative old
       and new paths are therefore resolved from dir. */
    show("chdir", syscall(SYS_chdir, dir));
    show("renameat", syscall(SYS_renameat, AT_FDCWD, old_path, AT_FDCWD, new_path));
    memset(buffer, 0, sizeof(buffer));
    show_text("cwd", syscall(SYS_getcwd, buffer, sizeof(buffer)), buffer);
#ifdef SYS_rename
    /* Goes back through the older call where the processor has it, so that one run covers both
       forms of rename. */
    show("back", syscall(SYS_rename, new_path, old_path));
#else
    show("back", syscall(SYS_renameat, AT_FDCWD, new_path, AT_FDCWD, old_path));
#endif
    memset(buffer, 0, sizeof(buffer));
    show_text("cwd", syscall(SYS_getcwd, buffer, sizeof(buffer)), buffer);
    return 0;
}

static int check_open_excl(const char *path)
{
    /* For a free path this creates the file and prints its descriptor, which stays open. For an
       existing one, even a dangling symbolic link, it gives EEXIST, and the open without O_EXCL
       below is the one that gets through. */
    show("excl", syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL, 0644));
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT, 0644);
    /* Prints 0 in place of the descriptor, whose number depends on what else is open; a failure is
       passed on as it is so that show reads errno. */
    show("creat", fd < 0 ? fd : 0);
    if (fd >= 0)
        write(fd, "created\n", 8);
    return 0;
}

static int check_fd_self(const char *file)
{
    int fd = open(file, O_RDWR);
    struct stat st;
    struct statx stx;
    /* An empty path with AT_EMPTY_PATH means the descriptor itself, so no path is left to look up.
       The statx below does the same, and utimensat does it with a null path. */
    long result = syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH);
    show("fstatat_size", result < 0 ? result : (long)st.st_size);
    result = syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_SIZE, &stx);
    show("statx_size", result < 0 ? result : (long)stx.stx_size);
    /* Access time first, then modification time: the mtime line reads 2000000 if the call took
       effect. */
    struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
    show("utimensat_null", syscall(SYS_utimensat, fd, NULL, times, 0));
    fstat(fd, &st);
    printf("mtime: %ld\n", (long)st.st_mtime);
    return 0;
}

static int check_modern(const char *file, const char *exe, const char *link)
{
    struct statx stx;
    /* The same link is asked about twice. Unfollowed it must be a link, followed a regular file,
       so both lines print 1 when the flag is respected and link leads to a regular file. */
    long kept = syscall(SYS_statx, AT_FDCWD, link, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx);
    show("statx_link_kept", kept < 0 ? kept : S_ISLNK(stx.stx_mode));
    long followed = syscall(SYS_statx, AT_FDCWD, link, 0, STATX_TYPE, &stx);
    show("statx_link_followed", followed < 0 ? followed : S_ISREG(stx.stx_mode));
    long result =
        syscall(SYS_statx, AT_FDCWD, file, AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_MODE, &stx);
    show("statx_size", result < 0 ? result : (long)stx.stx_size);
    printf("statx_mode: %o\n", result < 0 ? 0 : stx.stx_mode & 07777);
    show("faccessat2_exe", syscall(SYS_faccessat2, AT_FDCWD, exe, X_OK, 0));
    show("faccessat2_file", syscall(SYS_faccessat2, AT_FDCWD, file, X_OK, 0));
    /* The remaining fields stay zero; openat2, unlike openat, rejects a mode given without a
       creating flag. */
    struct open_how how = {.flags = O_RDONLY};
    long fd = syscall(SYS_openat2, AT_FDCWD, file, &how, sizeof(how));
    char buffer[256] = "";
    /* The read runs inside the index, before strcspn looks at the buffer: a first line "ab" is cut
       at 2, and an empty or failed read cuts at 0. */
    if (fd >= 0)
        buffer[read(fd, buffer, sizeof(buffer) - 1) > 0 ? strcspn(buffer, "\n") : 0] = '\0';
    show_text("openat2", fd < 0 ? fd : 0, buffer);
    return 0;
}

/* A call of Linux 6.6: older kernels answer ENOSYS. */
static int check_fchmodat2(const char *file)
{
    /* The mode printed afterwards shows whether the call acted: 600 if it did, the former mode if
       it was refused. */
    show("fchmodat2", syscall(SYS_fchmodat2, AT_FDCWD, file, 0600, 0));
    struct stat st;
    stat(file, &st);
    printf("mode_after: %o\n", st.st_mode & 07777);
    return 0;
}

static int check_dirfd(const char *dir)
{
    char buffer[4096];
    /* The names below are relative to this descriptor, while the working directory stays elsewhere
       until fchdir. "hostlink" has to exist in dir beforehand. "renamed" and "guestlink" remain
       there, so a second run in the same directory gets EEXIST from symlinkat. */
    int dirfd = open(dir, O_RDONLY | O_DIRECTORY);
    show("dirfd", dirfd < 0 ? -1 : 0);
    long fd = syscall(SYS_openat, dirfd, "new", O_WRONLY | O_CREAT, 0644);
    show("openat", fd < 0 ? fd : 0);
    show("mkdirat", syscall(SYS_mkdirat, dirfd, "sub", 0755));
    struct stat st;
    long result = syscall(SYS_newfstatat, dirfd, "sub", &st, AT_SYMLINK_NOFOLLOW);
    show("fstatat_dir", result < 0 ? result : S_ISDIR(st.st_mode));
    memset(buffer, 0, sizeof(buffer));
    result = syscall(SYS_readlinkat, dirfd, "hostlink", buffer, sizeof(buffer) - 1);
    show_text("readlinkat", result, buffer);
    memset(buffer, 0, sizeof(buffer));
    result = syscall(SYS_readlinkat, dirfd, "hostlink", buffer, 4);
    show_text("readlinkat_four", result, buffer);
    show("symlinkat", syscall(SYS_symlinkat, "/guest/text", dirfd, "guestlink"));
    show("renameat", syscall(SYS_renameat, dirfd, "new", dirfd, "renamed"));
    /* "sub" is a directory, which unlinkat removes only with this flag. */
    show("unlinkat", syscall(SYS_unlinkat, dirfd, "sub", AT_REMOVEDIR));
    show("fchdir", syscall(SYS_fchdir, dirfd));
    memset(buffer, 0, sizeof(buffer));
    show_text("cwd", syscall(SYS_getcwd, buffer, sizeof(buffer)), buffer);
    /* A descriptor that names no directory. */
    int pipes[2];
    pipe(pipes);
    /* A relative path needs a directory to start from, so a pipe's descriptor gives ENOTDIR. */
    show("openat_pipe", syscall(SYS_openat, pipes[0], "x", O_RDONLY));
    return 0;
}

/* Fills address and returns the length to pass with it. A path counts its terminator: "/tmp/s"
   gives 2 + 6 + 1 = 9. An abstract name, which begins with a zero byte, has no terminator, and an
   extra byte would become part of the name. length must be smaller than sun_path. */
static socklen_t unix_address(struct sockaddr_un *address, const char *path, size_t length)
{
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    memcpy(address->sun_path, path, length);
    return offsetof(struct sockaddr_un, sun_path) + length + (path[0] != '\0');
}

/* The name that `address` of `length` bytes carries, for printing. */
static const char *address_name(const struct sockaddr_un *address, socklen_t length)
{
    /* One byte longer than sun_path, to terminate a name that fills it. The next call overwrites
       the result. */
    static char name[sizeof(address->sun_path) + 1];
    /* An unnamed socket reports just the family, which gives size 0 and an empty name. */
    size_t size = length > offsetof(struct sockaddr_un, sun_path)
                      ? length - offsetof(struct sockaddr_un, sun_path)
                      : 0;
    /* The kernel reports the full length even when it had to cut the address, so the length can go
       past the array. */
    if (size > sizeof(address->sun_path))
        size = sizeof(address->sun_path);
    memcpy(name, address->sun_path, size);
    name[size] = '\0';
    /* The leading zero byte of an abstract name would end the printed string at once; "@" is the
       customary way to show it. */
    if (size > 0 && name[0] == '\0')
        name[0] = '@';
    return name;
}

static int check_socket(const char *path)
{
    struct sockaddr_un address;
    socklen_t length = unix_address(&address, path, strlen(path));
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    show("bind", bind(server, (struct sockaddr *)&address, length));
    show("listen", listen(server, 1));

    struct sockaddr_un seen;
    socklen_t seen_length = sizeof(seen);
    long result = getsockname(server, (struct sockaddr *)&seen, &seen_length);
    show_text("getsockname", result < 0 ? result : (long)seen_length,
              address_name(&seen, seen_length));
    /* Too small for the guest path: cut, with the whole length reported. */
    struct sockaddr_un small;
    /* Two bytes go to the family, which leaves 48 for the path, the number compared below. */
    socklen_t small_length = 50;
    result = getsockname(server, (struct sockaddr *)&small, &small_length);
    show_text("getsockname_50", result < 0 ? result : (long)small_length,
              strncmp(small.sun_path, path, 48) == 0 ? "prefix" : "other");

    struct stat st;
    result = stat(path, &st);
    show("stat_is_socket", result < 0 ? result : S_ISSOCK(st.st_mode));

    /* Output still buffered at the fork would be copied into the child and printed twice. */
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int client = socket(AF_UNIX, SOCK_STREAM, 0);
        /* Needs no accept in the parent yet: the socket was listening before the fork, so the
           connection waits in its queue. */
        show("connect", connect(client, (struct sockaddr *)&address, length));
        seen_length = sizeof(seen);
        result = getpeername(client, (struct sockaddr *)&seen, &seen_length);
        show_text("getpeername", result < 0 ? result : (long)seen_length,
                  address_name(&seen, seen_length));
        write(client, "ping", 4);
        fflush(stdout);
        /* _exit doesn't flush stdio, hence the fflush before it; it also keeps the child from
           running on into the parent's half of the check. */
        _exit(0);
    }
    seen_length = sizeof(seen);
    int peer = accept(server, (struct sockaddr *)&seen, &seen_length);
    char message[8] = "";
    if (peer >= 0)
        read(peer, message, 4);
    /* Waiting before printing puts the child's lines ahead of "accept" in the output. The client
       never bound a name, so the length shown there is normally 2, the family alone. */
    waitpid(child, NULL, 0);
    show_text("accept", peer < 0 ? peer : (long)seen_length, message);
    /* Closing a socket leaves its file behind, and a later bind to the path would fail with
       EADDRINUSE. */
    show("unlink", unlink(path));

    char abstract[64];
    /* The "%c" with 0 writes the leading zero byte that makes the name abstract. strlen would see
       an empty string, so the count from snprintf is used: for process 123 it is 1 + 11 + 3 = 15.
       The process number keeps runs side by side from colliding. */
    int abstract_length = snprintf(abstract, sizeof(abstract), "%cpath_calls-%d", 0, getpid());
    length = unix_address(&address, abstract, abstract_length);
    int other = socket(AF_UNIX, SOCK_STREAM, 0);
    show("bind_abstract", bind(other, (struct sockaddr *)&address, length));
    seen_length = sizeof(seen);
    result = getsockname(other, (struct sockaddr *)&seen, &seen_length);
    /* Prints 1 if length and bytes both match; the name itself would differ from run to run. */
    show("getsockname_abstract",
         result < 0 ? result : seen_length == length && memcmp(&seen, &address, length) == 0);
    return 0;
}

/* The soft stack limit of the parent process: the tracer when run as the first guest. */
static long parent_stack_limit(void)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/limits", getppid());
    FILE *limits = fopen(path, "r");
    if (limits == NULL)
        return -1;
    char line[256];
    long soft = -1;
    while (fgets(line, sizeof(line), limits) != NULL) {
        /* The label column is 25 wide and a space follows, so the soft limit starts at offset 26.
           "unlimited" reads as 0. */
        if (strncmp(line, "Max stack size", 14) == 0)
            soft = atol(line + 26);
    }
    fclose(limits);
    return soft;
}

static int check_stack(long high, long low)
{
    struct rlimit limit;
    /* Fetches the hard limit, which is handed back unchanged below; only the soft one moves, and
       it may not exceed the hard one. */
    getrlimit(RLIMIT_STACK, &limit);
    limit.rlim_cur = high;
    show("setrlimit_high", syscall(SYS_setrlimit, RLIMIT_STACK, &limit));
    /* Read after both changes, to show whether a limit set here also reached the parent. */
    show("tracer", parent_stack_limit());
    limit.rlim_cur = low;
    show("prlimit_low", syscall(SYS_prlimit64, 0, RLIMIT_STACK, &limit, NULL));
    show("query", syscall(SYS_prlimit64, 0, RLIMIT_STACK, NULL, &limit));
    show("tracer", parent_stack_limit());
    return 0;
}

static int check_utime(const char *file, int refused)
{
#ifdef SYS_utime
    /* This kernel "lacks" utime: the filter answers ENOSYS for it. */
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_utime, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
    /* The flag has to come first, or an unprivileged process may not install the filter. The
       filter can't be removed again, which is fine as the process runs one check. */
    if (refused && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
                    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0)) {
        perror("seccomp");
        return 1;
    }
    /* Laid out as the call expects, access time before modification time. The times printed below
       tell whether they were applied, whatever result the call gave. */
    long times[2] = {3000000, 4000000};
    show("utime", syscall(SYS_utime, file, times));
    struct stat st;
    stat(file, &st);
    printf("atime: %ld\nmtime: %ld\n", (long)st.st_atime, (long)st.st_mtime);
#else
    (void)file;
    (void)refused;
    printf("utime: none on this processor\n");
#endif
    return 0;
}

int main(int argc, char **argv)
{
    /* Writes out complete lines even into a pipe, which keeps output in order between processes. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char *check = argc > 1 ? argv[1] : "";
    /* A known name with the wrong number of arguments matches none of these tests and ends in the
       message and status 2 at the bottom, as does a missing name. */
    if (strcmp(check, "getcwd") == 0 && argc == 3)
        return check_getcwd(argv[2]);
    if (strcmp(check, "readlink") == 0 && argc == 3)
        return check_readlink(argv[2]);
    if (strcmp(check, "badptr") == 0)
        return check_bad_pointers();
    if (strcmp(check, "chdir") == 0)
        return check_chdir(argc - 2, argv + 2);
    if (strcmp(check, "rename_cwd") == 0 && argc == 5)
        return check_rename_cwd(argv[2], argv[3], argv[4]);
    if (strcmp(check, "open_excl") == 0 && argc == 3)
        return check_open_excl(argv[2]);
    if (strcmp(check, "fd_self") == 0 && argc == 3)
        return check_fd_self(argv[2]);
    if (strcmp(check, "modern") == 0 && argc == 5)
        return check_modern(argv[2], argv[3], argv[4]);
    if (strcmp(check, "fchmodat2") == 0 && argc == 3)
        return check_fchmodat2(argv[2]);
    if (strcmp(check, "dirfd") == 0 && argc == 3)
        return check_dirfd(argv[2]);
    if (strcmp(check, "socket") == 0 && argc == 3)
        return check_socket(argv[2]);
    if (strcmp(check, "stack") == 0 && argc == 4)
        return check_stack(atol(argv[2]), atol(argv[3]));
    if (strcmp(check, "utime_enosys") == 0 && argc == 3)
        return check_utime(argv[2], 1);
    if (strcmp(check, "utime") == 0 && argc == 3)
        return check_utime(argv[2], 0);
    fprintf(stderr, "path_calls: unknown check or arguments\n");
    return 2;
}
