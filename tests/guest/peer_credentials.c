/* peer_credentials SOCKET-PATH [twice|long]: a server and its forked client over a Unix socket.
 * The server prints what SO_PEERCRED says of the client and the credentials that arrive with
 * the client's message, which carries SCM_CREDENTIALS with the client's own getuid and getgid
 * (in two control messages with "twice", in one four bytes too long with "long"); then the
 * client's exit status. */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

/* Connects, then blocks until the server's one-byte go before building and sending its message.
   The return value becomes the child's exit status: 0 once the message is sent, 1 when a step
   fails. */
static int client(const struct sockaddr_un *address, const char *variant)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr *)address, sizeof(*address)) < 0) {
        perror("client: connect");
        return 1;
    }
    char go;
    if (read(fd, &go, 1) != 1)
        return 1;

    struct ucred credentials = {getpid(), getuid(), getgid()};
    /* The union gives the byte buffer the alignment of a cmsghdr. It has room for two messages,
       each with the four extra bytes. */
    union {
        char buffer[2 * CMSG_SPACE(sizeof(credentials) + 4)];
        struct cmsghdr align;
    } control;
    /* Zeroes the padding and the four bytes that "long" sends after the credentials. */
    memset(&control, 0, sizeof(control));
    int count = strcmp(variant, "twice") == 0 ? 2 : 1;
    size_t extra = strcmp(variant, "long") == 0 ? 4 : 0;
    char byte = 'x';
    struct iovec iov = {&byte, 1};
    struct msghdr message = {.msg_iov = &iov,
                             .msg_iovlen = 1,
                             .msg_control = control.buffer,
                             .msg_controllen = count * CMSG_SPACE(sizeof(credentials) + extra)};
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    for (int i = 0; i < count; i++, header = CMSG_NXTHDR(&message, header)) {
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_CREDENTIALS;
        /* On a 64-bit system the 12-byte ucred gives 28 here, and 32 with "long"; CMSG_SPACE is 32
           in both cases, so only this length tells them apart. */
        header->cmsg_len = CMSG_LEN(sizeof(credentials) + extra);
        memcpy(CMSG_DATA(header), &credentials, sizeof(credentials));
    }
    /* The result counts data bytes, not control bytes, so 1 is success. */
    if (sendmsg(fd, &message, 0) != 1) {
        perror("client: sendmsg");
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 2 && argc != 3)
        return 2;
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", argv[1]);
    /* A socket file left at this path would make bind fail. */
    unlink(argv[1]);
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    if (server < 0 || bind(server, (struct sockaddr *)&address, sizeof(address)) < 0 ||
        listen(server, 1) < 0) {
        perror("server");
        return 1;
    }

    /* The socket already listens, so the child's connect is queued even if it comes before accept. */
    pid_t pid = fork();
    if (pid == 0)
        _exit(client(&address, argc == 3 ? argv[2] : ""));

    int fd = accept(server, NULL, NULL);
    struct ucred peer;
    socklen_t length = sizeof(peer);
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0) {
        perror("server: accept");
        return 1;
    }
    /* Pids change from run to run, so only the match with fork's result is printed. */
    printf("peer: pid %s, uid %u, gid %u\n", peer.pid == pid ? "client" : "other", peer.uid,
           peer.gid);

    int on = 1;
    /* The option is set before the go byte, so the client's message finds a socket that already
       takes credentials. */
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) < 0 || write(fd, "g", 1) != 1) {
        perror("server: go");
        return 1;
    }
    char byte;
    struct iovec iov = {&byte, 1};
    char buffer[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr message = {
        .msg_iov = &iov, .msg_iovlen = 1, .msg_control = buffer, .msg_controllen = sizeof(buffer)};
    /* A client that failed closes its end without a byte; this line is then skipped and the exit
       status below still shows the failure. */
    if (recvmsg(fd, &message, 0) == 1) {
        struct cmsghdr *header = CMSG_FIRSTHDR(&message);
        if (header != NULL && header->cmsg_type == SCM_CREDENTIALS) {
            struct ucred received;
            memcpy(&received, CMSG_DATA(header), sizeof(received));
            printf("received: pid %s, uid %u, gid %u\n", received.pid == pid ? "client" : "other",
                   received.uid, received.gid);
        }
    }

    int status;
    waitpid(pid, &status, 0);
    printf("client: %s %d\n", WIFEXITED(status) ? "exit" : "signal",
           WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    unlink(argv[1]);
    return 0;
}
