/*
 * Chooses which error to report when a call's path or address could not be read. Only -EFAULT is
 * reconsidered: the call's other arguments are checked as the guest passed them, and an error
 * found there replaces it.
 */
#include "syscall/early_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "tracee/reg.h"

// open's flags as the kernel checks them before the path: O_TMPFILE needs O_DIRECTORY without
// O_CREAT, and write access.
static int check_open_flags(word_t flags)
{
    if ((flags & __O_TMPFILE) == 0)
        return 0;
    // O_TMPFILE contains the O_DIRECTORY bit, so equality requires both bits set and O_CREAT
    // clear.
    if ((flags & (__O_TMPFILE | O_DIRECTORY | O_CREAT)) != O_TMPFILE)
        return -EINVAL;
    if ((flags & O_ACCMODE) == O_RDONLY)
        return -EINVAL;
    return 0;
}

// A descriptor of the tracee that must be a socket.
static int check_socket(const Tracee *tracee, word_t fd)
{
    char path[64];
    char target[64];
    snprintf(path, sizeof(path), "/proc/%d/fd/%d", tracee->pid, static_cast<int>(fd));
    ssize_t length = readlinkat(AT_FDCWD, path, target, sizeof(target) - 1);
    // A missing link means the descriptor is not open; any other failure proves nothing, so the
    // caller's error stands.
    if (length < 0)
        return errno == ENOENT ? -EBADF : 0;
    target[length] = '\0';
    return strncmp(target, "socket:", 7) == 0 ? 0 : -ENOTSOCK;
}

int error_before_path(const Tracee *tracee, int status)
{
    if (status != -EFAULT)
        return status;
    auto arg = [tracee](Reg reg) { return peek_reg(tracee, ORIGINAL, reg); };
    int earlier = 0;
    switch (get_sysnum(tracee, ORIGINAL)) {
    case PR_open:
        earlier = check_open_flags(arg(SYSARG_2));
        break;
    case PR_openat:
        earlier = check_open_flags(arg(SYSARG_3));
        break;
    case PR_readlink:
        // The length counts as an int: 0xffffffff is -1 and is refused like 0.
        earlier = static_cast<int>(arg(SYSARG_3)) <= 0 ? -EINVAL : 0;
        break;
    case PR_readlinkat:
        earlier = static_cast<int>(arg(SYSARG_4)) <= 0 ? -EINVAL : 0;
        break;
    case PR_bind:
    case PR_connect:
        earlier = check_socket(tracee, arg(SYSARG_1));
        break;
    default:
        break;
    }
    return earlier != 0 ? earlier : status;
}
