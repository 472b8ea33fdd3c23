/* The calls that a tracer may answer without stopping the caller (stat, statx, access,
 * readlink), in what the kernel tells the caller: errors in their order, data written or not,
 * signals, threads, a caller killed in the middle, a user namespace of its own.
 * "answered_calls MODE": edges, signals, threads, killed, userns, listener, and
 * "answered_calls race INSIDE OUTSIDE", two paths of the same length, and
 * "answered_calls under DIR NAME", names looked up in a directory through its descriptor. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "print_result.h"

/* A writable array, since mkdtemp replaces the X's in place. The three paths below are built from
   it afterwards and are empty until then. */
static char dir[] = "/tmp/answered-XXXXXX";
static char file[64], link_path[64], dangling[64];

/* Goes past the C library's stat functions, which may pick another system call or look at the
   arguments first: bad pointers, flags and descriptors reach the kernel as given. A failure is -1
   with errno set. */
static long stat_call(int dir_fd, const char *path, void *buffer, int flags)
{
    return syscall(SYS_newfstatat, dir_fd, path, buffer, flags);
}

/* What a successful stat tells that is the same from run to run. */
static void print_stat(const char *label, long result, const struct stat *st)
{
    print_result(label, result);
    /* A failed call leaves nothing to print, as the structure may never have been written. */
    if (result == 0)
        printf("  mode %o size %lld links %lu\n", st->st_mode, (long long)st->st_size,
               (unsigned long)st->st_nlink);
}

