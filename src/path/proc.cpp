#include "path/proc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "path/binding.h"
#include "tracee/tracee.h"

namespace
{

// Copies `text` into `result`; -1 when it doesn't fit.
int copy_link(char result[OVRIN_PATH_MAX], const char *text)
{
    size_t length = strlen(text);
    if (length >= OVRIN_PATH_MAX)
        return -1;
    memcpy(result, text, length + 1);
    return 1;
}

// What /proc/N/exe, cwd and root say about a process we trace, in its own guest view.
int readlink_proc_pid(const Tracee *tracee, char result[OVRIN_PATH_MAX], pid_t pid,
                      const char *component)
{
    Tracee *known = get_tracee(tracee, pid, false);
    if (known == nullptr)
        return 0;

    const char *text = nullptr;
    if (strcmp(component, "exe") == 0)
        text = known->exe;
    else if (strcmp(component, "cwd") == 0 && known->fs != nullptr)
        // Renamed or removed since, maybe: a lost one is the kernel's to tell.
        text = update_guest_cwd(known) == 0 && !known->fs->cwd_identity.lost ? known->fs->cwd
                                                                             : nullptr;
    else if (strcmp(component, "root") == 0)
        // Every tracee is confined to its guest root, which it sees as "/".
        text = get_root(known) != nullptr ? "/" : nullptr;

    if (text == nullptr)
        return 0;
    return copy_link(result, text);
}

} // namespace

int readlink_proc(const Tracee *tracee, char result[OVRIN_PATH_MAX], const char *base,
                  const char *component, Comparison comparison)
{
    char proc_pid[64];

    switch (comparison) {
    case PATHS_ARE_EQUAL:
        // "/proc/self" names the process that looks at it, which is never the tracer.
        if (strcmp(component, "self") != 0)
            return 0;
        if (snprintf(result, OVRIN_PATH_MAX, "/proc/%d", tracee->pid) >=
            static_cast<int>(OVRIN_PATH_MAX))
            return -1;
        return 1;

    case PATH1_IS_PREFIX: {
        pid_t pid = atoi(base + strlen("/proc/"));
        if (pid == 0)
            return 0;

        int status = snprintf(proc_pid, sizeof(proc_pid), "/proc/%d", pid);
        if (status < 0 || static_cast<size_t>(status) >= sizeof(proc_pid))
            return -1;

        switch (compare_paths(proc_pid, base)) {
        case PATHS_ARE_EQUAL:
            return readlink_proc_pid(tracee, result, pid, component);

        case PATH1_IS_PREFIX: {
            status = snprintf(proc_pid, sizeof(proc_pid), "/proc/%d/fd", pid);
            if (status < 0 || static_cast<size_t>(status) >= sizeof(proc_pid))
                return -1;
            if (compare_paths(proc_pid, base) != PATHS_ARE_EQUAL)
                return 0;

            char *end = nullptr;
            errno = 0;
            strtol(component, &end, 10);
            if (errno != 0 || end == component)
                return -1;

            // A descriptor link is left for the caller: its target may not exist anywhere
            // (pipes, sockets, deleted files).
            if (snprintf(result, OVRIN_PATH_MAX, "%s/%s", base, component) >=
                static_cast<int>(OVRIN_PATH_MAX))
                return -1;
            return 2;
        }

        default:
            return 0;
        }
    }

    default:
        return 0;
    }
}

ssize_t readlink_proc2(const Tracee *tracee, char result[OVRIN_PATH_MAX], const char *referer)
{
    if (strnlen(referer, OVRIN_PATH_MAX) >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;

    OVRIN_ASSERT(compare_paths("/proc", referer) == PATH1_IS_PREFIX);

    char base[OVRIN_PATH_MAX];
    strcpy(base, referer);

    char *component = strrchr(base, '/');
    OVRIN_ASSERT(component != NULL && component != base);
    *component++ = '\0';
    if (*component == '\0')
        return 0;

    if (readlink_proc(tracee, result, base, component, PATH1_IS_PREFIX) != 1)
        return 0;
    return static_cast<ssize_t>(strlen(result));
}
