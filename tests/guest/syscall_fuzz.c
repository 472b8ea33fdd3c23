/* syscall_fuzz SEED COUNT [SECONDS]: issues COUNT system calls that take paths, socket addresses or
 * descriptors, with random arguments: garbage pointers, unterminated and overlong strings, odd
 * lengths, bad descriptors, random flags. The calls run in a forked child that survives the
 * faults its own arguments cause and is forked again if it dies anyway; nothing the calls may
 * block on is ever created, and no path names the program itself, which a truncation would take
 * from under both processes. Stops early, at the end of a batch, once SECONDS
 * have passed; prints "calls: N", the number issued. Meant for a throwaway guest root, marked by
 * a file /tmp/.syscall_fuzz_root, and never for root: the calls create, rename, chmod and remove
 * files in it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The calls, each with the kinds of its arguments: p path, f descriptor, F flags, b buffer the
 * kernel writes, n size, a socket address, l its length, L pointer to a length, m message header,
 * M message array, h pointer to a structure the kernel reads, c a small command number, -
 * anything. */
static const struct {
    long number;
    const char *args;
} CALLS[] = {
#ifdef SYS_open
    {SYS_open, "pFF"},
    {SYS_stat, "pb"},
    {SYS_lstat, "pb"},
    {SYS_access, "pF"},
    {SYS_readlink, "pbn"},
    {SYS_mkdir, "pF"},
    {SYS_rmdir, "p"},
    {SYS_unlink, "p"},
    {SYS_rename, "pp"},
    {SYS_link, "pp"},
    {SYS_symlink, "pp"},
    {SYS_chmod, "pF"},
    {SYS_chown, "pFF"},
    {SYS_lchown, "pFF"},
    {SYS_creat, "pF"},
    {SYS_utimes, "ph"},
    {SYS_mknod, "pFF"},
#endif
    {SYS_openat, "fpFF"},
    {SYS_openat2, "fphn"},
    {SYS_newfstatat, "fpbF"},
    {SYS_statx, "fpFFb"},
    {SYS_faccessat, "fpF"},
    {SYS_faccessat2, "fpFF"},
    {SYS_readlinkat, "fpbn"},
    {SYS_mkdirat, "fpF"},
    {SYS_unlinkat, "fpF"},
    {SYS_renameat, "fpfp"},
    {SYS_renameat2, "fpfpF"},
    {SYS_linkat, "fpfpF"},
    {SYS_symlinkat, "pfp"},
    {SYS_fchmodat, "fpF"},
    {SYS_fchownat, "fpFFF"},
    {SYS_utimensat, "fphF"},
    {SYS_mknodat, "fpFF"},
    {SYS_truncate, "pn"},
    {SYS_chdir, "p"},
    {SYS_fchdir, "f"},
    {SYS_getcwd, "bn"},
    {SYS_statfs, "pb"},
    {SYS_getxattr, "ppbn"},
    {SYS_lgetxattr, "ppbn"},
    {SYS_setxattr, "pphnF"},
    {SYS_listxattr, "pbn"},
    {SYS_removexattr, "pp"},
    {SYS_inotify_add_watch, "fpF"},
    {SYS_name_to_handle_at, "fpbbF"},
    {SYS_mount, "pppF-"},
    {SYS_umount2, "pF"},
    {SYS_chroot, "p"},
    {SYS_pivot_root, "pp"},
    {SYS_open_tree, "fpF"},
    {SYS_move_mount, "fpfpF"},
    {SYS_fspick, "fpF"},
    {SYS_mount_setattr, "fpFhn"},
    {SYS_fsconfig, "fcppf"},
    {SYS_fanotify_mark, "fFFfp"},
    {452 /* fchmodat2 */, "fpFF"},
    {463 /* setxattrat */, "fpFphn"},
    {464 /* getxattrat */, "fpFpbn"},
    {465 /* listxattrat */, "fpFbn"},
    {466 /* removexattrat */, "fpFp"},
    {467 /* open_tree_attr */, "fpFhn"},
    {468 /* file_getattr */, "fpbnF"},
    {469 /* file_setattr */, "fphnF"},
    {SYS_bind, "fal"},
    {SYS_connect, "fal"},
    {SYS_sendto, "fhnFal"},
    {SYS_sendmsg, "fmF"},
    {SYS_sendmmsg, "fMnF"},
    {SYS_recvfrom, "fbnFbL"},
    {SYS_recvmsg, "fmF"},
    {SYS_accept4, "fbLF"},
    {SYS_getsockname, "fbL"},
    {SYS_getpeername, "fbL"},
    {SYS_io_uring_setup, "nb"},
};
#define NB_CALLS (sizeof(CALLS) / sizeof(CALLS[0]))

static uint64_t state;

static uint64_t next_random(void)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static uint64_t pick(uint64_t bound)
{
    return next_random() % bound;
}

static long page;
/* Where the kernel may write, strings may lie, and the unmapped page right after. */
static char *scratch;
static char *unmapped;
static const size_t SCRATCH = 3 * 65536;