static void edges(void)
{
    struct stat st;
    struct statx stx;
    char buffer[64];
    long page = sysconf(_SC_PAGESIZE);
    /* A page whose end is followed by an unmapped one. */
    char *guarded =
        mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(guarded + page, page);
    /* The path fills the last four bytes of the page and has no terminator, so reading the string
       runs into the unmapped page: EFAULT, though "/tmp" itself exists. */
    char *unterminated = guarded + page - 4;
    memcpy(unterminated, "/tmp", 4);
    char *too_long = malloc(8192);
    /* 8191 characters are more than PATH_MAX (4096), so the lookup ends with ENAMETOOLONG. */
    memset(too_long, 'a', 8191);
    too_long[8191] = '\0';

    /* Low numbers, before any is opened here,, that the tracer's own table may well hold. */
    int answered = 0;
    /* Descriptors inherited by this process are skipped by the fcntl test. Any other that fstat
       accepts was looked up in a table that is not the caller's, so the count is 0 when the
       answers are right. The loop has to stay ahead of the opens below, which take these very
       numbers. */
    for (int fd = 3; fd < 16; fd++)
        if (fcntl(fd, F_GETFD) < 0 && stat_call(fd, "", &st, AT_EMPTY_PATH) == 0)
            answered++;
    printf("closed low descriptors that fstat takes: %d\n", answered);
    int file_fd = open(file, O_RDONLY);
    int dir_fd = open(dir, O_RDONLY | O_DIRECTORY);
    /* O_PATH with O_NOFOLLOW gives a descriptor of the link itself, not of its target. */
    int link_fd = open(link_path, O_PATH | O_NOFOLLOW);
    int pipe_fds[2];
    pipe(pipe_fds);

    memset(&st, 0, sizeof(st));
    print_stat("stat file", stat_call(AT_FDCWD, file, &st, 0), &st);
    print_stat("lstat link", stat_call(AT_FDCWD, link_path, &st, AT_SYMLINK_NOFOLLOW), &st);
    print_stat("stat link", stat_call(AT_FDCWD, link_path, &st, 0), &st);
    /* Following the link ends at a missing name, ENOENT, while the lstat that comes next succeeds
       on the link itself. */
    print_result("stat dangling", stat_call(AT_FDCWD, dangling, &st, 0));
    print_result("lstat dangling", stat_call(AT_FDCWD, dangling, &st, AT_SYMLINK_NOFOLLOW));
    print_stat("stat relative", stat_call(dir_fd, "file", &st, 0), &st);
    print_result("stat relative to a file", stat_call(file_fd, "file", &st, 0));
    print_result("stat relative to a closed fd", stat_call(999, "file", &st, 0));
    print_stat("fstat file", stat_call(file_fd, "", &st, AT_EMPTY_PATH), &st);
    print_stat("fstat pipe", stat_call(pipe_fds[0], "", &st, AT_EMPTY_PATH), &st);
    print_stat("fstat O_PATH link", stat_call(link_fd, "", &st, AT_EMPTY_PATH), &st);
    print_result("fstat closed", stat_call(999, "", &st, AT_EMPTY_PATH));
    /* Negative, but not AT_FDCWD, so it must not be taken for the working directory: EBADF. */
    print_result("fstat negative", stat_call(-5, "", &st, AT_EMPTY_PATH));
    print_result("empty path without the flag", stat_call(file_fd, "", &st, 0));
    print_result("bad flags", stat_call(AT_FDCWD, file, &st, 0x40000000));
    /* Address 8 lies in the first page, which is not mapped: the kernel gets EFAULT when it copies
       the path. */
    print_result("bad path", stat_call(AT_FDCWD, (char *)8, &st, 0));
    print_result("null path", stat_call(AT_FDCWD, NULL, &st, 0));
    print_result("unterminated path", stat_call(AT_FDCWD, unterminated, &st, 0));
    print_result("over-long path", stat_call(AT_FDCWD, too_long, &st, 0));
    print_result("bad buffer", stat_call(AT_FDCWD, file, (void *)8, 0));
    /* Two errors at once show their order. The path is looked up before the buffer is written, so
       this is ENOENT, where the call before it, with a file that exists, is EFAULT. */
    print_result("bad buffer, missing file", stat_call(AT_FDCWD, dangling, (void *)8, 0));
    /* Only 16 bytes are left before the unmapped page, less than a struct stat, so the copy to the
       caller fails although its start is writable. */
    print_result("buffer at a page's end", stat_call(AT_FDCWD, file, guarded + page - 16, 0));

    memset(&stx, 0, sizeof(stx));
    print_result("statx", syscall(SYS_statx, AT_FDCWD, file, 0, STATX_BASIC_STATS, &stx));
    /* The mask is reduced to one bit because a filesystem may report more fields than were asked
       for. */
    printf("  mask has size %d, size %lld\n", (stx.stx_mask & STATX_SIZE) != 0,
           (long long)stx.stx_size);
    print_result("statx empty", syscall(SYS_statx, file_fd, "", AT_EMPTY_PATH, STATX_SIZE, &stx));
    print_result("statx bad mask", syscall(SYS_statx, AT_FDCWD, file, 0, 0x80000000u, &stx));
    print_result("statx bad buffer", syscall(SYS_statx, AT_FDCWD, file, 0, STATX_SIZE, NULL));

    print_result("access", syscall(SYS_faccessat, AT_FDCWD, file, R_OK));
    /* The file was created with mode 0640. With no execute bit at all, even root is refused. */
    print_result("access x", syscall(SYS_faccessat, AT_FDCWD, file, X_OK));
    print_result("access bad mode", syscall(SYS_faccessat, AT_FDCWD, file, 0x100));
    print_result("access missing", syscall(SYS_faccessat, AT_FDCWD, dangling, F_OK));
    /* With AT_SYMLINK_NOFOLLOW the link itself is checked, so this succeeds where the call before
       it fails with ENOENT. */
    print_result("faccessat2 nofollow",
                 syscall(SYS_faccessat2, AT_FDCWD, dangling, F_OK, AT_SYMLINK_NOFOLLOW));
    print_result("faccessat2 empty", syscall(SYS_faccessat2, file_fd, "", R_OK, AT_EMPTY_PATH));
    print_result("faccessat2 bad flags", syscall(SYS_faccessat2, AT_FDCWD, file, R_OK, 0x1));
    print_result("faccessat2 eaccess", syscall(SYS_faccessat2, dir_fd, "file", W_OK, AT_EACCESS));

    /* The filling shows how far the kernel wrote. readlink adds no terminator, so after the 4
       bytes of "file" the next one must still be '-'. A failed call gives a length below 0, and
       then neither the text nor that byte is read. */
    memset(buffer, '-', sizeof(buffer));
    long length = syscall(SYS_readlinkat, AT_FDCWD, link_path, buffer, sizeof(buffer));
    print_result("readlink", length);
    printf("  %.*s, then %c\n", length > 0 ? (int)length : 0, buffer,
           length >= 0 ? buffer[length] : '?');
    memset(buffer, '-', sizeof(buffer));
    /* A small buffer is no error: the target is cut to "fi" and the result is 2. Three characters
       are printed, so that a byte written past the size would show in place of the '-'. */
    print_result("readlink short", syscall(SYS_readlinkat, dir_fd, "link", buffer, 2));
    printf("  %.3s\n", buffer);
    print_result("readlink size 0", syscall(SYS_readlinkat, AT_FDCWD, link_path, buffer, 0));
    /* Again two errors at once: the size is checked before the path is read, so the answer is
       EINVAL and not EFAULT. */
    print_result("readlink size -1, bad path",
                 syscall(SYS_readlinkat, AT_FDCWD, (char *)8, buffer, -1));
    print_result("readlink no link", syscall(SYS_readlinkat, AT_FDCWD, file, buffer, 64));
    print_result("readlink bad buffer",
                 syscall(SYS_readlinkat, AT_FDCWD, link_path, (void *)8, 64));
    char value[64];
    char long_name[300];
    /* 299 characters, beyond the 255 that an attribute name may have: ERANGE. */
    memset(long_name, 'n', sizeof(long_name) - 1);
    long_name[sizeof(long_name) - 1] = '\0';
    /* The length 5 leaves out the terminator, so the value read back is 5 bytes followed by the
       filling. On a filesystem without user attributes this fails and so do the reads after it,
       which is why their lengths are tested before printing. */
    print_result("setxattr", setxattr(file, "user.answered", "value", 5, 0));
    memset(value, '-', sizeof(value));
    length = syscall(SYS_getxattr, file, "user.answered", value, sizeof(value));
    print_result("getxattr", length);
    printf("  %.*s, then %c\n", length > 0 ? (int)length : 0, value,
           length >= 0 ? value[length] : '?');
    /* Size 0 asks only for the length, so a null buffer is accepted and the result is 5. The next
       call offers 2 bytes for those 5 and gets ERANGE. */
    print_result("getxattr size 0", syscall(SYS_getxattr, file, "user.answered", NULL, 0));
    print_result("getxattr small", syscall(SYS_getxattr, file, "user.answered", value, 2));
    print_result("getxattr through a link",
                 syscall(SYS_getxattr, link_path, "user.answered", value, sizeof(value)));
    /* The attribute was set on the file. A symbolic link can't carry user attributes, so asking
       the link itself gives ENODATA. */
    print_result("lgetxattr of a link",
                 syscall(SYS_lgetxattr, link_path, "user.answered", value, sizeof(value)));
    print_result("getxattr missing", syscall(SYS_getxattr, file, "user.none", value, 64));
    print_result("getxattr bad name", syscall(SYS_getxattr, file, (char *)8, value, 64));
    print_result("getxattr empty name", syscall(SYS_getxattr, file, "", value, 64));
    print_result("getxattr long name", syscall(SYS_getxattr, file, long_name, value, 64));
    print_result("getxattr bad buffer",
                 syscall(SYS_getxattr, file, "user.answered", (void *)8, 64));
    print_result("getxattr bad path", syscall(SYS_getxattr, (char *)8, "user.answered", value, 64));
    print_result("listxattr size 0", syscall(SYS_listxattr, file, NULL, 0));
    memset(value, '-', sizeof(value));
    length = syscall(SYS_listxattr, file, value, sizeof(value));
    print_result("listxattr", length);
    /* The list is a row of names, each with its own terminator, so this prints the first one only. */
    printf("  %s\n", length > 0 ? value : "");
    print_result("listxattr small", syscall(SYS_listxattr, file, value, 1));
    print_result("llistxattr of a link", syscall(SYS_llistxattr, link_path, value, 64));
    print_result("listxattr bad buffer", syscall(SYS_listxattr, file, (void *)8, 64));
    /* An empty path with an O_PATH descriptor of a link reads that link, so the result is 4 again. */
    print_result("readlink O_PATH", syscall(SYS_readlinkat, link_fd, "", buffer, sizeof(buffer)));
    /* The program's path may differ from run to run, so one byte is asked for and only its being
       '/' is printed. */
    print_result("readlink own exe",
                 syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", buffer, 1) == 1 &&
                     buffer[0] == '/');
}

