#include "syscall/socket.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "arch/native.h"
#include "common/assert.h"
#include "common/talloc.h"
#include "path/path.h"
#include "path/temp.h"
#include "syscall/socket_names.h"
#include "tracee/mem.h"
#include "tracee/scratch.h"

namespace
{

// Room for the largest layout of any processor.
constexpr size_t SOCKADDR_MAX = 128;

static_assert(sizeof(CallRecord::ReturnedAddress::original) == SOCKADDR_MAX);

struct SocketAddress {
    unsigned char bytes[SOCKADDR_MAX];
};

const SockaddrUnLayout &layout()
{
    const SockaddrUnLayout &un = native_arch.sockaddr_un;
    OVRIN_ASSERT(un.size <= SOCKADDR_MAX && un.path < un.size);
    return un;
}

size_t path_field_size()
{
    return layout().size - layout().path;
}

bool is_named_unix_address(const SocketAddress &address)
{
    uint16_t family;
    memcpy(&family, address.bytes + layout().family, sizeof(family));
    return family == AF_UNIX && address.bytes[layout().path] != 0;
}

// The path field's text; a path that fills the whole field has no terminator of its own.
void get_address_path(const SocketAddress &address, char path[OVRIN_PATH_MAX])
{
    size_t length =
        strnlen(reinterpret_cast<const char *>(address.bytes + layout().path), path_field_size());
    memcpy(path, address.bytes + layout().path, length);
    path[length] = '\0';
}

void set_address_path(SocketAddress &address, const char *path)
{
    size_t length = strnlen(path, path_field_size());
    memset(address.bytes + layout().path, 0, path_field_size());
    memcpy(address.bytes + layout().path, path, length);
}

// A short link in the temporary directory to `target`, its name in `name` (a template whose
// trailing X's are replaced). A name that remembered socket names lie under is not taken
// again, so that the kernel's names stay unique.
bool make_short_link(char *name, const char *target)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t nb_x = 6;
    size_t length = strlen(name);
    if (length < nb_x || strspn(name + length - nb_x, "X") != nb_x)
        return false;

    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char random[nb_x];
        if (getrandom(random, nb_x, 0) != static_cast<ssize_t>(nb_x))
            return false;
        for (size_t i = 0; i < nb_x; i++)
            name[length - nb_x + i] = LETTERS[random[i] % (sizeof(LETTERS) - 1)];
        if (is_under_socket_name(name))
            continue;
        if (symlinkat(target, AT_FDCWD, name) == 0)
            return true;
        if (errno != EEXIST)
            return false;
    }
    return false;
}

// A long final name fits as it is when its directory is the kernel's working directory of the
// tracee: the kernel then reports it relative, as the guest may have given it.
int name_in_working_directory(const Tracee *tracee, char host_path[OVRIN_PATH_MAX],
                              const char *directory, const char *final)
{
    char link[64];
    char cwd[OVRIN_PATH_MAX];
    snprintf(link, sizeof(link), "/proc/%d/cwd", tracee->pid);
    ssize_t length = readlinkat(AT_FDCWD, link, cwd, sizeof(cwd) - 1);
    if (length < 0)
        return -ENAMETOOLONG;
    cwd[length] = '\0';
    if (strcmp(cwd, directory) != 0 || strlen(final + 1) > path_field_size())
        return -ENAMETOOLONG;
    memmove(host_path, final + 1, strlen(final + 1) + 1);
    return 0;
}

// A host path too long for the path field is reached through a short link in the temporary
// directory: to the socket itself, or for bind to its directory, so that the kernel creates
// the socket file where the guest will look for it. The link goes with the scratch context,
// once the call is done.
int reach_through_short_link(Tracee *tracee, char host_path[OVRIN_PATH_MAX], FinalName final_name)
{
    char target[OVRIN_PATH_MAX];
    char final[OVRIN_PATH_MAX] = "";
    strcpy(target, host_path);
    if (final_name == KEEP_NAME) {
        char *slash = strrchr(target, '/');
        if (slash == nullptr)
            return -EINVAL;
        strcpy(final, slash);
        slash[slash == target ? 1 : 0] = '\0';
    }

    char *name = create_temp_name(tracee->ctx, TEMP_PREFIX);
    if (name == nullptr)
        return -ENOMEM;
    if (strlen(name) + strlen(final) > path_field_size())
        return name_in_working_directory(tracee, host_path, target, final);
    if (!make_short_link(name, target))
        return -EINVAL;
    set_destructor(name, remove_temp_file);
    strcpy(host_path, name);
    strcat(host_path, final);
    return 0;
}

