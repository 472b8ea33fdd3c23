#include "syscall/socket_names.h"

#include <cstdint>
#include <cstring>

namespace
{

// One more than the path field of a Unix-socket address, on every processor.
constexpr size_t NAME_SIZE = 109;
// Enough for the sockets that a guest keeps bound at once; about 230 KB.
constexpr size_t MAX_NAMES = 1024;

struct SocketName {
    char host[NAME_SIZE];
    char guest[NAME_SIZE];
    uint64_t last_use; // 0: a free entry
};

SocketName names[MAX_NAMES];
// Entries past this one were never used: the scans stop there.
size_t nb_used;
uint64_t uses;

SocketName *find_entry(const char *host)
{
    for (size_t i = 0; i < nb_used; i++)
        if (names[i].last_use != 0 && strcmp(names[i].host, host) == 0)
            return &names[i];
    return nullptr;
}

// A free entry, or else the one used least recently.
SocketName *new_entry()
{
    SocketName *oldest = nullptr;
    for (size_t i = 0; i < nb_used; i++) {
        if (names[i].last_use == 0)
            return &names[i];
        if (oldest == nullptr || names[i].last_use < oldest->last_use)
            oldest = &names[i];
    }
    if (nb_used < MAX_NAMES)
        return &names[nb_used++];
    return oldest;
}

void copy_name(char destination[NAME_SIZE], const char *source)
{
    size_t length = strnlen(source, NAME_SIZE - 1);
    memcpy(destination, source, length);
    destination[length] = '\0';
}

} // namespace

void remember_socket_name(const char *host, const char *guest)
{
    SocketName *entry = find_entry(host);
    // A name that the guest sees as the kernel does takes no room; an older one for the same
    // host path belonged to a socket whose file was removed.
    if (strcmp(host, guest) == 0) {
        if (entry != nullptr)
            entry->last_use = 0;
        return;
    }
    if (entry == nullptr)
        entry = new_entry();
    copy_name(entry->host, host);
    copy_name(entry->guest, guest);
    entry->last_use = ++uses;
}

const char *find_socket_name(const char *host)
{
    SocketName *entry = find_entry(host);
    if (entry == nullptr)
        return nullptr;
    entry->last_use = ++uses;
    return entry->guest;
}

bool is_under_socket_name(const char *path)
{
    size_t length = strlen(path);
    for (size_t i = 0; i < nb_used; i++)
        if (names[i].last_use != 0 && strncmp(names[i].host, path, length) == 0 &&
            (names[i].host[length] == '\0' || names[i].host[length] == '/'))
            return true;
    return false;
}

void forget_socket_names()
{
    nb_used = 0;
    uses = 0;
}