/* A timer's signal at a high rate reaches callers in the middle of their calls: none fails,
 * with SA_RESTART or without, and every signal arrives. */
static volatile sig_atomic_t alarms;
static void on_alarm(int signal)
{
    (void)signal;
    alarms++;
}

static void signals(void)
{
    /* The first round has no SA_RESTART, so a call that could be interrupted would fail with EINTR
       and be counted. The second lets the kernel restart it. */
    for (int restart = 0; restart < 2; restart++) {
        struct sigaction action = {.sa_handler = on_alarm, .sa_flags = restart ? SA_RESTART : 0};
        sigaction(SIGALRM, &action, NULL);
        alarms = 0;
        /* First expiry after 1000 microseconds, then one every 1000. */
        struct itimerval every = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, NULL);
        int failed = 0;
        struct stat st;
        char target[64];
        /* 4500 calls a round, long enough for the timer to expire among them. */
        for (int i = 0; i < 1500; i++) {
            failed += stat_call(AT_FDCWD, file, &st, 0) != 0;
            failed += syscall(SYS_faccessat, AT_FDCWD, file, R_OK) != 0;
            failed += syscall(SYS_readlinkat, AT_FDCWD, link_path, target, sizeof(target)) < 0;
        }
        /* A zero value disarms the timer, so no signal falls into the printing or the change of
           handler for the next round. */
        struct itimerval off = {{0, 0}, {0, 0}};
        setitimer(ITIMER_REAL, &off, NULL);
        /* How many signals arrive depends on the speed of the machine, so only whether any did is
           printed. */
        printf("%s: %d failed, signals arrived: %d\n", restart ? "SA_RESTART" : "no SA_RESTART",
               failed, alarms > 0);
    }
}