// bind's names, for its exit to remember them once the kernel took the name.
int keep_bound_names(Tracee *tracee, const char *guest_path, const char *host_path)
{
    CallRecord &call = tracee->call;
    talloc_free(call.bound_guest_name);
    talloc_free(call.bound_host_name);
    call.bound_guest_name = talloc_strdup(tracee, guest_path);
    call.bound_host_name = talloc_strdup(tracee, host_path);
    if (call.bound_guest_name == nullptr || call.bound_host_name == nullptr)
        return -ENOMEM;
    return 0;
}

// Room for any address that the kernel returns (its sockaddr_storage), and its length after it.
constexpr word_t ROOM_ADDRESS_SIZE = SOCKADDR_MAX;
constexpr word_t ROOM_SIZE = ROOM_ADDRESS_SIZE + sizeof(uint32_t);

// The address that the kernel returned (`size` as it reported it, of which `available` bytes
// are in `address`), in guest terms: the name the guest bound, else the host path
// detranslated. *size becomes the length to report, as the kernel computes it.
int to_guest_address(Tracee *tracee, SocketAddress *address, uint32_t *size, size_t available)
{
    if (available <= layout().path || !is_named_unix_address(*address))
        return 0;

    char path[OVRIN_PATH_MAX];
    get_address_path(*address, path);
    const char *given = find_socket_name(path);
    if (given != nullptr) {
        strcpy(path, given);
    } else {
        int status = detranslate_path(tracee, path, nullptr);
        if (status == -EPERM) {
            // A peer outside the guest view: told as an unnamed one, as the call itself
            // succeeded (a datagram is received, a connection accepted).
            set_address_path(*address, "");
            *size = static_cast<uint32_t>(layout().path);
            return 0;
        }
        if (status < 0)
            return status;
    }
    set_address_path(*address, path);
    *size = static_cast<uint32_t>(layout().path + strnlen(path, path_field_size()) + 1);
    return 0;
}

// The first `capacity` bytes of the address, and its whole length, as the kernel would write
// them: with the tracee's own rights to its memory.
int write_returned_address(Tracee *tracee, const SocketAddress &address, uint32_t size,
                           word_t buffer, long capacity, word_t length_address)
{
    word_t written = size < capacity ? size : static_cast<word_t>(capacity);
    struct iovec bytes = {const_cast<unsigned char *>(address.bytes), written};
    if (written > 0 && write_room(tracee, buffer, &bytes, 1) < 0)
        return -EFAULT;
    struct iovec length = {&size, sizeof(size)};
    return write_room(tracee, length_address, &length, 1) < 0 ? -EFAULT : 0;
}

} // namespace

word_t sockaddr_un_size()
{
    return layout().size;
}

int translate_socketcall_enter(Tracee *tracee, word_t *address, word_t size, FinalName final_name)
{
    if (*address == 0 || size <= 2 || size > layout().size)
        return 0;

    SocketAddress sockaddr = {};
    int status = read_data(tracee, sockaddr.bytes, *address, size);
    if (status < 0)
        return status;
    if (!is_named_unix_address(sockaddr))
        return 0;

    char guest_path[OVRIN_PATH_MAX];
    char host_path[OVRIN_PATH_MAX];
    get_address_path(sockaddr, guest_path);
    status = translate_path(tracee, host_path, AT_FDCWD, guest_path, final_name);
    if (status < 0)
        return status;

    if (strlen(host_path) > path_field_size()) {
        status = reach_through_short_link(tracee, host_path, final_name);
        if (status < 0)
            return status;
    }
    if (final_name == KEEP_NAME) {
        status = keep_bound_names(tracee, guest_path, host_path);
        if (status < 0)
            return status;
    }

    set_address_path(sockaddr, host_path);
    word_t copy = 0;
    status = write_to_new_room(tracee, sockaddr.bytes, layout().size, &copy);
    if (status < 0)
        return status;
    *address = copy;
    return 1;
}

