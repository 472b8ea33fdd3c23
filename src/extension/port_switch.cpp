/*
 * Moves privileged ports up by PORT_SHIFT on the way into the kernel and moves them back in
 * addresses returned to the guest. On entry, bind, connect, sendto, sendmsg and sendmmsg get a
 * pointer to a changed copy of the address, placed in the tracee's memory. Connections and sends
 * also record the socket and its moved destination in a small shared table. On exit from the calls
 * that return an address, that table decides whether the port is shifted back, so an entry must be
 * recorded before a reply can be translated.
 */
#include "extension/port_switch.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "arch/sysnum.h"
#include "common/talloc.h"
#include "syscall/syscall.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"
#include "tracee/tracee.h"

namespace
{

constexpr word_t SOCKADDR_MAX = 128;
// sendmmsg's count is capped by the kernel at this.
constexpr word_t MAX_MESSAGES = 1024;

// A destination that the tracer moved for one socket, so that what comes back from it is shown
// with the port the guest asked for.
struct MovedDestination {
    uint64_t socket; // inode of the socket; 0: unused entry
    // Holds the address with the port already shifted, since that is the form the kernel returns
    // and the form it is compared in.
    InetAddress moved;
};

// The "Config" of the extension, shared by every tracee: the last destinations moved.
struct PortSwitch {
    std::array<MovedDestination, 64> moved;
    // Index of the entry to overwrite next; it stays below the size of the array.
    size_t next;
};

// Identifies a socket by the inode behind its /proc descriptor link. Descriptor numbers can be
// reused and differ between processes, whereas the inode stays the same across dup and fork. Zero
// means that the descriptor can't be examined or is no socket, which matches the mark of an unused
// entry.
uint64_t socket_inode(const Tracee *tracee, word_t fd)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd/%d", tracee->pid, static_cast<int>(fd));
    struct stat status;
    if (stat(path, &status) < 0 || !S_ISSOCK(status.st_mode))
        return 0;
    return status.st_ino;
}

bool same_destination(const InetAddress &a, const InetAddress &b)
{
    // An IPv4 address fills only the first 4 of the 16 bytes. The size comes from `a` alone, which
    // is enough because the families are compared before the bytes.
    size_t size = a.family == AF_INET ? 4 : 16;
    return a.family == b.family && a.port == b.port && memcmp(a.address, b.address, size) == 0;
}

void remember(PortSwitch *config, uint64_t socket, const InetAddress &moved)
{
    if (socket == 0)
        return;
    // A known pair is not stored again; otherwise a socket that keeps sending to one destination
    // would soon push out the other entries.
    for (const MovedDestination &entry : config->moved) {
        if (entry.socket == socket && same_destination(entry.moved, moved))
            return;
    }
    config->moved[config->next] = {socket, moved};
    // With 64 entries, index 63 is followed by 0, so the 65th distinct pair replaces the first.
    config->next = (config->next + 1) % config->moved.size();
}

bool was_moved(const PortSwitch *config, uint64_t socket, const InetAddress &address)
{
    for (const MovedDestination &entry : config->moved) {
        if (socket != 0 && entry.socket == socket && same_destination(entry.moved, address))
            return true;
    }
    return false;
}

// The port is at offset 2, in network byte order, in both sockaddr_in and sockaddr_in6, so the
// family doesn't matter here.
void set_port(unsigned char *data, uint16_t port)
{
    uint16_t network = htons(port);
    memcpy(data + 2, &network, sizeof(network));
}

// bind moves a privileged port whatever its address is, while destinations move only on the local
// host: a connection to port 80 of a remote machine must still reach port 80.
enum class Wanted : uint8_t { ANY, LOCAL };

