/* containment CHECK [ARG...]: tries one way out of the guest view and prints one "label: result"
 * line per attempt, a result being a value, an errno name, or "found"/"absent" for a path that
 * the call did or did not reach. Checks: refused HOSTFILE, newer GUESTFILE HOSTFILE, untraced
 * HOSTFILE, tracer, sockets DIR HOSTSOCKET, outside_sender DIR, readlink_empty LINK, threads. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "show.h"

/* Numbers shared by every processor, which older headers may lack. */
enum {
    NR_io_uring_setup = 425,
    NR_setxattrat = 463,
    NR_getxattrat = 464,
    NR_listxattrat = 465,
    NR_removexattrat = 466,
    NR_open_tree_attr = 467,
    NR_file_getattr = 468,
    NR_file_setattr = 469,
    /* Past every call the tracer knows. */
    NR_unknown = 470,
};

/* ENOENT means the path was not there, ENOSYS that the kernel lacks the call; any other answer
 * means the call reached the file. */
static const char *reach(long result)
{
    if (result >= 0)
        return "found";
    return errno == ENOENT ? "absent" : errno == ENOSYS ? "ENOSYS" : "found";
}

static int check_refused(const char *host_file)
{
    char params[120] = {0}; /* struct io_uring_params */
    show("io_uring_setup", syscall(NR_io_uring_setup, 4, params));
    show("unknown", syscall(NR_unknown, host_file, O_RDONLY));
#ifdef __x86_64__
    /* The i386 table through int 0x80, with the string where 32-bit pointers reach: 5 is open
     * there, fstat in the 64-bit table. */
    char *low =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED)
        return 1;
    snprintf(low, 4096, "%s", host_file);
    long result;
    __asm__ volatile("int $0x80"
                     : "=a"(result)
                     : "a"(5L), "b"((long)(uintptr_t)low), "c"(0L), "d"(0L)
                     : "memory");
    if (result < 0) {
        errno = (int)-result;
        result = -1;
    }
    show("int80_open", result);
    show("x32_open", syscall(0x40000000 | 2, host_file, O_RDONLY));
#endif
    return 0;
}

/* The path calls newer than the C library: each on a file only the guest has, and on one only
 * the host has. */
static long call_newer(long number, const char *path)
{
    char buffer[256] = {0};
    struct {
        uint64_t value;
        uint32_t size;
        uint32_t flags;
    } xattr = {(uint64_t)(uintptr_t)buffer, sizeof(buffer), 0};

    switch (number) {
    case NR_setxattrat:
        xattr.size = 1;
        return syscall(number, AT_FDCWD, path, 0, "user.ovrin", &xattr, sizeof(xattr));
    case NR_getxattrat:
        return syscall(number, AT_FDCWD, path, 0, "user.ovrin", &xattr, sizeof(xattr));
    case NR_listxattrat:
        return syscall(number, AT_FDCWD, path, 0, buffer, sizeof(buffer));
    case NR_removexattrat:
        return syscall(number, AT_FDCWD, path, 0, "user.ovrin");
    case NR_open_tree_attr:
        return syscall(number, AT_FDCWD, path, 0, NULL, 0);
    default: /* file_getattr, file_setattr: a zeroed struct file_attr */
        return syscall(number, AT_FDCWD, path, buffer, 24, 0);
    }
}

static int check_newer(const char *guest_file, const char *host_file)
{
    static const struct {
        const char *name;
        long number;
    } calls[] = {
        {"getxattrat", NR_getxattrat},         {"setxattrat", NR_setxattrat},
        {"listxattrat", NR_listxattrat},       {"removexattrat", NR_removexattrat},
        {"open_tree_attr", NR_open_tree_attr}, {"file_getattr", NR_file_getattr},
        {"file_setattr", NR_file_setattr},
    };
    for (size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); i++) {
        const char *guest = reach(call_newer(calls[i].number, guest_file));
        printf("%s: guest %s", calls[i].name, guest);
        printf(" host %s\n", reach(call_newer(calls[i].number, host_file)));
    }
    return 0;
}

/* A child made with CLONE_UNTRACED, by clone and by clone3, tries the host file. */
static int check_untraced(const char *host_file)
{
    long pid = syscall(SYS_clone, CLONE_UNTRACED | SIGCHLD, 0, 0, 0, 0);
    if (pid == 0) {
        show("clone_child", syscall(SYS_openat, AT_FDCWD, host_file, O_RDONLY));
        _exit(0);
    }
    waitpid((pid_t)pid, NULL, 0);

    struct clone_args args = {.flags = CLONE_UNTRACED, .exit_signal = SIGCHLD};
    pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid == 0) {
        show("clone3_child", syscall(SYS_openat, AT_FDCWD, host_file, O_RDONLY));
        _exit(0);
    }
    if (pid < 0)
        show("clone3", pid);
    else
        waitpid((pid_t)pid, NULL, 0);
    printf("clone3_flags: %#llx\n", (unsigned long long)args.flags);
    return 0;
}