void remember_bound_name(const Tracee *tracee)
{
    if (tracee->call.bound_host_name != nullptr)
        remember_socket_name(tracee->call.bound_host_name, tracee->call.bound_guest_name);
}

int redirect_returned_address(Tracee *tracee, word_t buffer, long capacity, word_t length_address,
                              word_t *room)
{
    unsigned char bytes[ROOM_SIZE] = {};
    uint32_t size = ROOM_ADDRESS_SIZE;
    memcpy(bytes + ROOM_ADDRESS_SIZE, &size, sizeof(size));
    int status = write_to_new_room(tracee, bytes, ROOM_SIZE, room);
    if (status < 0)
        return status;
    CallRecord &call = tracee->call;
    call.address_buffer = buffer;
    call.address_capacity = capacity;
    call.address_length = length_address;
    call.address_room = *room;
    call.address_room_length = returned_address_length(*room);
    return 0;
}

word_t returned_address_length(word_t room)
{
    return room + ROOM_ADDRESS_SIZE;
}

int detranslate_returned_address(Tracee *tracee)
{
    const CallRecord &call = tracee->call;
    if (call.address_room == 0)
        return 0;
    uint32_t size;
    int status = read_data(tracee, &size, call.address_room_length, sizeof(size));
    if (status < 0)
        return status;
    SocketAddress address = {};
    size_t available = size < ROOM_ADDRESS_SIZE ? size : ROOM_ADDRESS_SIZE;
    status = read_data(tracee, address.bytes, call.address_room, available);
    if (status < 0)
        return status;
    status = to_guest_address(tracee, &address, &size, available);
    if (status < 0)
        return status;
    return write_returned_address(tracee, address, size, call.address_buffer, call.address_capacity,
                                  call.address_length);
}

int translate_socketcall_exit(Tracee *tracee, word_t address, word_t size_address, long max_size,
                              const unsigned char *original)
{
    if (address == 0 || max_size < 0)
        return 0;

    uint32_t size;
    int status = read_data(tracee, &size, size_address, sizeof(size));
    if (status < 0)
        return status;

    long capacity = max_size < static_cast<long>(ROOM_ADDRESS_SIZE) ? max_size : ROOM_ADDRESS_SIZE;
    size_t available = size < capacity ? size : static_cast<size_t>(capacity);
    SocketAddress sockaddr = {};
    status = read_data(tracee, sockaddr.bytes, address, available);
    if (status < 0)
        return status;
    if (available <= layout().path || !is_named_unix_address(sockaddr))
        return 0;

    // The kernel cut the name to the buffer: the rest of the host path is not known, and
    // none of it may show.
    uint32_t guest_size = size;
    if (size > available && available < layout().size)
        set_address_path(sockaddr, "");
    else if ((status = to_guest_address(tracee, &sockaddr, &guest_size, available)) < 0)
        return status;
    // Over all that the kernel wrote, host bytes past the guest's name included.
    if (original != nullptr)
        for (size_t i = guest_size; i < available; i++)
            sockaddr.bytes[i] = original[i];
    status = write_data(tracee, address, sockaddr.bytes, available);
    if (status < 0)
        return status;
    return write_data(tracee, size_address, &guest_size, sizeof(guest_size));
}

