#include "syscall/socket.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "arch/native.h"
#include "common/assert.h"
#include "common/talloc.h"
#include "path/binding.h"
#include "path/path.h"
#include "path/temp.h"
#include "tracee/mem.h"
#include "tracee/scratch.h"

namespace
{

// Room for the largest layout of any processor.
constexpr size_t SOCKADDR_MAX = 128;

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

// What mktemp does, without its link-time warning: the trailing X's become a name that is not
// taken yet. The name is only reserved by the socket that the kernel creates under it.
bool make_unique_name(char *name)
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
        struct stat statl;
        if (lstat(name, &statl) < 0 && errno == ENOENT)
            return true;
    }
    return false;
}

// A host path too long for the path field is reached through a short name in the temporary
// directory, bound to the same guest path: the kernel creates the socket file under the short
// name, and the guest keeps seeing its own path.
int shorten_host_path(Tracee *tracee, char host_path[OVRIN_PATH_MAX])
{
    char *name = create_temp_name(tracee->ctx, TEMP_PREFIX);
    if (name == nullptr || strlen(name) > path_field_size())
        return -EINVAL;
    if (!make_unique_name(name) || strlen(name) > path_field_size())
        return -EINVAL;

    char guest_path[OVRIN_PATH_MAX];
    strcpy(guest_path, host_path);
    if (detranslate_path(tracee, guest_path, nullptr) < 0)
        return -EINVAL;

    Binding *binding = insort_binding3(tracee, tracee->ctx, name, guest_path);
    if (binding == nullptr)
        return -EINVAL;
    talloc_steal(binding, name);

    strcpy(host_path, name);
    return 0;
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
        status = shorten_host_path(tracee, host_path);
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

int translate_socketcall_exit(Tracee *tracee, word_t address, word_t size_address, long max_size)
{
    if (address == 0)
        return 0;

    uint32_t size;
    int status = read_data(tracee, &size, size_address, sizeof(size));
    if (status < 0)
        return status;

    long capacity = max_size < static_cast<long>(layout().size) ? max_size : layout().size;
    // A length above the capacity means the kernel cut the address: leave it as it is.
    if (size <= 2 || static_cast<long>(size) > capacity)
        return 0;

    SocketAddress sockaddr = {};
    status = read_data(tracee, sockaddr.bytes, address, size);
    if (status < 0)
        return status;
    if (!is_named_unix_address(sockaddr))
        return 0;

    char path[OVRIN_PATH_MAX];
    get_address_path(sockaddr, path);
    status = detranslate_path(tracee, path, nullptr);
    if (status == -EPERM) {
        // A peer outside the guest view: told as an unnamed one, as the call itself succeeded
        // (a datagram is received, a connection accepted).
        SocketAddress blank = {};
        status = write_data(tracee, address + layout().path, blank.bytes, size - layout().path);
        if (status < 0)
            return status;
        uint32_t unnamed = static_cast<uint32_t>(layout().path);
        return write_data(tracee, size_address, &unnamed, sizeof(unnamed));
    }
    if (status < 0)
        return status;
    set_address_path(sockaddr, path);

    // Family, path and terminator; a cut address reports one byte more than the buffer holds.
    long new_size = static_cast<long>(layout().path + strlen(path) + 1);
    uint32_t reported = static_cast<uint32_t>(new_size);
    if (new_size > capacity) {
        new_size = capacity;
        reported = static_cast<uint32_t>(capacity + 1);
    }
    status = write_data(tracee, address, sockaddr.bytes, static_cast<word_t>(new_size));
    if (status < 0)
        return status;
    return write_data(tracee, size_address, &reported, sizeof(reported));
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
        int status =
            translate_socketcall_exit(tracee, address.buffer, address.length, address.capacity);
        if (status < 0)
            return status;
    }
    return 0;
}