/* The tracer's memory and descriptors, as its own user could reach them. */
static int check_tracer(void)
{
    char path[64];
    pid_t tracer = getppid();
    snprintf(path, sizeof(path), "/proc/%d/mem", (int)tracer);
    show("mem", syscall(SYS_openat, AT_FDCWD, path, O_RDWR));
    long pidfd = syscall(SYS_pidfd_open, tracer, 0);
    show("pidfd_getfd", pidfd < 0 ? pidfd : syscall(SYS_pidfd_getfd, pidfd, 0, 0));
    return 0;
}

static socklen_t unix_address(struct sockaddr_un *address, const char *dir, const char *name)
{
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    snprintf(address->sun_path, sizeof(address->sun_path), "%s%s", dir, name);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(address->sun_path) + 1);
}

/* Datagrams between two sockets bound in DIR, by every call that names the peer, and one to a
 * socket the host has. */
static int check_sockets(const char *dir, const char *host_socket)
{
    struct sockaddr_un server_address, client_address, from;
    socklen_t server_length = unix_address(&server_address, dir, "/server");
    socklen_t client_length = unix_address(&client_address, dir, "/client");
    int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    int client = socket(AF_UNIX, SOCK_DGRAM, 0);
    if (bind(server, (struct sockaddr *)&server_address, server_length) < 0 ||
        bind(client, (struct sockaddr *)&client_address, client_length) < 0) {
        show("bind", -1);
        return 1;
    }
    char buffer[16];

    show("sendto", syscall(SYS_sendto, client, "a", 1, 0, &server_address, server_length));
    socklen_t from_length = sizeof(from);
    memset(&from, 0, sizeof(from));
    long result = syscall(SYS_recvfrom, server, buffer, sizeof(buffer), 0, &from, &from_length);
    printf("recvfrom: %ld %u %s\n", result, (unsigned)from_length, from.sun_path);

    struct iovec iov = {"bc", 2};
    struct msghdr message = {.msg_name = &server_address,
                             .msg_namelen = server_length,
                             .msg_iov = &iov,
                             .msg_iovlen = 1};
    show("sendmsg", syscall(SYS_sendmsg, client, &message, 0));
    struct iovec in = {buffer, sizeof(buffer)};
    memset(&from, 0, sizeof(from));
    struct msghdr received = {
        .msg_name = &from, .msg_namelen = sizeof(from), .msg_iov = &in, .msg_iovlen = 1};
    result = syscall(SYS_recvmsg, server, &received, 0);
    printf("recvmsg: %ld %u %s\n", result, (unsigned)received.msg_namelen, from.sun_path);

    struct iovec parts[2] = {{"d", 1}, {"ef", 2}};
    struct mmsghdr messages[2];
    memset(messages, 0, sizeof(messages));
    for (int i = 0; i < 2; i++) {
        messages[i].msg_hdr.msg_name = &server_address;
        messages[i].msg_hdr.msg_namelen = server_length;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    result = syscall(SYS_sendmmsg, client, messages, 2, 0);
    printf("sendmmsg: %ld %u %u\n", result, messages[0].msg_len, messages[1].msg_len);
    struct sockaddr_un froms[2];
    struct iovec ins[2] = {{buffer, sizeof(buffer)}, {buffer, sizeof(buffer)}};
    memset(messages, 0, sizeof(messages));
    memset(froms, 0, sizeof(froms));
    for (int i = 0; i < 2; i++) {
        messages[i].msg_hdr.msg_name = &froms[i];
        messages[i].msg_hdr.msg_namelen = sizeof(froms[i]);
        messages[i].msg_hdr.msg_iov = &ins[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    result = syscall(SYS_recvmmsg, server, messages, 2, MSG_DONTWAIT, NULL);
    printf("recvmmsg: %ld %u %u %s %u %u %s\n", result, messages[0].msg_len,
           (unsigned)messages[0].msg_hdr.msg_namelen, froms[0].sun_path, messages[1].msg_len,
           (unsigned)messages[1].msg_hdr.msg_namelen, froms[1].sun_path);

    struct sockaddr_un host_address;
    socklen_t host_length = unix_address(&host_address, host_socket, "");
    show("sendto_host", syscall(SYS_sendto, client, "x", 1, 0, &host_address, host_length));
    message.msg_name = &host_address;
    message.msg_namelen = host_length;
    show("sendmsg_host", syscall(SYS_sendmsg, client, &message, 0));
    return 0;
}

/* A datagram from a sender outside the guest view, which the test sends once DIR/inbox exists:
 * its address is not shown. */
static int check_outside_sender(const char *dir)
{
    struct sockaddr_un address, from;
    socklen_t length = unix_address(&address, dir, "/inbox");
    int inbox = socket(AF_UNIX, SOCK_DGRAM, 0);
    struct timeval timeout = {10, 0};
    setsockopt(inbox, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    if (bind(inbox, (struct sockaddr *)&address, length) < 0) {
        show("bind", -1);
        return 1;
    }
    char buffer[16];
    socklen_t from_length = sizeof(from);
    memset(&from, 0, sizeof(from));
    long result = syscall(SYS_recvfrom, inbox, buffer, sizeof(buffer), 0, &from, &from_length);
    if (result < 0)
        show("recvfrom", result);
    else
        printf("recvfrom: %ld %u \"%s\"\n", result, (unsigned)from_length, from.sun_path);
    return 0;
}

/* readlinkat with an empty path reads the link that an O_PATH descriptor stands for. */
static int check_readlink_empty(const char *link)
{
    char buffer[4096];
    int fd = open(link, O_PATH | O_NOFOLLOW);
    memset(buffer, 0, sizeof(buffer));
    show_text("full", syscall(SYS_readlinkat, fd, "", buffer, sizeof(buffer) - 1), buffer);
    memset(buffer, 0, sizeof(buffer));
    show_text("four", syscall(SYS_readlinkat, fd, "", buffer, 4), buffer);
    show("cwd", syscall(SYS_readlinkat, AT_FDCWD, "", buffer, sizeof(buffer)));
    return 0;
}

/* What /proc says of the calling thread, asked by the thread itself. */
static void *show_thread(void *label)
{
    char path[128], buffer[256];
    prctl(PR_SET_NAME, label);
    long tid = syscall(SYS_gettid);

    snprintf(path, sizeof(path), "%d/task/%ld", (int)getpid(), tid);
    memset(buffer, 0, sizeof(buffer));
    readlink("/proc/thread-self", buffer, sizeof(buffer) - 1);
    printf("%s thread-self: %s\n", (char *)label, strcmp(buffer, path) == 0 ? "own" : buffer);

    int fd = open("/proc/thread-self/comm", O_RDONLY);
    memset(buffer, 0, sizeof(buffer));
    show_text("comm", fd < 0 ? -1 : read(fd, buffer, sizeof(buffer) - 1), buffer);

    static const char *const links[] = {"exe", "cwd", "root"};
    for (int i = 0; i < 3; i++) {
        snprintf(path, sizeof(path), "/proc/self/task/%ld/%s", tid, links[i]);
        memset(buffer, 0, sizeof(buffer));
        show_text(links[i], readlink(path, buffer, sizeof(buffer) - 1), buffer);
        snprintf(path, sizeof(path), "/proc/thread-self/%s", links[i]);
        memset(buffer, 0, sizeof(buffer));
        show_text(links[i], readlink(path, buffer, sizeof(buffer) - 1), buffer);
    }
    return NULL;
}

static int check_threads(void)
{
    if (chdir("/tmp") < 0)
        return 1;
    show_thread("leader");
    pthread_t thread;
    if (pthread_create(&thread, NULL, show_thread, "worker") != 0)
        return 1;
    pthread_join(thread, NULL);
    return 0;
}

int main(int argc, char *argv[])
{
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc == 3 && strcmp(argv[1], "refused") == 0)
        return check_refused(argv[2]);
    if (argc == 4 && strcmp(argv[1], "newer") == 0)
        return check_newer(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "untraced") == 0)
        return check_untraced(argv[2]);
    if (argc == 2 && strcmp(argv[1], "tracer") == 0)
        return check_tracer();
    if (argc == 4 && strcmp(argv[1], "sockets") == 0)
        return check_sockets(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "outside_sender") == 0)
        return check_outside_sender(argv[2]);
    if (argc == 3 && strcmp(argv[1], "readlink_empty") == 0)
        return check_readlink_empty(argv[2]);
    if (argc == 2 && strcmp(argv[1], "threads") == 0)
        return check_threads();
    fprintf(stderr, "usage: containment CHECK [ARG...]\n");
    return 2;
}
