#include "execve/text_busy.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <utility>

#include "common/host_fs.h"
#include "tracee/tracee.h"

namespace
{

using FileId = std::pair<dev_t, ino_t>;

// How many tracees run each program.
std::map<FileId, unsigned> running;

bool writes_into(Sysnum sysnum, word_t flags)
{
    switch (sysnum) {
    case PR_creat:
    case PR_truncate:
    case PR_truncate64:
        return true;
    case PR_open:
    case PR_openat:
    case PR_openat2:
        if ((flags & O_PATH) != 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
            return false;
        return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
    default:
        return false;
    }
}

} // namespace

void release_running_program(Tracee *tracee)
{
    if (!tracee->program.known)
        return;
    tracee->program.known = false;
    auto found = running.find({tracee->program.dev, tracee->program.ino});
    if (found != running.end() && --found->second == 0)
        running.erase(found);
}

static void hold(Tracee *tracee, dev_t dev, ino_t ino)
{
    tracee->program = {dev, ino, true};
    running[{dev, ino}]++;
}

void hold_running_program(Tracee *tracee, dev_t dev, ino_t ino)
{
    release_running_program(tracee);
    hold(tracee, dev, ino);
}

void inherit_running_program(Tracee *child, const Tracee *parent)
{
    release_running_program(child);
    if (parent->program.known)
        hold(child, parent->program.dev, parent->program.ino);
}

int refuse_writing_running_program(Sysnum sysnum, word_t flags, const char *host_path)
{
    if (running.empty() || !writes_into(sysnum, flags))
        return 0;
    // A link is followed by the kernel, or refused: either way it is not this file.
    struct stat file;
    if (lstat(host_path, &file) < 0 || !S_ISREG(file.st_mode) ||
        running.count({file.st_dev, file.st_ino}) == 0)
        return 0;
    // The kernel checks the permission first.
    return host_access(host_path, W_OK) == 0 ? -ETXTBSY : 0;
}

// A read lease is refused exactly while the file is open for writing, which is when the kernel
// refuses to run it. Taken on files of the tracer's user only, unless it may take any; released
// at once.
int refuse_running_written_file(int fd, const struct stat *file)
{
    static const uid_t tracer_uid = geteuid();
    static bool only_own_files = false;
    bool own = file->st_uid == tracer_uid;
    if (only_own_files && !own)
        return 0;
    if (fcntl(fd, F_SETLEASE, F_RDLCK) < 0) {
        int error = errno;
        if (error == EACCES && !own)
            only_own_files = true;
        return error == EAGAIN ? -ETXTBSY : 0;
    }
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return 0;
}
