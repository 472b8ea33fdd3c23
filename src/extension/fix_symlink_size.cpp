#include "extension/fix_symlink_size.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "extension/host_arg.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

// The calls that report a link itself, and where; `flags` NO_FLAGS: always.
struct LinkStatCall {
    Sysnum sysnum;
    Reg path;
    Reg dir_fd;
    Reg flags;
    Reg buffer;
    bool statx;
};

constexpr Reg NO_FLAGS = NB_REG;

constexpr LinkStatCall LINK_STAT_CALLS[] = {
    {PR_lstat, SYSARG_1, FROM_CWD, NO_FLAGS, SYSARG_2, false},
    {PR_lstat64, SYSARG_1, FROM_CWD, NO_FLAGS, SYSARG_2, false},
    {PR_newfstatat, SYSARG_2, SYSARG_1, SYSARG_4, SYSARG_3, false},
    {PR_fstatat64, SYSARG_2, SYSARG_1, SYSARG_4, SYSARG_3, false},
    {PR_statx, SYSARG_2, SYSARG_1, SYSARG_3, SYSARG_5, true},
};

int fix_size(Tracee *tracee)
{
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    const LinkStatCall *call = nullptr;
    for (const LinkStatCall &candidate : LINK_STAT_CALLS) {
        if (candidate.sysnum == sysnum)
            call = &candidate;
    }
    if (call == nullptr || static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) != 0)
        return 0;
    if (call->flags != NO_FLAGS &&
        (peek_reg(tracee, ORIGINAL, call->flags) & AT_SYMLINK_NOFOLLOW) == 0)
        return 0;

    char path[OVRIN_PATH_MAX];
    // A descriptor of a pipe or a socket names no link.
    if (get_host_path_arg(tracee, MODIFIED, call->path, call->dir_fd, path) < 0)
        return 0;
    struct stat host_status;
    if (lstat(path, &host_status) < 0)
        return -errno;
    if (!S_ISLNK(host_status.st_mode))
        return 0;
    char target[OVRIN_PATH_MAX];
    ssize_t length = readlinkat(AT_FDCWD, path, target, sizeof(target));
    if (length < 0)
        return -errno;

    word_t buffer = peek_reg(tracee, ORIGINAL, call->buffer);
    auto size = static_cast<uint64_t>(length);
    return write_data(tracee,
                      buffer + (call->statx ? native_arch.statx.size : native_arch.stat.st_size),
                      &size, sizeof(size));
}

constexpr SysnumFilterEntry FILTERED_SYSNUMS[] = {
    {PR_lstat, NEEDS_SYSEXIT},     {PR_lstat64, NEEDS_SYSEXIT}, {PR_newfstatat, NEEDS_SYSEXIT},
    {PR_fstatat64, NEEDS_SYSEXIT}, {PR_statx, NEEDS_SYSEXIT},   {PR_void, 0},
};

} // namespace

int fix_symlink_size_callback(Extension *extension, ExtEvent event, word_t, word_t)
{
    switch (event) {
    case EXTENSION_INIT:
        extension->filtered_sysnums = FILTERED_SYSNUMS;
        return 0;
    case SYSEXIT_END:
        return fix_size(extension_tracee(extension));
    default:
        return 0;
    }
}
