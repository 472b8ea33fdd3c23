/* unix_addresses DIR: binds, connects and sends to Unix-socket names of every kind (relative,
 * absolute as given, a full 108-byte field, abstract, unnamed) from the working directory DIR,
 * and prints every address that the kernel hands back, byte for byte, with its length. Run in
 * the same directory natively and traced, the two outputs must be the same. */
#define _GNU_SOURCE
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "show.h"

#define PATH_OFFSET offsetof(struct sockaddr_un, sun_path)
#define FILL 0xa5

static const char *dir;

/* A buffer larger than any address, so that a length past the structure shows. */
union address {
    struct sockaddr_un un;
    struct sockaddr_storage storage;
    unsigned char bytes[sizeof(struct sockaddr_storage)];
};

/* An address of `length` bytes whose path field starts with the `size` bytes of `name`. */
static socklen_t make_address(union address *address, const char *name, size_t size,
                              socklen_t length)
{
    memset(address, 0, sizeof(*address));
    address->un.sun_family = AF_UNIX;
    memcpy(address->un.sun_path, name, size);
    return length;
}

/* The usual length: family, name and its terminator. */
static socklen_t named(union address *address, const char *name)
{
    return make_address(address, name, strlen(name), PATH_OFFSET + strlen(name) + 1);
}

/* What the kernel wrote: the length it reported, the family, and the path bytes within the
 * buffer's `capacity`, escaped; "|" marks the end of what was written, and any byte past it
 * that changed is reported. */
static void print_address(const char *label, long result, const union address *address,
                          socklen_t length, socklen_t capacity)
{
    if (result < 0) {
        show(label, result);
        return;
    }
    char text[4 * sizeof(*address) + 64];
    size_t at = 0;
    socklen_t written = length < capacity ? length : capacity;
    if (written >= sizeof(sa_family_t))
        at += sprintf(text + at, "family %d ", address->un.sun_family);
    for (socklen_t i = PATH_OFFSET; i < written; i++) {
        unsigned char c = address->bytes[i];
        if (c == 0)
            at += sprintf(text + at, "\\0");
        else if (c < ' ' || c > '~' || c == '\\')
            at += sprintf(text + at, "\\x%02x", c);
        else
            text[at++] = (char)c;
    }
    text[at++] = '|';
    text[at] = '\0';
    for (size_t i = written; i < sizeof(*address); i++)
        if (address->bytes[i] != FILL) {
            sprintf(text + at, " wrote past the buffer at %zu", i);
            break;
        }
    printf("%s: %ld len %u %s\n", label, result, (unsigned)length, text);
}

static void clear(union address *address)
{
    memset(address, FILL, sizeof(*address));
}

typedef int (*name_call)(int, struct sockaddr *, socklen_t *);

/* getsockname or getpeername of `fd` into a buffer of `capacity` bytes. */
static void print_name(const char *label, name_call call, int fd, socklen_t capacity)
{
    union address address;
    clear(&address);
    socklen_t length = capacity;
    long result = call(fd, (struct sockaddr *)&address, &length);
    print_address(label, result, &address, length, capacity);
}

/* An autobound name is random: only its form is printed. */
static void print_autobound(const char *label, int fd)
{
    union address address;
    clear(&address);
    socklen_t length = sizeof(address);
    long result = getsockname(fd, (struct sockaddr *)&address, &length);
    if (result < 0) {
        show(label, result);
        return;
    }
    int hex = 1;
    for (socklen_t i = PATH_OFFSET + 1; i < length; i++)
        hex = hex && strchr("0123456789abcdef", address.bytes[i]) != NULL;
    printf("%s: len %u abstract %d hex %d\n", label, (unsigned)length,
           length > PATH_OFFSET && address.un.sun_path[0] == '\0', hex);
}

/* A stream server bound with `address`, a client connected with `target`, and every name that
 * either side sees. */