static const char *const PATHS[] = {
    "",
    "/",
    ".",
    "..",
    "/tmp",
    "/tmp/fz",
    "/tmp/fz/a",
    "/tmp/fz/link",
    "/tmp/fz/dangling",
    "/tmp/fz/dir/../a",
    "fz/a",
    "/proc/self/fd/3",
    "/proc/self/cwd",
    "/proc/1/exe",
    "/proc/self/root/tmp",
    "/proc/thread-self/fd",
    "/proc/1/root",
    "/proc/self/task",
    "/../../../etc/hostname",
    "////tmp//fz/",
    "/tmp/fz/sock",
    "/bin",
    "/etc/passwd",
};

/* A path: one of the list, random bytes, a long one, or one that runs into the unmapped page. */
static uint64_t random_path(void)
{
    char *text = scratch + pick(SCRATCH / 2);
    switch (pick(6)) {
    case 0: {
        size_t length = pick(200);
        for (size_t i = 0; i < length; i++)
            text[i] = "/a.b\0/..x"[pick(9)];
        text[length] = '\0';
        return (uint64_t)(uintptr_t)text;
    }
    case 1: {
        size_t length = 4090 + pick(12);
        memset(text, 'a', length);
        text[0] = '/';
        text[length] = '\0';
        return (uint64_t)(uintptr_t)text;
    }
    case 2: {
        size_t length = 1 + pick(64);
        char *end = unmapped - length;
        memset(end, '/', length);
        return (uint64_t)(uintptr_t)end;
    }
    default:
        return (uint64_t)(uintptr_t)PATHS[pick(sizeof(PATHS) / sizeof(PATHS[0]))];
    }
}

static int fds[8];

static uint64_t random_fd(void)
{
    switch (pick(4)) {
    case 0:
        return (uint64_t)(long)AT_FDCWD;
    case 1:
        return (uint64_t)(long)fds[pick(8)];
    case 2:
        return pick(24);
    default:
        return next_random();
    }
}

/* A bad pointer: null, a low address, the unmapped page, a kernel address. */
static uint64_t bad_pointer(void)
{
    static const uint64_t BAD[] = {0, 8, 4096, 0xffffffffffffff00ull, 0x7fffffffffffull};
    if (pick(2) == 0)
        return (uint64_t)(uintptr_t)unmapped + pick(64);
    return BAD[pick(sizeof(BAD) / sizeof(BAD[0]))];
}

static uint64_t scratch_pointer(void)
{
    return (uint64_t)(uintptr_t)(scratch + SCRATCH / 2 + pick(SCRATCH / 2 - 4096));
}

static uint64_t random_size(void)
{
    static const uint64_t SIZES[] = {0, 1, 2, 3, 16, 108, 109, 110, 111, 128, 4095, 4096, 4097};
    if (pick(4) == 0)
        return next_random();
    return SIZES[pick(sizeof(SIZES) / sizeof(SIZES[0]))];
}

/* A Unix-socket address with a random path, often filling the whole field. */
static uint64_t random_address(void)
{
    struct sockaddr_un *address = (struct sockaddr_un *)(uintptr_t)scratch_pointer();
    address->sun_family = pick(4) == 0 ? (sa_family_t)pick(50) : AF_UNIX;
    const char *path = (const char *)(uintptr_t)random_path();
    size_t length = pick(3) == 0 ? sizeof(address->sun_path) : strnlen(path, 120);
    for (size_t i = 0; i < sizeof(address->sun_path); i++)
        address->sun_path[i] = i < length ? (path[i] != '\0' ? path[i] : 'x') : '\0';
    return (uint64_t)(uintptr_t)address;
}

/* A message header (or an array of them) naming random addresses. */
static uint64_t random_messages(int count)
{
    struct mmsghdr *messages = (struct mmsghdr *)(uintptr_t)scratch_pointer();
    for (int i = 0; i < count; i++) {
        struct msghdr *header = &messages[i].msg_hdr;
        header->msg_name =
            pick(4) == 0 ? (void *)(uintptr_t)bad_pointer() : (void *)(uintptr_t)random_address();
        header->msg_namelen = (socklen_t)random_size();
        header->msg_iov = NULL;
        header->msg_iovlen = 0;
        header->msg_control = NULL;
        header->msg_controllen = 0;
        header->msg_flags = 0;
    }
    return (uint64_t)(uintptr_t)messages;
}

static uint64_t random_arg(char kind)
{
    if (pick(8) == 0)
        kind = "pfFbnalLmh-"[pick(11)];
    switch (kind) {
    case 'p':
        return pick(8) == 0 ? bad_pointer() : random_path();
    case 'f':
        return random_fd();
    case 'F':
        return pick(2) == 0 ? next_random() & 0xffffff : 1ull << pick(32);
    case 'c':
        return pick(9);
    case 'b':
    case 'h':
        return pick(6) == 0 ? bad_pointer() : scratch_pointer();
    case 'n':
    case 'l':
        return random_size();
    case 'a':
        return pick(6) == 0 ? bad_pointer() : random_address();
    case 'L': {
        if (pick(6) == 0)
            return bad_pointer();
        uint32_t *length = (uint32_t *)(uintptr_t)scratch_pointer();
        *length = (uint32_t)random_size();
        return (uint64_t)(uintptr_t)length;
    }
    case 'm':
        return pick(6) == 0 ? bad_pointer() : random_messages(1);
    case 'M':
        return pick(6) == 0 ? bad_pointer() : random_messages(4);
    default:
        return next_random();
    }
}