// Reads the address of `size` bytes at `address`; when its port is to move, writes the moved
// copy to new room in the tracee and returns its address there (0: left alone). The guest's own
// structure stays as it was: programs compare replies with it.
word_t move_address(Tracee *tracee, word_t address, word_t size, Wanted wanted, InetAddress *moved,
                    uint16_t *original_port)
{
    unsigned char data[SOCKADDR_MAX];
    // The size is checked before the read because `data` is a fixed buffer on the stack and the
    // guest chooses the size.
    if (address == 0 || size > SOCKADDR_MAX || read_data(tracee, data, address, size) < 0)
        return 0;
    InetAddress parsed;
    if (!parse_inet_address(data, size, &parsed) ||
        (wanted == Wanted::LOCAL && !is_localhost(parsed)))
        return 0;
    uint16_t port = switched_port(parsed.port);
    if (port == parsed.port)
        return 0;
    set_port(data, port);
    word_t copy = 0;
    // When there is no room for the copy, 0 is returned and the system call goes on with the
    // guest's own address.
    if (write_to_new_room(tracee, data, size, &copy) < 0)
        return 0;
    *original_port = parsed.port;
    *moved = parsed;
    moved->port = port;
    return copy;
}

// Address lengths are 32-bit values, so the upper half of a 64-bit register is dropped before the
// length is compared with a limit.
word_t address_size(const Tracee *tracee, Reg reg)
{
    return static_cast<uint32_t>(peek_reg(tracee, CURRENT, reg));
}

void enter_bind(Tracee *tracee)
{
    InetAddress moved;
    uint16_t port;
    word_t copy = move_address(tracee, peek_reg(tracee, CURRENT, SYSARG_2),
                               address_size(tracee, SYSARG_3), Wanted::ANY, &moved, &port);
    if (copy == 0)
        return;
    printf("\nATTENTION: A bind system call was requested on port: %d\n", port);
    poke_reg(tracee, SYSARG_2, copy);
    printf("The port has been changed. If connecting from outside the guest, use: %d\n\n",
           moved.port);
    // Flushed so that the notice appears at once even when stdout is a pipe or a file.
    fflush(stdout);
}

// connect and sendto: a destination on the local host.
void enter_destination(Tracee *tracee, PortSwitch *config, Reg address_reg, Reg size_reg)
{
    InetAddress moved;
    uint16_t port;
    word_t copy = move_address(tracee, peek_reg(tracee, CURRENT, address_reg),
                               address_size(tracee, size_reg), Wanted::LOCAL, &moved, &port);
    if (copy == 0)
        return;
    poke_reg(tracee, address_reg, copy);
    // Recorded on entry, before the result of the call is known. The descriptor comes from the
    // ORIGINAL registers, as it does in the lookup on exit.
    remember(config, socket_inode(tracee, peek_reg(tracee, ORIGINAL, SYSARG_1)), moved);
}

// A message header whose destination moves: true when `*message` was changed (msg_name then
// points at the moved copy).
bool move_message_destination(Tracee *tracee, PortSwitch *config, uint64_t socket,
                              struct msghdr *message)
{
    InetAddress moved;
    uint16_t port;
    word_t copy = move_address(tracee, reinterpret_cast<word_t>(message->msg_name),
                               message->msg_namelen, Wanted::LOCAL, &moved, &port);
    if (copy == 0)
        return false;
    // This is an address in the tracee's memory, so the tracer must not dereference it. A null
    // msg_name never gets here, because move_address returns 0 for it.
    message->msg_name = reinterpret_cast<void *>(copy);
    remember(config, socket, moved);
    return true;
}

void enter_sendmsg(Tracee *tracee, PortSwitch *config)
{
    struct msghdr message;
    if (read_data(tracee, &message, peek_reg(tracee, CURRENT, SYSARG_2), sizeof(message)) < 0)
        return;
    uint64_t socket = socket_inode(tracee, peek_reg(tracee, ORIGINAL, SYSARG_1));
    if (!move_message_destination(tracee, config, socket, &message))
        return;
    // Only the header is copied a second time; its other pointers still lead to the guest's own
    // buffers. Until the register is changed, the kernel would read the guest's header with the
    // old destination.
    word_t copy = 0;
    if (write_to_new_room(tracee, &message, sizeof(message), &copy) == 0)
        poke_reg(tracee, SYSARG_2, copy);
}