namespace
{

const MsghdrLayout &message_layout()
{
    const MsghdrLayout &msghdr = native_arch.msghdr;
    OVRIN_ASSERT(msghdr.name + sizeof(word_t) <= msghdr.size &&
                 msghdr.namelen + sizeof(uint32_t) <= msghdr.size &&
                 msghdr.msg_len + sizeof(uint32_t) <= msghdr.mmsghdr_size &&
                 msghdr.size <= msghdr.mmsghdr_size);
    return msghdr;
}

// Translates the destination of the message header at `header` (in the tracer) and points the
// header at the translated copy. 0: nothing to translate; 1: changed; negative: the error.
int translate_message_address(Tracee *tracee, unsigned char *header)
{
    const MsghdrLayout &layout = message_layout();
    word_t address;
    uint32_t size;
    memcpy(&address, header + layout.name, sizeof(address));
    memcpy(&size, header + layout.namelen, sizeof(size));
    int status = translate_socketcall_enter(tracee, &address, size, FOLLOW_LINK);
    if (status <= 0)
        return status;
    size = static_cast<uint32_t>(sockaddr_un_size());
    memcpy(header + layout.name, &address, sizeof(address));
    memcpy(header + layout.namelen, &size, sizeof(size));
    return 1;
}

// Writes `size` bytes onto the tracee's stack; their tracee address, or 0.
word_t copy_to_stack(Tracee *tracee, const void *data, word_t size)
{
    word_t copy = alloc_mem(tracee, static_cast<long>(size));
    if (copy == 0 || write_data(tracee, copy, data, size) < 0)
        return 0;
    return copy;
}

} // namespace

int translate_sendmsg_enter(Tracee *tracee, word_t *message)
{
    const MsghdrLayout &layout = message_layout();
    unsigned char header[SOCKADDR_MAX];
    OVRIN_ASSERT(layout.size <= sizeof(header));
    int status = read_data(tracee, header, *message, layout.size);
    if (status < 0)
        return status;
    status = translate_message_address(tracee, header);
    if (status <= 0)
        return status;
    // The kernel writes nothing back into a sent message's header: a copy serves.
    word_t copy = copy_to_stack(tracee, header, layout.size);
    if (copy == 0)
        return -EFAULT;
    *message = copy;
    return 1;
}

int translate_sendmmsg_enter(Tracee *tracee, word_t *messages, word_t count)
{
    // The kernel sends no more than this many at once.
    constexpr word_t MAX_MESSAGES = 1024;
    const MsghdrLayout &layout = message_layout();
    if (*messages == 0 || count == 0)
        return 0;
    if (count > MAX_MESSAGES)
        count = MAX_MESSAGES;

    word_t size = count * layout.mmsghdr_size;
    auto *array = talloc_array(tracee->ctx, unsigned char, size);
    if (array == nullptr)
        return -ENOMEM;
    int status = read_data(tracee, array, *messages, size);
    if (status < 0)
        return status;

    bool changed = false;
    for (word_t i = 0; i < count; i++) {
        status = translate_message_address(tracee, array + i * layout.mmsghdr_size);
        if (status < 0)
            return status;
        changed = changed || status > 0;
    }
    if (!changed)
        return 0;
    word_t copy = copy_to_stack(tracee, array, size);
    if (copy == 0)
        return -EFAULT;
    *messages = copy;
    return 1;
}

int translate_sendmmsg_exit(Tracee *tracee, word_t messages, word_t copy, long sent)
{
    const MsghdrLayout &layout = message_layout();
    for (long i = 0; i < sent; i++) {
        word_t offset = static_cast<word_t>(i) * layout.mmsghdr_size + layout.msg_len;
        uint32_t length;
        int status = read_data(tracee, &length, copy + offset, sizeof(length));
        if (status < 0)
            return status;
        status = write_data(tracee, messages + offset, &length, sizeof(length));
        if (status < 0)
            return status;
    }
    return 0;
}

int read_message_address(Tracee *tracee, word_t message, word_t *address, long *capacity)
{
    const MsghdrLayout &layout = message_layout();
    uint32_t size;
    int status = read_data(tracee, address, message + layout.name, sizeof(*address));
    if (status < 0)
        return status;
    status = read_data(tracee, &size, message + layout.namelen, sizeof(size));
    if (status < 0)
        return status;
    // The kernel takes the length as an int.
    *capacity = static_cast<int32_t>(size);
    return 0;
}

