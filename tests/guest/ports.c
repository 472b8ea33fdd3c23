/* ports OP ARGS: the sockets of a guest server or client, each step printed; every wait ends
 * after a few seconds (alarm):
 *   bind PORT                 binds a TCP socket to 0.0.0.0:PORT: "bind(PORT) = R, port P",
 *                             P the bound port ("ephemeral" for any other than 0 after 0)
 *   serve PORT COUNT          listens on 0.0.0.0:PORT ("listening" once it does, or the errno
 *                             name of bind) and writes "hello" to COUNT clients
 *   connect ADDR PORT         TCP client: "got hello, peer port P" (getpeername)
 *   dns-serve PORT            answers one DNS query on [::1]:PORT with the address 10.1.2.3
 *   resolve NAME              the C library's resolver: "NAME has address A"
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "print_result.h"

static int port_of(const struct sockaddr_storage *address)
{
    if (address->ss_family == AF_INET6)
        return ntohs(((const struct sockaddr_in6 *)address)->sin6_port);
    return ntohs(((const struct sockaddr_in *)address)->sin_port);
}

static int bound_socket(int port, int *error)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(port)};
    *error = bind(fd, (struct sockaddr *)&address, sizeof(address));
    return fd;
}

static int local_port(int fd)
{
    struct sockaddr_storage address;
    socklen_t size = sizeof(address);
    getsockname(fd, (struct sockaddr *)&address, &size);
    return port_of(&address);
}

static int serve(int port, int count)
{
    int error;
    int fd = bound_socket(port, &error);
    if (error < 0 || listen(fd, 8) < 0) {
        print_result("listen", -1);
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    for (int i = 0; i < count; i++) {
        int client = accept(fd, NULL, NULL);
        if (client < 0)
            return 1;
        write(client, "hello\n", 6);
        close(client);
    }
    return 0;
}

static int client(const char *host, int port)
{
    struct sockaddr_storage address = {0};
    struct sockaddr_in *in = (struct sockaddr_in *)&address;
    struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&address;
    socklen_t size;
    if (inet_pton(AF_INET, host, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        size = sizeof(*in);
    } else {
        inet_pton(AF_INET6, host, &in6->sin6_addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        size = sizeof(*in6);
    }
    int fd = socket(address.ss_family, SOCK_STREAM, 0);
    /* The server may still be starting. */
    int tries = 0;
    while (connect(fd, (struct sockaddr *)&address, size) < 0) {
        if (++tries == 100) {
            print_result("connect", -1);
            return 1;
        }
        close(fd);
        fd = socket(address.ss_family, SOCK_STREAM, 0);
        usleep(50000);
    }
    char line[16] = {0};
    read(fd, line, sizeof(line) - 1);
    struct sockaddr_storage peer;
    socklen_t peer_size = sizeof(peer);
    getpeername(fd, (struct sockaddr *)&peer, &peer_size);
    printf("got %.5s, peer port %d, guest's port %d\n", line, port_of(&peer), port_of(&address));
    return 0;
}

static int dns_serve(int port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    struct sockaddr_in6 address = {
        .sin6_family = AF_INET6, .sin6_port = htons(port), .sin6_addr = IN6ADDR_LOOPBACK_INIT};
    if (bind(fd, (struct sockaddr *)&address, sizeof(address)) < 0) {
        print_result("listen", -1);
        return 1;
    }
    printf("listening\n");
    fflush(stdout);
    unsigned char packet[512];
    struct sockaddr_in6 from;
    socklen_t from_size = sizeof(from);
    ssize_t size =
        recvfrom(fd, packet, sizeof(packet) - 16, 0, (struct sockaddr *)&from, &from_size);
    if (size < 12)
        return 1;
    /* The question stays; one answer: a pointer to its name, A, IN, TTL 60, 10.1.2.3. */
    packet[2] |= 0x80;
    packet[3] = 0x80;
    packet[7] = 1;
    packet[9] = packet[11] = 0;
    static const unsigned char answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 1, 2, 3};
    memcpy(packet + size, answer, sizeof(answer));
    sendto(fd, packet, size + sizeof(answer), 0, (struct sockaddr *)&from, from_size);
    return 0;
}

static int resolve(const char *name)
{
    unsigned char answer[512];
    /* The server may still be starting: a query before its bind is refused at once. */
    int size = -1;
    for (int tries = 0; tries < 50 && size < 0; tries++) {
        size = res_query(name, ns_c_in, ns_t_a, answer, sizeof(answer));
        if (size < 0)
            usleep(100000);
    }
    ns_msg message;
    ns_rr record;
    if (size < 0 || ns_initparse(answer, size, &message) < 0 ||
        ns_parserr(&message, ns_s_an, 0, &record) < 0 || ns_rr_rdlen(record) != 4) {
        printf("%s not resolved\n", name);
        return 1;
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, ns_rr_rdata(record), text, sizeof(text));
    printf("%s has address %s\n", name, text);
    return 0;
}

int main(int argc, char *argv[])
{
    alarm(10);
    if (argc == 3 && strcmp(argv[1], "bind") == 0) {
        int error;
        int fd = bound_socket(atoi(argv[2]), &error);
        int port = local_port(fd);
        if (atoi(argv[2]) == 0 && port != 0)
            printf("bind(0) = %d, port ephemeral\n", error);
        else
            printf("bind(%s) = %d, port %d\n", argv[2], error, port);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "serve") == 0)
        return serve(atoi(argv[2]), atoi(argv[3]));
    if (argc == 4 && strcmp(argv[1], "connect") == 0)
        return client(argv[2], atoi(argv[3]));
    if (argc == 3 && strcmp(argv[1], "dns-serve") == 0)
        return dns_serve(atoi(argv[2]));
    if (argc == 3 && strcmp(argv[1], "resolve") == 0)
        return resolve(argv[2]);
    fprintf(stderr, "usage: ports OP ARGS\n");
    return 2;
}
