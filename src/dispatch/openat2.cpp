/*
 * Reproduces, in the tracer, the checks that openat2 makes on its structure and on the way a path
 * resolves. One group copies the guest's structure and validates its fields; the other adjusts an
 * absolute path before translation, judges the facts that the walk recorded, and reduces the
 * restrictions to those that still make sense on a host path. Only the copying touches the
 * tracee's memory; the rest works on its arguments alone.
 */
#include "dispatch/openat2.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tracee/mem.h"

namespace
{

// The first version of the structure, the smallest the kernel takes.
constexpr word_t OPEN_HOW_FIRST_SIZE = 24;
// Keeps the smallest accepted size equal to the whole structure, so that a size which passes the
// check below fills every field.
static_assert(sizeof(open_how) == OPEN_HOW_FIRST_SIZE);

constexpr word_t KNOWN_RESOLVE = RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS |
                                 RESOLVE_BENEATH | RESOLVE_IN_ROOT | RESOLVE_CACHED;

} // namespace

int read_open_how(const Tracee *tracee, word_t address, word_t size, open_how *how)
{
    if (size < OPEN_HOW_FIRST_SIZE)
        return -EINVAL;
    if (size > static_cast<word_t>(sysconf(_SC_PAGESIZE)))
        return -E2BIG;
    *how = {};
    int status = read_data(tracee, how, address, size < sizeof(*how) ? size : sizeof(*how));
    if (status < 0)
        return -EFAULT;
    // A larger structure of a newer interface is taken while its extra bytes are zero.
    unsigned char tail[256];
    // A size of 300 leaves 276 bytes to check: 256 from offset 24, then 20 from offset 280.
    for (word_t offset = sizeof(*how); offset < size; offset += sizeof(tail)) {
        word_t length = size - offset < sizeof(tail) ? size - offset : sizeof(tail);
        if (read_data(tracee, tail, address + offset, length) < 0)
            return -EFAULT;
        for (word_t i = 0; i < length; i++)
            if (tail[i] != 0)
                return -E2BIG;
    }
    return 0;
}

int check_open_how(const open_how &how)
{
    if ((how.resolve & ~KNOWN_RESOLVE) != 0)
        return -EINVAL;
    if ((how.resolve & RESOLVE_BENEATH) != 0 && (how.resolve & RESOLVE_IN_ROOT) != 0)
        return -EINVAL;
    // Open flags are 32 bits, a mode is for a file that the call creates.
    if ((how.flags >> 32) != 0 || (how.mode & ~word_t{07777}) != 0)
        return -EINVAL;
    // The bare __O_TMPFILE bit is tested because O_TMPFILE also contains O_DIRECTORY, which would
    // let a plain directory open carry a mode.
    if ((how.flags & (O_CREAT | __O_TMPFILE)) == 0 && how.mode != 0)
        return -EINVAL;
    return 0;
}

bool is_scoped(word_t resolve)
{
    return (resolve & (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) != 0;
}

int adjust_scoped_path(word_t resolve, char path[OVRIN_PATH_MAX])
{
    if (path[0] != '/')
        return 0;
    if ((resolve & RESOLVE_BENEATH) != 0)
        return -EXDEV;
    if ((resolve & RESOLVE_IN_ROOT) != 0) {
        // "//etc/passwd" becomes "etc/passwd". A path of slashes alone would become empty, so it
        // turns into ".", the directory itself.
        size_t start = strspn(path, "/");
        if (path[start] == '\0')
            strcpy(path, ".");
        else
            memmove(path, path + start, strlen(path + start) + 1);
    }
    return 0;
}

int check_resolution(word_t resolve, const WalkFacts &facts)
{
    if ((resolve & RESOLVE_NO_SYMLINKS) != 0 && facts.links != 0)
        return -ELOOP;
    // Refusing symbolic links refuses magic links as well, so either flag is enough here.
    if ((resolve & (RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS)) != 0 && facts.magic_link)
        return -ELOOP;
    if ((resolve & RESOLVE_NO_XDEV) != 0 && facts.crossed_binding)
        return -EXDEV;
    // Inside the root that RESOLVE_IN_ROOT makes of the directory, ".." stays there.
    if ((resolve & RESOLVE_BENEATH) != 0 && !facts.below_start)
        return -EXDEV;
    return 0;
}

word_t kernel_resolve_flags(word_t resolve)
{
    // The scoped flags would refuse the absolute host path or start it from the directory, and
    // RESOLVE_NO_XDEV would count the host's mounts instead of the guest's bindings, so these
    // three are dropped.
    return resolve & (RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS | RESOLVE_CACHED);
}
