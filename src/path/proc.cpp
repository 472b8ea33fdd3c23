#include "path/proc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/proc_status.h"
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
    // The kernel refuses a process the links of one that is not dumpable, as the tracer is.
    if (known == nullptr)
        return is_tracer(pid) && (strcmp(component, "exe") == 0 || strcmp(component, "cwd") == 0 ||
                                  strcmp(component, "root") == 0)
                   ? -EACCES
                   : 0;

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

bool is_tracer(pid_t pid)
{
    // The tracer never forks a process that translates.
    static const pid_t tracer_pid = getpid();
    return pid == tracer_pid;
}

namespace
{

// The thread group of a tracee: its own pid unless it was created as a thread, else as its
// status file says (its pid when that can't be read).
pid_t get_thread_group(const Tracee *tracee)
{
    pid_t tid = tracee->pid;
    if (!tracee->created_as_thread)
        return tid;
    unsigned long long tgid = 0;
    return read_proc_status_number(tid, "Tgid", 10, &tgid) == 0 ? static_cast<pid_t>(tgid) : tid;
}

// Reads the decimal number at *cursor, moving past it; 0 when there is none.
pid_t read_pid(const char **cursor)
{
    pid_t pid = 0;
    const char *text = *cursor;
    while (*text >= '0' && *text <= '9' && pid < 100000000)
        pid = pid * 10 + (*text++ - '0');
    *cursor = text;
    return pid;
}

// A directory below /proc that describes one process or thread: /proc/N, /proc/N/task/T, and
// their "fd" directories. The process or thread, or 0 for any other path; `is_fd` tells which.
pid_t parse_process_directory(const char *base, bool *is_fd)
{
    if (strncmp(base, "/proc/", 6) != 0)
        return 0;
    const char *cursor = base + 6;
    pid_t pid = read_pid(&cursor);
    if (pid == 0)
        return 0;
    if (strncmp(cursor, "/task/", 6) == 0) {
        cursor += 6;
        pid = read_pid(&cursor);
        if (pid == 0)
            return 0;
    }
    *is_fd = strcmp(cursor, "/fd") == 0;
    return *is_fd || *cursor == '\0' ? pid : 0;
}

} // namespace

int readlink_proc(const Tracee *tracee, char result[OVRIN_PATH_MAX], const char *base,
                  const char *component, Comparison comparison)
{
    switch (comparison) {
    case PATHS_ARE_EQUAL: {
        // "/proc/self" and "/proc/thread-self" name the caller, never the tracer that reads
        // them on its behalf.
        int length;
        if (strcmp(component, "self") == 0)
            length = snprintf(result, OVRIN_PATH_MAX, "/proc/%d", get_thread_group(tracee));
        else if (strcmp(component, "thread-self") == 0)
            length = snprintf(result, OVRIN_PATH_MAX, "/proc/%d/task/%d", get_thread_group(tracee),
                              tracee->pid);
        else
            return 0;
        return length < static_cast<int>(OVRIN_PATH_MAX) ? 1 : -1;
    }

    case PATH1_IS_PREFIX: {
        bool is_fd = false;
        pid_t pid = parse_process_directory(base, &is_fd);
        if (pid == 0)
            return 0;
        if (!is_fd)
            return readlink_proc_pid(tracee, result, pid, component);
        // The kernel shows no process its tracer's descriptors: it is not dumpable.
        if (is_tracer(pid) && get_tracee(tracee, pid, false) == nullptr)
            return -EACCES;

        char *end = nullptr;
        errno = 0;
        strtol(component, &end, 10);
        if (errno != 0 || end == component)
            return -1;
        // A descriptor link is left for the caller: its target may not exist anywhere (pipes,
        // sockets, deleted files).
        if (snprintf(result, OVRIN_PATH_MAX, "%s/%s", base, component) >=
            static_cast<int>(OVRIN_PATH_MAX))
            return -1;
        return 2;
    }

    default:
        return 0;
    }
}

ssize_t readlink_proc2(const Tracee *tracee, char result[OVRIN_PATH_MAX], const char *referer)
{
    if (strnlen(referer, OVRIN_PATH_MAX) >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;

    if (compare_paths("/proc", referer) != PATH1_IS_PREFIX)
        return 0;

    char base[OVRIN_PATH_MAX];
    strcpy(base, referer);

    char *component = strrchr(base, '/');
    if (component == nullptr || component == base)
        return 0;
    *component++ = '\0';
    if (*component == '\0')
        return 0;

    if (readlink_proc(tracee, result, base, component, PATH1_IS_PREFIX) != 1)
        return 0;
    return static_cast<ssize_t>(strlen(result));
}