/* Threads that make answered calls and traced ones (opens) at once. */
static void *thread_loop(void *arg)
{
    /* Points into the stack frame of threads(), which stays alive because every worker is joined
       before it returns. */
    ino_t expected = *(ino_t *)arg;
    long wrong = 0;
    struct stat st;
    char target[64];
    for (int i = 0; i < 300; i++) {
        if (stat_call(AT_FDCWD, file, &st, 0) != 0 || st.st_ino != expected)
            wrong++;
        /* 4 is the length of the link's target, "file". */
        if (syscall(SYS_readlinkat, AT_FDCWD, link_path, target, sizeof(target)) != 4)
            wrong++;
        int fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_ino != expected)
            wrong++;
        close(fd);
        /* The dangling link has to fail each time. An answer meant for another thread's call would
           show here as a success, or above as a wrong inode or length. */
        if (syscall(SYS_faccessat, AT_FDCWD, dangling, F_OK) != -1)
            wrong++;
    }
    /* The count itself travels in the pointer, so there is nothing to free. */
    return (void *)wrong;
}

/* Each worker makes 300 rounds with up to 4 wrong answers each, so the sum lies between 0 and 32 *
   300 * 4 = 38400. */
static void threads(void)
{
    struct stat st;
    stat(file, &st);
    pthread_t workers[32];
    for (int i = 0; i < 32; i++)
        pthread_create(&workers[i], NULL, thread_loop, &st.st_ino);
    long wrong = 0;
    for (int i = 0; i < 32; i++) {
        void *result;
        pthread_join(workers[i], &result);
        wrong += (long)result;
    }
    printf("32 threads: %ld wrong answers\n", wrong);
}