static sigjmp_buf recover;

static void on_fault(int signal)
{
    (void)signal;
    siglongjmp(recover, 1);
}

/* Descriptors of every kind the calls care about; none that a call could block on. */
static void open_descriptors(void)
{
    mkdir("/tmp/fz", 0755);
    mkdir("/tmp/fz/dir", 0755);
    close(open("/tmp/fz/a", O_CREAT | O_WRONLY, 0644));
    symlink("/tmp/fz/a", "/tmp/fz/link");
    symlink("/tmp/fz/nowhere", "/tmp/fz/dangling");
    fds[0] = open("/tmp/fz", O_RDONLY | O_DIRECTORY);
    fds[1] = open("/tmp/fz/link", O_PATH | O_NOFOLLOW);
    fds[2] = open("/tmp/fz/a", O_RDWR);
    fds[3] = open("/", O_PATH);
    fds[4] = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    fds[5] = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fds[6] = -1;
    fds[7] = open("/proc/self", O_RDONLY | O_DIRECTORY);
    struct sockaddr_un address = {.sun_family = AF_UNIX, .sun_path = "/tmp/fz/sock"};
    unlink(address.sun_path);
    bind(fds[4], (struct sockaddr *)&address, sizeof(address));
}

static void fuzz(long first, long count)
{
    struct sigaction action = {.sa_handler = on_fault, .sa_flags = SA_NODEFER};
    for (int signal = 1; signal < 32; signal++) {
        if (signal != SIGKILL && signal != SIGSTOP && signal != SIGCHLD)
            sigaction(signal, &action, NULL);
    }
    open_descriptors();

    for (long call = first; call < first + count; call++) {
        if (sigsetjmp(recover, 1) != 0)
            continue;
        int index = (int)pick(NB_CALLS);
        uint64_t args[6] = {0};
        const char *kinds = CALLS[index].args;
        for (int i = 0; i < 6; i++)
            args[i] = random_arg(kinds[i] != '\0' ? kinds[i] : '-');
        long number = CALLS[index].number;
        /* Nothing may block: opened FIFOs, received messages. */
        if (number == SYS_openat)
            args[2] |= O_NONBLOCK;
#ifdef SYS_open
        if (number == SYS_open)
            args[1] |= O_NONBLOCK;
#endif
        if (number == SYS_recvfrom || number == SYS_recvmsg)
            args[number == SYS_recvfrom ? 3 : 2] |= MSG_DONTWAIT;
        if (number == SYS_accept4)
            args[3] |= SOCK_NONBLOCK;
        if (number == SYS_openat2 && args[2] != 0 && (char *)(uintptr_t)args[2] >= scratch &&
            (char *)(uintptr_t)args[2] < unmapped) {
            /* struct open_how: its flags may ask for a FIFO too. */
            uint64_t *how = (uint64_t *)(uintptr_t)args[2];
            how[0] |= O_NONBLOCK;
        }
        long result = syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
        /* Descriptors that the calls opened, but never the standard ones or the kept ones. */
        if (result > 20 && result < 1024)
            close((int)result);
        if (number == SYS_chdir || number == SYS_fchdir)
            chdir("/");
    }
}

int main(int argc, char *argv[])
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: syscall_fuzz SEED COUNT [SECONDS]\n");
        return 2;
    }
    /* The paths are absolute: outside a throwaway guest root, and with root's rights, the calls
     * would rename, chmod and remove the machine's own files. */
    if (geteuid() == 0 || access("/tmp/.syscall_fuzz_root", F_OK) != 0) {
        fprintf(stderr, "syscall_fuzz: only as an ordinary user in a root that has "
                        "/tmp/.syscall_fuzz_root\n");
        return 2;
    }
    state = strtoull(argv[1], NULL, 0) | 1;
    long count = strtol(argv[2], NULL, 0);
    time_t deadline = argc == 4 ? time(NULL) + strtol(argv[3], NULL, 0) : 0;
    page = sysconf(_SC_PAGESIZE);
    scratch =
        mmap(NULL, SCRATCH + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (scratch == MAP_FAILED)
        return 1;
    unmapped = scratch + SCRATCH;
    munmap(unmapped, page);

    /* Each child carries on where the last one died. */
    long done = 0;
    while (done < count && (deadline == 0 || time(NULL) < deadline)) {
        long batch = count - done < 1000 ? count - done : 1000;
        pid_t child = fork();
        if (child < 0)
            return 1;
        if (child == 0) {
            fuzz(done, batch);
            _exit(0);
        }
        int status;
        if (waitpid(child, &status, 0) < 0)
            return 1;
        done += batch;
        next_random();
    }
    printf("calls: %ld\n", done);
    return 0;
}