static void stream_case(const char *label, const union address *address, socklen_t length,
                        const union address *target, socklen_t target_length)
{
    char line[64];
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    snprintf(line, sizeof(line), "%s bind", label);
    long result = bind(server, (const struct sockaddr *)address, length);
    show(line, result);
    if (result < 0) {
        close(server);
        return;
    }
    listen(server, 4);
    snprintf(line, sizeof(line), "%s getsockname", label);
    print_name(line, getsockname, server, sizeof(union address));

    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    snprintf(line, sizeof(line), "%s connect", label);
    result = connect(client, (const struct sockaddr *)target, target_length);
    show(line, result);
    if (result == 0) {
        snprintf(line, sizeof(line), "%s getpeername", label);
        print_name(line, getpeername, client, sizeof(union address));
        union address peer;
        clear(&peer);
        socklen_t peer_length = sizeof(peer);
        int accepted = accept(server, (struct sockaddr *)&peer, &peer_length);
        snprintf(line, sizeof(line), "%s accept", label);
        print_address(line, accepted, &peer, peer_length, sizeof(peer));
        /* An accepted socket carries the listener's name. */
        snprintf(line, sizeof(line), "%s accepted getsockname", label);
        print_name(line, getsockname, accepted, sizeof(union address));
        close(accepted);
    }
    close(client);
    close(server);
}

/* Names as the guest gives them come back as given. */
static void check_given_names(void)
{
    union address address, target;
    char absolute[256];

    socklen_t length = named(&address, "rel");
    stream_case("relative", &address, length, &address, length);
    unlink("rel");

    snprintf(absolute, sizeof(absolute), "%s/dot", dir);
    length = named(&address, "./dot");
    socklen_t target_length = named(&target, absolute);
    stream_case("dot", &address, length, &target, target_length);
    unlink("dot");

    snprintf(absolute, sizeof(absolute), "%s/abs", dir);
    length = named(&address, absolute);
    target_length = named(&target, "abs");
    stream_case("absolute", &address, length, &target, target_length);
    unlink("abs");

    /* Not the canonical path: a "..", a doubled slash and a link to the directory. */
    mkdir("sub", 0755);
    symlink(".", "here");
    snprintf(absolute, sizeof(absolute), "%s/sub/..//here/odd", dir);
    length = named(&address, absolute);
    target_length = named(&target, "odd");
    stream_case("uncanonical", &address, length, &target, target_length);
    unlink("odd");

    /* Only the bytes within the length count; what follows a terminator doesn't. */
    length = make_address(&address, "shortXYZ", 8, PATH_OFFSET + 5);
    target_length = named(&target, "short");
    stream_case("cut_by_length", &address, length, &target, target_length);
    unlink("short");
    length = make_address(&address, "pad\0junk", 8, sizeof(struct sockaddr_un));
    target_length = named(&target, "pad");
    stream_case("padded", &address, length, &target, target_length);
    unlink("pad");

    /* Too long for the structure, or no name at all. */
    length = named(&address, "toolong");
    stream_case("length_111", &address, sizeof(struct sockaddr_un) + 1, &address, length);
    stream_case("length_1", &address, 1, &address, length);
}

/* Names that fill the path field, with and without its last byte, relative and absolute. */
static void check_full_field(void)
{
    size_t field = sizeof(((struct sockaddr_un *)0)->sun_path);
    char name[256];
    union address address;

    for (size_t size = field - 1; size <= field; size++) {
        memset(name, 'f', size);
        name[size] = '\0';
        socklen_t length = make_address(&address, name, size, sizeof(struct sockaddr_un));
        char label[32];
        snprintf(label, sizeof(label), "relative_%zu", size);
        stream_case(label, &address, length, &address, length);
        unlink(name);
    }
    size_t prefix = strlen(dir) + 1;
    if (prefix + 8 < field) {
        snprintf(name, sizeof(name), "%s/", dir);
        memset(name + prefix, 'g', field - prefix);
        name[field] = '\0';
        socklen_t length = make_address(&address, name, field, sizeof(struct sockaddr_un));
        stream_case("absolute_108", &address, length, &address, length);
        struct stat st;
        show("absolute_108 is_socket", stat(name, &st) < 0 ? -1 : S_ISSOCK(st.st_mode));
        show("absolute_108 unlink", unlink(name));
    }
}

