#include "path/canon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/host_fs.h"
#include "path/binding.h"
#include "path/glue.h"
#include "path/proc.h"
#include "path/view.h"
#include "tracee/extension.h"
#include "tracee/tracee.h"

namespace
{

// The kernel's bound on the symbolic links followed in one lookup, nested or one after another.
constexpr unsigned int MAX_LINKS = 40;

// The state of one lookup, shared by the nested resolutions of its links.
struct Lookup {
    unsigned int links;
    // Every component so far, the targets of its links included, has the same path on both sides
    // and no emulated link was met: the kernel, given the guest's own string, takes the same way.
    bool alike;
    bool magic_link; // a process's link was followed
};

int walk(Tracee *tracee, const char *user_path, FinalName final_name,
         char guest_path[OVRIN_PATH_MAX], unsigned int recursion_level, Lookup *lookup);

// What lstat told of the host paths examined by the current translation: the target of a link is
// examined by its own walk, then again as the component that the link stands for, and an execve
// looks at its program once more.
struct ExaminedPath {
    char path[OVRIN_PATH_MAX];
    struct stat status;
    int error;
};
constexpr size_t MAX_EXAMINED_PATHS = 4;
ExaminedPath examined_paths[MAX_EXAMINED_PATHS];
size_t nb_examined_paths = 0;
size_t next_examined_path = 0;

const ExaminedPath *find_examined_path(const char *host_path)
{
    for (size_t i = 0; i < nb_examined_paths; i++)
        if (strcmp(examined_paths[i].path, host_path) == 0)
            return &examined_paths[i];
    return nullptr;
}

int lstat_examined(const char *host_path, struct stat *status)
{
    if (const ExaminedPath *known = find_examined_path(host_path)) {
        *status = known->status;
        return known->error;
    }
    char view[HOST_VIEW_MAX];
    int error = lstat(in_host_view(host_path, view), status) < 0 ? -errno : 0;
    ExaminedPath &entry = examined_paths[next_examined_path];
    next_examined_path = (next_examined_path + 1) % MAX_EXAMINED_PATHS;
    if (nb_examined_paths < MAX_EXAMINED_PATHS)
        nb_examined_paths++;
    strcpy(entry.path, host_path);
    entry.status = *status;
    entry.error = error;
    return error;
}

// Removes the last component of an absolute path; "/" stays "/".
void pop_component(char *path)
{
    size_t length = strlen(path);
    while (length > 1 && path[length - 1] == '/')
        length--;
    while (length > 0 && path[length - 1] != '/')
        length--;
    if (length > 1)
        length--;
    path[length] = '\0';
    OVRIN_ASSERT(path[0] == '/');
}

// The next component of `*cursor`, which is moved past it and its slashes. The component is
// as long as the path allows: the host's own lookup judges its length, after the permission
// to search its directory, as the kernel does.
int next_component(char component[OVRIN_PATH_MAX], const char **cursor, Finality *finality)
{
    const char *start = *cursor;
    while (*start == '/')
        start++;

    const char *end = start;
    while (*end != '/' && *end != '\0')
        end++;

    size_t length = static_cast<size_t>(end - start);
    if (length >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    memcpy(component, start, length);
    component[length] = '\0';

    const char *after = end;
    while (*after == '/')
        after++;

    if (*after != '\0')
        *finality = NOT_FINAL;
    else if (after != end)
        *finality = FINAL_SLASH;
    else
        *finality = FINAL_PLAIN;
    *cursor = after;
    return 0;
}

// "." and ".." are looked up in a directory like any name: the kernel wants the permission to
// search it.
int check_search_permission(const Tracee *tracee, const char *guest_path)
{
    char host_path[OVRIN_PATH_MAX];
    strcpy(host_path, guest_path);
    int status = substitute_binding(tracee, GUEST, host_path);
    if (status < 0)
        return status;
    char view[HOST_VIEW_MAX];
    if (host_access(in_host_view(host_path, view), X_OK) < 0)
        return -errno;
    return 0;
}

// substitute_binding_stat, which also tells the lookup whether the component's path changed.
int examine_component(Tracee *tracee, Lookup *lookup, Finality finality,
                      unsigned int recursion_level, const char *guest_path,
                      char host_path[OVRIN_PATH_MAX], bool examine)
{
    int status =
        substitute_binding_stat(tracee, finality, recursion_level, guest_path, host_path, examine);
    if (status >= 0 && strcmp(host_path, guest_path) != 0)
        lookup->alike = false;
    return status;
}

// Resolves the symbolic link `component` of the directory `guest_path`, whose host path is
// `host_path`; `guest_path` receives the canonical target.
int resolve_link(Tracee *tracee, const char *component, Finality finality,
                 unsigned int recursion_level, char guest_path[OVRIN_PATH_MAX],
                 char host_path[OVRIN_PATH_MAX], Lookup *lookup)
{
    if (++lookup->links > MAX_LINKS)
        return -ELOOP;

    char target[OVRIN_PATH_MAX];
    bool read_host_link = true;

    Comparison comparison = compare_paths("/proc", guest_path);
    if (comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX) {
        int status = readlink_proc(tracee, target, guest_path, component, comparison);
        if (status < 0)
            return status;
        if (status != 0)
            lookup->alike = false;
        if (status != 0 && comparison == PATH1_IS_PREFIX)
            lookup->magic_link = true;
        if (status == 1)
            read_host_link = false;
        if (status == 2 && finality == FINAL_PLAIN) {
            // Descriptor targets often exist nowhere (pipes, sockets, deleted files): the link
            // itself is the path.
            strcpy(guest_path, target);
            return 0;
        }
        if (status == 2) {
            // The kernel goes on in the descriptor's file, which must be a directory.
            struct stat info;
            if (stat(host_path, &info) < 0)
                return -errno;
            if (!S_ISDIR(info.st_mode))
                return -ENOTDIR;
        }
    }

    if (read_host_link) {
        char view[HOST_VIEW_MAX];
        ssize_t length =
            readlinkat(AT_FDCWD, in_host_view(host_path, view), target, sizeof(target));
        if (length < 0)
            return -errno;
        if (length >= static_cast<ssize_t>(sizeof(target)))
            return -ENAMETOOLONG;
        target[length] = '\0';

        char read_target[OVRIN_PATH_MAX];
        strcpy(read_target, target);
        int status = detranslate_path(tracee, target, host_path);
        if (status < 0)
            return status;
        if (strcmp(read_target, target) != 0)
            lookup->alike = false;
    }

    // A relative target starts from the link's directory, still in guest_path.
    int status = walk(tracee, target, FOLLOW_LINK, guest_path, recursion_level + 1, lookup);
    if (status < 0)
        return status;

    status =
        examine_component(tracee, lookup, finality, recursion_level, guest_path, host_path, true);
    if (status < 0)
        return status;
    // Only a descriptor link stays a link once resolved, unless the guest swapped a link in
    // meanwhile: the kernel would meet too many links.
    if (status == 1 && sscanf(guest_path, "/proc/%*d/fd/%d", &status) != 1)
        return -ELOOP;
    return 0;
}

int walk(Tracee *tracee, const char *user_path, FinalName final_name,
         char guest_path[OVRIN_PATH_MAX], unsigned int recursion_level, Lookup *lookup)
{
    if (strnlen(guest_path, OVRIN_PATH_MAX) >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;

    if (user_path[0] == '/')
        strcpy(guest_path, "/");
    else if (guest_path[0] != '/')
        return -EINVAL;

    // Only the caller's own final component can be a name as written; a link's target is
    // always resolved.
    bool keep_name = final_name == KEEP_NAME && recursion_level == 0;
    const char *cursor = user_path;
    Finality finality = NOT_FINAL;
    while (finality == NOT_FINAL) {
        while (*cursor == '/')
            cursor++;
        if (*cursor == '\0')
            return 0;

        char component[OVRIN_PATH_MAX];
        int status = next_component(component, &cursor, &finality);
        if (status < 0)
            return status;

        bool dot = strcmp(component, ".") == 0;
        bool dot_dot = strcmp(component, "..") == 0;
        if (dot || dot_dot) {
            status = check_search_permission(tracee, guest_path);
            if (status < 0)
                return status;
        }

        if (dot) {
            if (finality != NOT_FINAL)
                finality = FINAL_DOT;
        } else if (dot_dot && keep_name && finality != NOT_FINAL) {
            // The kernel refuses to create, remove or rename a "..", whatever it names.
            char scratch[OVRIN_PATH_MAX];
            status = join_paths(2, scratch, guest_path, "..");
            if (status < 0)
                return status;
            strcpy(guest_path, scratch);
            return 0;
        } else if (dot_dot) {
            // Applied to the canonical path so far: it undoes links already resolved.
            pop_component(guest_path);
            if (finality != NOT_FINAL)
                finality = FINAL_SLASH;
        } else {
            char scratch[OVRIN_PATH_MAX];
            status = join_paths(2, scratch, guest_path, component);
            if (status < 0)
                return status;

            bool kept = finality != NOT_FINAL &&
                        (keep_name || (finality == FINAL_PLAIN && final_name == KEEP_LINK));
            char host_path[OVRIN_PATH_MAX];
            status = examine_component(tracee, lookup, finality, recursion_level, scratch,
                                       host_path, !kept);
            if (status < 0)
                return status;
            if (status == 0 || kept) {
                strcpy(guest_path, scratch);
            } else {
                status = resolve_link(tracee, component, finality, recursion_level, guest_path,
                                      host_path, lookup);
                if (status < 0)
                    return status;
            }
        }
    }

    if (recursion_level > 0 || finality == FINAL_PLAIN)
        return 0;

    // Keep what the user wrote after the last component: callers like mkdir or rename care.
    char scratch[OVRIN_PATH_MAX];
    int status = join_paths(2, scratch, guest_path, finality == FINAL_DOT ? "/." : "/");
    if (status < 0)
        return status;
    strcpy(guest_path, scratch);
    return 0;
}

} // namespace

int substitute_binding_stat(Tracee *tracee, Finality finality, unsigned int recursion_level,
                            const char *guest_path, char host_path[OVRIN_PATH_MAX], bool examine)
{
    size_t length = strlen(guest_path);
    if (length >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    memcpy(host_path, guest_path, length + 1);

    int status = substitute_binding(tracee, GUEST, host_path);
    if (status < 0)
        return status;

    if (!builds_binding_glue(tracee)) {
        word_t is_final = finality != NOT_FINAL && recursion_level == 0;
        status = broadcast_event(tracee, CANON_HOST_COMPONENT, reinterpret_cast<word_t>(host_path),
                                 is_final);
        if (status < 0)
            return status;
    }

    // A final name that is not followed is the kernel's to examine, unless glue may stand for it.
    if (!examine && !builds_binding_glue(tracee))
        return 0;

    struct stat statl;
    mode_t type = 0;
    int error = ENOENT;
    // Glue may create what was missing a moment before.
    int examined = !builds_binding_glue(tracee)   ? lstat_examined(host_path, &statl)
                   : lstat(host_path, &statl) < 0 ? -errno
                                                  : 0;
    if (examined == 0)
        type = statl.st_mode & S_IFMT;
    else if (builds_binding_glue(tracee))
        type = build_glue(tracee, guest_path, host_path, finality) & S_IFMT;
    else
        error = -examined;

    // A final component that can't be examined is the kernel's to refuse, or to create.
    if (finality != NOT_FINAL)
        return S_ISLNK(type) ? 1 : 0;

    if (S_ISDIR(type))
        return 0;
    if (S_ISLNK(type))
        return 1;
    // As the kernel resolves: a closed directory on the way gives EACCES, a name too long for
    // the file system ENAMETOOLONG.
    return type == 0 ? -error : -ENOTDIR;
}

int canonicalize(Tracee *tracee, const char *user_path, FinalName final_name,
                 char guest_path[OVRIN_PATH_MAX], unsigned int recursion_level, bool *alike,
                 WalkFacts *facts)
{
    OVRIN_ASSERT(user_path != NULL);
    OVRIN_ASSERT(guest_path != NULL);
    OVRIN_ASSERT(user_path != guest_path);

    if (recursion_level > MAX_LINKS)
        return -ELOOP;
    if (recursion_level == 0)
        forget_examined_paths();
    set_host_view(tracee);
    // Glue may put a directory of its own where the guest's path goes on.
    Lookup lookup = {.links = recursion_level, .alike = !builds_binding_glue(tracee)};
    int status = walk(tracee, user_path, final_name, guest_path, recursion_level, &lookup);
    if (alike != nullptr)
        *alike = status >= 0 && lookup.alike;
    if (facts != nullptr) {
        facts->links = lookup.links - recursion_level;
        facts->magic_link = lookup.magic_link;
    }
    return status;
}

void forget_examined_paths()
{
    nb_examined_paths = 0;
    next_examined_path = 0;
}

int stat_examined(const char *host_path, struct stat *status)
{
    const ExaminedPath *known = find_examined_path(host_path);
    if (known != nullptr && (known->error != 0 || !S_ISLNK(known->status.st_mode))) {
        *status = known->status;
        return known->error;
    }
    char view[HOST_VIEW_MAX];
    return stat(in_host_view(host_path, view), status) < 0 ? -errno : 0;
}
