#include "extension/dirent_filter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "common/talloc.h"
#include "extension/hidden_files.h"
#include "extension/link2symlink.h"
#include "path/path.h"
#include "syscall/chain.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

constexpr char HIDDEN_PREFIX[] = ".ovrin";

struct ListingFilter {
    bool hide_own_files;  // -H
    bool show_hard_links; // --link2symlink
};

bool is_filtering(const Extension *extension)
{
    return extension->callback == hidden_files_callback ||
           extension->callback == link2symlink_callback;
}

// A name of the scheme shows the file it shares: its type and its inode.
bool show_shared_file(const char *directory, const char *name, unsigned char *record,
                      uint16_t length, bool listing64)
{
    char path[OVRIN_PATH_MAX];
    char data[OVRIN_PATH_MAX];
    struct stat status;
    if (join_paths(2, path, directory, name) < 0 || !find_link2symlink_data(path, data, &status))
        return false;
    uint64_t inode = status.st_ino;
    memcpy(record + native_arch.dirent.ino, &inode, sizeof(inode));
    record[listing64 ? native_arch.dirent.type64 : length - 1u] =
        static_cast<unsigned char>(IFTODT(status.st_mode));
    return true;
}

// Keeps the visible records of `records` in `kept`; returns their size, and whether anything
// changed.
long filter_records(const ListingFilter &filter, const char *directory, unsigned char *records,
                    long size, bool listing64, unsigned char *kept, bool *changed)
{
    const DirentLayout &layout = native_arch.dirent;
    uint32_t name_offset = listing64 ? layout.name64 : layout.name;
    long kept_size = 0;
    long offset = 0;
    while (offset + static_cast<long>(name_offset) < size) {
        unsigned char *record = records + offset;
        uint16_t length;
        memcpy(&length, record + layout.reclen, sizeof(length));
        if (length <= name_offset || offset + length > size)
            break;
        offset += length;

        char name[256 + 1];
        size_t name_length = strnlen(reinterpret_cast<const char *>(record + name_offset),
                                     std::min<size_t>(length - name_offset, sizeof(name) - 1));
        memcpy(name, record + name_offset, name_length);
        name[name_length] = '\0';

        if ((filter.hide_own_files && strncmp(name, HIDDEN_PREFIX, strlen(HIDDEN_PREFIX)) == 0) ||
            (filter.show_hard_links && is_link2symlink_name(name))) {
            *changed = true;
            continue;
        }
        unsigned char type = listing64 ? record[layout.type64] : record[length - 1];
        if (filter.show_hard_links && type == DT_LNK &&
            show_shared_file(directory, name, record, length, listing64))
            *changed = true;
        memmove(kept + kept_size, record, length);
        kept_size += length;
    }
    return kept_size;
}

// The error reaches the guest also at the exit of a re-issued call, whose result the framework
// does not write.
int fail(Tracee *tracee, int status)
{
    poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(static_cast<long>(status)));
    return status;
}

} // namespace

bool is_directory_listing(const Tracee *tracee)
{
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    return sysnum == PR_getdents || sysnum == PR_getdents64;
}

int filter_directory_listing(Tracee *tracee, const Extension *extension)
{
    ListingFilter filter = {};
    const Extension *first = nullptr;
    for (const Extension *other = tracee->extensions->first; other != nullptr;
         other = other->next) {
        if (!is_filtering(other))
            continue;
        if (first == nullptr)
            first = other;
        filter.hide_own_files |= other->callback == hidden_files_callback;
        filter.show_hard_links |= other->callback == link2symlink_callback;
    }
    if (first != extension)
        return 0;

    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    long size = static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
    if (size <= 0 || size > MAX_FILTERED_LISTING)
        return 0;

    // Directories of the host bound into the guest are listed as they are.
    char directory[OVRIN_PATH_MAX];
    int fd = static_cast<int>(peek_reg(tracee, ORIGINAL, SYSARG_1));
    if (readlink_proc_pid_fd(tracee->pid, fd, directory) < 0 ||
        !belongs_to_guestfs(tracee, directory))
        return 0;

    word_t address = peek_reg(tracee, CURRENT, SYSARG_2);
    auto *records = static_cast<unsigned char *>(talloc_size(tracee->ctx, 2 * size));
    if (records == nullptr)
        return 0;
    int status = read_data(tracee, records, address, static_cast<word_t>(size));
    if (status < 0)
        return fail(tracee, status);

    bool changed = false;
    unsigned char *kept = records + size;
    long kept_size =
        filter_records(filter, directory, records, size, sysnum == PR_getdents64, kept, &changed);
    if (!changed)
        return 0;
    if (kept_size > 0) {
        status = write_data(tracee, address, kept, static_cast<word_t>(kept_size));
        if (status < 0)
            return fail(tracee, status);
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(kept_size));
        return 0;
    }
    // An empty answer would mean the end of the directory: the next records are asked for, and
    // filtered at that call's exit in turn.
    status = register_chained_syscall(tracee, sysnum, static_cast<word_t>(fd), address,
                                      static_cast<uint32_t>(peek_reg(tracee, CURRENT, SYSARG_3)), 0,
                                      0, 0);
    return status < 0 ? fail(tracee, status) : 0;
}