/* A buffer shorter than the name gets its first bytes, and the whole length is reported. */
static void check_short_buffers(void)
{
    union address address;
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    socklen_t length = named(&address, "a-name-of-some-length");
    if (bind(fd, (struct sockaddr *)&address, length) < 0) {
        show("short_buffers bind", -1);
        return;
    }
    static const socklen_t capacities[] = {0, 1, 2, 3, 10, 23, 24, 25, 109, 110};
    for (size_t i = 0; i < sizeof(capacities) / sizeof(capacities[0]); i++) {
        char label[32];
        snprintf(label, sizeof(label), "capacity_%u", (unsigned)capacities[i]);
        print_name(label, getsockname, fd, capacities[i]);
    }
    union address unused;
    socklen_t negative = (socklen_t)-1;
    show("capacity_negative", getsockname(fd, (struct sockaddr *)&unused, &negative));
    close(fd);
    unlink("a-name-of-some-length");

    /* A buffer the program can't write: no address, and accept gives no descriptor. */
    void *read_only = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    socklen_t *lengths =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    length = named(&address, "read-only");
    bind(server, (struct sockaddr *)&address, length);
    bind(client, (struct sockaddr *)&unused, named(&unused, "client"));
    listen(server, 1);
    connect(client, (struct sockaddr *)&address, length);
    *lengths = sizeof(address);
    show("read_only getsockname", getsockname(server, read_only, lengths));
    show("read_only accept", accept(server, read_only, lengths));
    int next = dup(0);
    show("read_only next descriptor", next);
    char byte;
    show("read_only client reads", read(client, &byte, 1));
    close(next);
    close(client);

    /* A length the kernel can't read: it takes the connection all the same, then fails. */
    client = socket(AF_UNIX, SOCK_STREAM, 0);
    connect(client, (struct sockaddr *)&address, length);
    show("unreadable length accept", accept(server, (struct sockaddr *)&unused, (socklen_t *)8));
    show("unreadable length client reads", recv(client, &byte, 1, MSG_DONTWAIT));
    close(client);
    close(server);
    unlink("read-only");
    unlink("client");
}

/* Datagrams: the sender's name as recvfrom, recvmsg and recvmmsg give it, for every way of
 * naming the receiver. */