word_t message_address_length(word_t message)
{
    return message + message_layout().namelen;
}

int save_message_addresses(Tracee *tracee, word_t messages, word_t count)
{
    // The kernel receives no more than this many at once.
    constexpr word_t MAX_MESSAGES = 1024;
    const MsghdrLayout &layout = message_layout();
    if (messages == 0)
        return 0;
    if (count > MAX_MESSAGES)
        count = MAX_MESSAGES;
    auto *addresses = talloc_array(tracee, CallRecord::ReturnedAddress, count);
    if (addresses == nullptr)
        return -ENOMEM;
    word_t nb_addresses = 0;
    for (word_t i = 0; i < count; i++) {
        word_t message = messages + i * layout.mmsghdr_size;
        CallRecord::ReturnedAddress &address = addresses[nb_addresses];
        // An unreadable message is the kernel's to report.
        if (read_message_address(tracee, message, &address.buffer, &address.capacity) < 0)
            break;
        address.length = message_address_length(message);
        long saved = address.capacity < static_cast<long>(sizeof(address.original))
                         ? address.capacity
                         : static_cast<long>(sizeof(address.original));
        if (address.buffer != 0 && saved > 0 &&
            read_data(tracee, address.original, address.buffer, static_cast<word_t>(saved)) < 0)
            break;
        nb_addresses++;
    }
    tracee->call.message_addresses = addresses;
    tracee->call.nb_message_addresses = nb_addresses;
    return 0;
}

int detranslate_message_addresses(Tracee *tracee, long received)
{
    for (word_t i = 0; i < tracee->call.nb_message_addresses && static_cast<long>(i) < received;
         i++) {
        const CallRecord::ReturnedAddress &address = tracee->call.message_addresses[i];
        int status = translate_socketcall_exit(tracee, address.buffer, address.length,
                                               address.capacity, address.original);
        if (status < 0)
            return status;
    }
    return 0;
}

int redirect_message_address(Tracee *tracee, word_t message, word_t *copy)
{
    const MsghdrLayout &layout = message_layout();
    unsigned char header[SOCKADDR_MAX];
    OVRIN_ASSERT(layout.size <= sizeof(header));
    word_t buffer;
    long capacity;
    // An unreadable header, no buffer or a negative length are the kernel's to report.
    if (read_data(tracee, header, message, layout.size) < 0 ||
        read_message_address(tracee, message, &buffer, &capacity) < 0 || buffer == 0 ||
        capacity < 0)
        return 0;

    CallRecord &call = tracee->call;
    word_t room = 0;
    int status =
        redirect_returned_address(tracee, buffer, capacity, message_address_length(message), &room);
    // The kernel writes the length, the control length and the flags into the copy, which
    // the exit hands on.
    uint32_t size = ROOM_ADDRESS_SIZE;
    memcpy(header + layout.name, &room, sizeof(room));
    memcpy(header + layout.namelen, &size, sizeof(size));
    if (status < 0 || write_to_new_room(tracee, header, layout.size, copy) < 0) {
        // Without room, the address is put in guest terms where the kernel wrote it.
        call.address_buffer = buffer;
        call.address_capacity = capacity;
        call.address_length = message_address_length(message);
        call.address_room = 0;
        return 0;
    }
    call.message_copy = *copy;
    call.address_room_length = message_address_length(*copy);
    return 1;
}

int detranslate_message_copy(Tracee *tracee)
{
    const MsghdrLayout &layout = message_layout();
    const CallRecord &call = tracee->call;
    if (call.message_copy == 0)
        return 0;
    unsigned char header[SOCKADDR_MAX];
    int status = read_data(tracee, header, call.message_copy, layout.size);
    if (status < 0)
        return status;
    memcpy(header + layout.name, &call.address_buffer, sizeof(call.address_buffer));
    word_t message = call.address_length - layout.namelen;
    status = write_data(tracee, message, header, layout.size);
    if (status < 0)
        return status;
    return detranslate_returned_address(tracee);
}