// The kernel writes the lengths sent into the copy, which the exit hands on to the guest's
// array.
void enter_sendmmsg(Tracee *tracee, PortSwitch *config)
{
    word_t count = static_cast<uint32_t>(peek_reg(tracee, CURRENT, SYSARG_3));
    if (count == 0 || count > MAX_MESSAGES)
        return;
    word_t size = count * sizeof(struct mmsghdr);
    // Allocated under the tracee's `ctx`, so no path here frees it by hand.
    auto *messages = static_cast<struct mmsghdr *>(talloc_size(tracee->ctx, size));
    if (messages == nullptr ||
        read_data(tracee, messages, peek_reg(tracee, CURRENT, SYSARG_2), size) < 0)
        return;
    uint64_t socket = socket_inode(tracee, peek_reg(tracee, ORIGINAL, SYSARG_1));
    bool changed = false;
    // `|=` evaluates its right side each time, so later messages are still moved after the first
    // change; a short-circuiting `||` would skip them.
    for (word_t i = 0; i < count; i++)
        changed |= move_message_destination(tracee, config, socket, &messages[i].msg_hdr);
    word_t copy = 0;
    if (!changed || write_to_new_room(tracee, messages, size, &copy) < 0)
        return;
    poke_reg(tracee, SYSARG_2, copy);
    tracee->call.messages_copy = copy;
    // PR_sendmmsg is listed without NEEDS_SYSEXIT, so the exit stop is requested only for calls
    // whose array was replaced.
    want_exit_stop(tracee);
}

// recvfrom, recvmsg, getpeername, accept: an address that comes back from a destination moved
// for this socket shows the port that the guest asked for; any other stays as it is (a host
// service on port 3000 is on 3000).
void exit_returned_address(Tracee *tracee, const PortSwitch *config)
{
    const CallRecord &call = tracee->call;
    if (static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) < 0 ||
        call.address_buffer == 0 || call.address_capacity <= 0)
        return;
    uint32_t length;
    if (read_data(tracee, &length, call.address_length, sizeof(length)) < 0)
        return;
    // The kernel reports the full length of an address even if it cut it to fit the buffer. With a
    // length of 16 and a capacity of 8, only 8 bytes are read, which still hold an IPv4 port and
    // address.
    word_t size = length;
    if (size > static_cast<word_t>(call.address_capacity))
        size = static_cast<word_t>(call.address_capacity);
    if (size > sizeof(sockaddr_in6))
        size = sizeof(sockaddr_in6);
    unsigned char data[sizeof(sockaddr_in6)];
    InetAddress returned;
    if (read_data(tracee, data, call.address_buffer, size) < 0 ||
        !parse_inet_address(data, size, &returned) ||
        !was_moved(config, socket_inode(tracee, peek_reg(tracee, ORIGINAL, SYSARG_1)), returned))
        return;
    // The subtraction undoes the shift in switched_port: was_moved has just matched this port with
    // a recorded one, and those are all shifted. Only the two port bytes in the guest's buffer are
    // rewritten.
    uint16_t port = htons(static_cast<uint16_t>(returned.port - PORT_SHIFT));
    write_data(tracee, call.address_buffer + 2, &port, sizeof(port));
}

// Built at start-up: with the sanitizers a table of function addresses is no constant.
const SysnumFilterEntry FILTERED_SYSNUMS[] = {
    {PR_bind, 0},
    {PR_connect, 0},
    {PR_sendto, 0},
    {PR_sendmsg, 0},
    {PR_sendmmsg, 0},
    {PR_recvfrom, NEEDS_SYSEXIT},
    {PR_recvmsg, NEEDS_SYSEXIT},
    {PR_getpeername, NEEDS_SYSEXIT},
    {PR_accept, NEEDS_SYSEXIT},
    {PR_accept4, NEEDS_SYSEXIT},
    {PR_void, 0},
};