static void check_datagrams(void)
{
    union address inbox_address, sender_address, to;
    char absolute[256];
    int inbox = socket(AF_UNIX, SOCK_DGRAM, 0);
    int sender = socket(AF_UNIX, SOCK_DGRAM, 0);
    show("datagram bind inbox",
         bind(inbox, (struct sockaddr *)&inbox_address, named(&inbox_address, "inbox")));
    show("datagram bind sender",
         bind(sender, (struct sockaddr *)&sender_address, named(&sender_address, "./sender")));

    snprintf(absolute, sizeof(absolute), "%s/inbox", dir);
    show("sendto relative", sendto(sender, "a", 1, 0, (struct sockaddr *)&to, named(&to, "inbox")));
    show("sendto absolute",
         sendto(sender, "b", 1, 0, (struct sockaddr *)&to, named(&to, absolute)));
    struct msghdr message = {0};
    struct iovec piece = {"c", 1};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_name = &to;
    message.msg_namelen = named(&to, "inbox");
    show("sendmsg relative", sendmsg(sender, &message, 0));
    message.msg_namelen = named(&to, absolute);
    show("sendmsg absolute", sendmsg(inbox, &message, 0));

    static const socklen_t capacities[] = {sizeof(union address), 5};
    char data[4];
    for (size_t i = 0; i < 2; i++) {
        union address from;
        clear(&from);
        socklen_t from_length = capacities[i];
        long result =
            recvfrom(inbox, data, sizeof(data), 0, (struct sockaddr *)&from, &from_length);
        print_address(i == 0 ? "recvfrom" : "recvfrom short", result, &from, from_length,
                      capacities[i]);
    }

    union address from;
    clear(&from);
    char buffer[4];
    struct iovec in = {buffer, sizeof(buffer)};
    struct msghdr received = {0};
    received.msg_name = &from;
    received.msg_namelen = 7;
    received.msg_iov = &in;
    received.msg_iovlen = 1;
    long result = recvmsg(inbox, &received, 0);
    print_address("recvmsg short", result, &from, received.msg_namelen, 7);
    /* The inbox sent the last one to itself. */
    clear(&from);
    received.msg_namelen = sizeof(from);
    result = recvmsg(inbox, &received, 0);
    print_address("recvmsg", result, &from, received.msg_namelen, sizeof(from));

    show("sendto again", sendto(sender, "d", 1, 0, (struct sockaddr *)&to, named(&to, "inbox")));
    struct mmsghdr messages[1] = {{{0}}};
    clear(&from);
    messages[0].msg_hdr.msg_name = &from;
    messages[0].msg_hdr.msg_namelen = sizeof(from);
    messages[0].msg_hdr.msg_iov = &in;
    messages[0].msg_hdr.msg_iovlen = 1;
    result = recvmmsg(inbox, messages, 1, 0, NULL);
    print_address("recvmmsg", result, &from, messages[0].msg_hdr.msg_namelen, sizeof(from));

    /* From another process, which bound its own name. */
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int other = socket(AF_UNIX, SOCK_DGRAM, 0);
        union address own;
        bind(other, (struct sockaddr *)&own, named(&own, "child"));
        sendto(other, "e", 1, 0, (struct sockaddr *)&to, named(&to, "inbox"));
        _exit(0);
    }
    waitpid(child, NULL, 0);
    clear(&from);
    socklen_t from_length = sizeof(from);
    result = recvfrom(inbox, data, sizeof(data), 0, (struct sockaddr *)&from, &from_length);
    print_address("recvfrom child", result, &from, from_length, sizeof(from));

    close(inbox);
    close(sender);
    unlink("inbox");
    unlink("sender");
    unlink("child");
}

/* Abstract names pass as they are; sockets without a name have none. */
static void check_unnamed(void)
{
    union address address;
    /* The directory is this run's own. */
    char abstract[sizeof(address.un.sun_path)];
    int size = snprintf(abstract, sizeof(abstract), "%c%s", 0, dir);
    socklen_t length = make_address(&address, abstract, size, PATH_OFFSET + size);
    stream_case("abstract", &address, length, &address, length);
    length = make_address(&address, abstract, size, sizeof(struct sockaddr_un));
    stream_case("abstract_full", &address, length, &address, length);

    int autobound = socket(AF_UNIX, SOCK_DGRAM, 0);
    make_address(&address, "", 0, 0);
    show("autobind", bind(autobound, (struct sockaddr *)&address, sizeof(sa_family_t)));
    print_autobound("autobind getsockname", autobound);
    close(autobound);

    int pair[2];
    show("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    print_name("socketpair getsockname", getsockname, pair[0], sizeof(union address));
    print_name("socketpair getpeername", getpeername, pair[1], sizeof(union address));
    close(pair[0]);
    close(pair[1]);

    int unbound = socket(AF_UNIX, SOCK_DGRAM, 0);
    print_name("unbound getsockname", getsockname, unbound, sizeof(union address));
    close(unbound);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: unix_addresses DIR (the working directory)\n");
        return 2;
    }
    dir = argv[1];
    setvbuf(stdout, NULL, _IOLBF, 0);
    check_given_names();
    check_full_field();
    check_short_buffers();
    check_datagrams();
    check_unnamed();
    return 0;
}