/* Children killed while they make answered calls: the others go on. */
static void killed(void)
{
    pid_t children[4];
    for (int i = 0; i < 4; i++) {
        children[i] = fork();
        if (children[i] == 0) {
            struct stat st;
            /* The child never leaves this loop, so it can't return into main and remove the files
               that the others still use. Only the signal ends it. */
            for (;;)
                stat_call(AT_FDCWD, file, &st, 0);
        }
    }
    /* Gives the children time to get into their calls before the first is killed. */
    usleep(20000);
    int killed_count = 0;
    for (int i = 0; i < 4; i++) {
        int status;
        /* They are killed and reaped one at a time, so the remaining ones are still calling when
           each dies. */
        kill(children[i], SIGKILL);
        waitpid(children[i], &status, 0);
        killed_count += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    struct stat st;
    /* The last stat shows that calls are still answered after the deaths: 4 killed and a result of
       0. */
    printf("killed: %d, then stat = %ld\n", killed_count, stat_call(AT_FDCWD, file, &st, 0));
}

/* Root in a user namespace of its own keeps its rights over the files of its owner, whatever
 * their mode. */
static void userns(void)
{
    uid_t uid = getuid();
    /* With both modes at 0, neither the lookup in the directory nor the read check on the file
       passes by permission bits: only the rights held in the new namespace can grant them. */
    chmod(file, 0);
    chmod(dir, 0);
    if (unshare(CLONE_NEWUSER) != 0) {
        /* The directory needs its rights back before main can remove what is in it. The file may
           keep mode 0, since unlinking asks for rights on the directory alone. */
        chmod(dir, 0700);
        printf("no user namespace\n");
        return;
    }
    gid_t gid = getgid();
    /* The order matters: an unprivileged process may write gid_map only after setgroups says
       "deny". */
    const char *files[] = {"/proc/self/uid_map", "/proc/self/setgroups", "/proc/self/gid_map"};
    char maps[3][64];
    /* Inside ID, outside ID, count: for user 1000 the line is "0 1000 1", which makes that user
       root inside. */
    snprintf(maps[0], sizeof(maps[0]), "0 %u 1", (unsigned)uid);
    snprintf(maps[1], sizeof(maps[1]), "deny");
    snprintf(maps[2], sizeof(maps[2]), "0 %u 1", (unsigned)gid);
    long written = 1;
    for (int i = 0; i < 3; i++) {
        int fd = open(files[i], O_WRONLY);
        if (fd < 0 || write(fd, maps[i], strlen(maps[i])) <= 0)
            written = 0;
        close(fd);
    }
    print_result("maps written", written);
    print_result("access of a file of mode 0", syscall(SYS_faccessat, AT_FDCWD, file, R_OK));
    struct stat st;
    /* The owner is given as the namespace sees it, so a file of the mapped user shows 0. -1 stands
       for a failed stat. */
    print_result("stat uid", stat_call(AT_FDCWD, file, &st, 0) == 0 ? (long)st.st_uid : -1);
    chmod(dir, 0700);
}

/* A thread flips the path between a file the guest sees and one outside its view while
 * another stats it: the kernel must never reach the outer one, which is 2 bytes long. */
static char flipped[128];
static const char *race_paths[2];
/* Volatile, so that the loop reads it anew on each turn and sees the main thread clear it. */
static volatile int flipping = 1;

static void *flip(void *arg)
{
    (void)arg;
    /* Counts the terminator. Both paths have the same length, so it stays in place whatever part
       of a copy is done, and a reader never runs past the string. */
    size_t length = strlen(race_paths[0]) + 1;
    while (flipping) {
        memcpy(flipped, race_paths[1], length);
        memcpy(flipped, race_paths[0], length);
    }
    return NULL;
}

static void race(const char *inside, const char *outside)
{
    /* Returns without printing anything. The bound leaves room for the terminator: at most 127
       characters in the 128 bytes. */
    if (strlen(inside) != strlen(outside) || strlen(inside) >= sizeof(flipped))
        return;
    race_paths[0] = inside;
    race_paths[1] = outside;
    /* Filled in before the thread starts, so the first stat finds a whole path. */
    strcpy(flipped, inside);
    pthread_t flipper;
    pthread_create(&flipper, NULL, flip, NULL);
    int reached = 0, seen = 0;
    for (int i = 0; i < 10000; i++) {
        struct stat st;
        /* A path caught in the middle of a copy is a mix of the two and may name nothing, and the
           outer path may be refused: neither counts. */
        if (stat_call(AT_FDCWD, flipped, &st, 0) != 0)
            continue;
        seen++;
        /* Size alone tells the files apart, so the inner one must not be 2 bytes long. */
        reached += st.st_size == 2;
    }
    flipping = 0;
    pthread_join(flipper, NULL);
    /* How often the inner file is seen varies, so only whether it was seen is printed. It guards
       against a run where every stat failed and 0 reached would mean nothing. */
    printf("inside seen: %d, outside reached: %d\n", seen > 0, reached);
}

/* A listener of the guest's own. */
static void listener(void)
{
    /* A single instruction that allows every call: installing the filter changes nothing else for
       the program. */
    struct sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    struct sock_fprog program = {1, &allow};
    /* Without this an unprivileged process may not install a filter. */
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    long fd =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    /* The descriptor's number could differ between runs, so success is printed as 1. The kernel
       allows one listener in a process's chain of filters and answers EBUSY to a second. */
    print_result("listener", fd >= 0 ? 1 : fd);
}

/* What the calls that fts makes see of NAME in DIR, and of DIR's parent: whether NAME holds a
 * file "marker", and whether its stat is that of the directory opened. */
static void under(const char *dir_path, const char *name)
{
    int dir_fd = open(dir_path, O_RDONLY | O_DIRECTORY);
    struct stat by_name, opened;
    long stat_result = stat_call(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW);
    print_result("fstatat", stat_result);
    /* O_DIRECTORY and O_NOFOLLOW refuse a link or a plain file, in line with the stat above, which
       doesn't follow links either. */
    int fd = openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    print_result("openat", fd >= 0 ? 0 : fd);
    if (fd >= 0) {
        print_result("marker", faccessat(fd, "marker", F_OK, 0));
        fstat(fd, &opened);
        /* by_name holds something only if the stat succeeded, so that is tested first. */
        printf("same inode = %d\n", stat_result == 0 && by_name.st_ino == opened.st_ino);
    }
    /* Relative to the opened directory, not to the text of its path: the kernel's own idea of the
       parent is asked for. */
    int parent = openat(dir_fd, "..", O_RDONLY | O_DIRECTORY | O_PATH);
    print_result("parent holds bin", faccessat(parent, "bin", F_OK, 0));
}

int main(int argc, char **argv)
{
    /* This mode and the race bring their own paths, so they are handled before the temporary
       directory is made and leave nothing to clean up. */
    if (argc == 4 && strcmp(argv[1], "under") == 0) {
        under(argv[2], argv[3]);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "race") == 0) {
        race(argv[2], argv[3]);
        return 0;
    }
    if (argc < 2 || mkdtemp(dir) == NULL)
        return 2;
    snprintf(file, sizeof(file), "%s/file", dir);
    snprintf(link_path, sizeof(link_path), "%s/link", dir);
    snprintf(dangling, sizeof(dangling), "%s/dangling", dir);
    int fd = open(file, O_CREAT | O_WRONLY, 0640);
    /* Five bytes, the size that the stat and statx lines print. */
    write(fd, "12345", 5);
    close(fd);
    /* Both targets are relative, so they are looked up in the link's own directory. The 4
       characters of "file" are the length that the readlink checks count on. */
    symlink("file", link_path);
    symlink("missing", dangling);

    /* An unknown mode prints nothing and still ends with status 0. */
    if (strcmp(argv[1], "edges") == 0)
        edges();
    else if (strcmp(argv[1], "signals") == 0)
        signals();
    else if (strcmp(argv[1], "threads") == 0)
        threads();
    else if (strcmp(argv[1], "killed") == 0)
        killed();
    else if (strcmp(argv[1], "userns") == 0)
        userns();
    else if (strcmp(argv[1], "listener") == 0)
        listener();
    fflush(stdout);

    /* rmdir takes only an empty directory, so the file and both links go first. */
    unlink(file);
    unlink(link_path);
    unlink(dangling);
    rmdir(dir);
    return 0;
}