int initialize(Extension *extension)
{
    // The name given here has to match the one that the callback passes to fetch_named.
    auto *config = new_zeroed<PortSwitch>(extension, "Config");
    if (config == nullptr)
        return -1;
    extension->config = config;
    extension->filtered_sysnums = FILTERED_SYSNUMS;
    return 0;
}

} // namespace

// Decodes family, port and address from raw bytes, with the port in host order. IPv4 needs at
// least 8 bytes and IPv6 at least 24, so trailing fields may be missing. Other families and
// shorter input give false. The result is cleared first, which leaves the unused address bytes
// zero for IPv4.
bool parse_inet_address(const unsigned char *data, uint64_t size, InetAddress *result)
{
    *result = {};
    if (size < 4)
        return false;
    uint16_t family;
    uint16_t port;
    // Copied with memcpy because the byte buffer need not be aligned for a 16-bit read.
    memcpy(&family, data, sizeof(family));
    memcpy(&port, data + 2, sizeof(port));
    if (family == AF_INET && size >= offsetof(sockaddr_in, sin_addr) + 4) {
        memcpy(result->address, data + offsetof(sockaddr_in, sin_addr), 4);
    } else if (family == AF_INET6 && size >= offsetof(sockaddr_in6, sin6_addr) + 16) {
        memcpy(result->address, data + offsetof(sockaddr_in6, sin6_addr), 16);
    } else {
        return false;
    }
    result->family = family;
    result->port = ntohs(port);
    return true;
}

bool is_localhost(const InetAddress &address)
{
    static constexpr uint8_t IPV4[4] = {127, 0, 0, 1};
    static constexpr uint8_t IPV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (address.family == AF_INET)
        return memcmp(address.address, IPV4, sizeof(IPV4)) == 0;
    return address.family == AF_INET6 && memcmp(address.address, IPV6, sizeof(IPV6)) == 0;
}

// Port 0 is returned unchanged, so a bind that lets the kernel choose a port keeps doing so.
// Callers take an unchanged result to mean that nothing is to be moved.
uint16_t switched_port(uint16_t port)
{
    return port >= 1 && port <= LAST_PRIVILEGED_PORT ? static_cast<uint16_t>(port + PORT_SHIFT)
                                                     : port;
}

int port_switch_callback(Extension *extension, ExtEvent event, word_t data1, word_t)
{
    switch (event) {
    case EXTENSION_INIT:
        return initialize(extension);
    case SYSENTER_END:
    case SYSEXIT_END:
        break;
    default:
        return 0;
    }
    if (extension->config == nullptr)
        return 0;
    auto *config = fetch_named<PortSwitch>(extension->config, "Config");
    Tracee *tracee = extension_tracee(extension);
    // The number is taken from the ORIGINAL registers, so entry and exit choose their handler by
    // the call that the guest made.
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);

    if (event == SYSEXIT_END) {
        if (sysnum == PR_recvfrom || sysnum == PR_recvmsg || sysnum == PR_getpeername ||
            sysnum == PR_accept || sysnum == PR_accept4)
            exit_returned_address(tracee, config);
        return 0;
    }
    // A negative status at the end of the entry leaves the arguments alone and records no
    // destination.
    if (static_cast<long>(data1) < 0)
        return 0;
    switch (sysnum) {
    case PR_bind:
        enter_bind(tracee);
        break;
    case PR_connect:
        enter_destination(tracee, config, SYSARG_2, SYSARG_3);
        break;
    case PR_sendto:
        // sendto has its address in the fifth and sixth arguments, unlike connect. Without an
        // address, as on a connected socket, move_address finds 0 and nothing changes.
        enter_destination(tracee, config, SYSARG_5, SYSARG_6);
        break;
    case PR_sendmsg:
        enter_sendmsg(tracee, config);
        break;
    case PR_sendmmsg:
        enter_sendmmsg(tracee, config);
        break;
    default:
        break;
    }
    return 0;
}
