#include "path/path.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/host_fs.h"
#include "common/note.h"
#include "common/talloc.h"
#include "path/binding.h"
#include "path/canon.h"
#include "path/proc.h"
#include "path/view.h"
#include "tracee/extension.h"
#include "tracee/tracee.h"

Comparison compare_paths2(const char *path1, size_t length1, const char *path2, size_t length2)
{
    OVRIN_ASSERT(length1 > 0);
    OVRIN_ASSERT(length2 > 0);

    // A trailing slash doesn't change what a path names; "/" becomes the empty prefix.
    if (path1[length1 - 1] == '/')
        length1--;
    if (path2[length2 - 1] == '/')
        length2--;

    size_t length = length1 < length2 ? length1 : length2;
    if (length1 != length2) {
        char separator = length1 < length2 ? path2[length] : path1[length];
        if (separator != '/' && separator != '\0')
            return PATHS_ARE_UNRELATED;
    }
    if (memcmp(path1, path2, length) != 0)
        return PATHS_ARE_UNRELATED;

    if (length1 == length2)
        return PATHS_ARE_EQUAL;
    return length1 < length2 ? PATH1_IS_PREFIX : PATH2_IS_PREFIX;
}

Comparison compare_paths(const char *path1, const char *path2)
{
    return compare_paths2(path1, strlen(path1), path2, strlen(path2));
}

bool belongs_to_guestfs(const Tracee *tracee, const char *host_path)
{
    const char *root = get_root(tracee);
    if (root == nullptr)
        return false;
    Comparison comparison = compare_paths(root, host_path);
    return comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX;
}

int join_paths(int count, char result[OVRIN_PATH_MAX], ...)
{
    va_list pieces;
    va_start(pieces, result);

    size_t length = 0;
    result[0] = '\0';
    for (int i = 0; i < count; i++) {
        const char *piece = va_arg(pieces, const char *);
        if (piece == nullptr)
            continue;

        bool result_slash = length > 0 && result[length - 1] == '/';
        bool piece_slash = piece[0] == '/';
        bool separator = length > 0 && !result_slash && !piece_slash;
        if (result_slash && piece_slash)
            piece++;

        size_t piece_length = strlen(piece);
        if (length + separator + piece_length >= OVRIN_PATH_MAX - 1) {
            va_end(pieces);
            return -ENAMETOOLONG;
        }
        if (separator)
            result[length++] = '/';
        memcpy(result + length, piece, piece_length + 1);
        length += piece_length;
    }

    va_end(pieces);
    return 0;
}

int substitute_path_prefix(char path[OVRIN_PATH_MAX], size_t old_prefix_length,
                           const char *new_prefix, size_t new_prefix_length)
{
    OVRIN_ASSERT(old_prefix_length < PATH_MAX);
    OVRIN_ASSERT(new_prefix_length < PATH_MAX);

    size_t path_length = strlen(path);

    if (new_prefix_length == 1 && new_prefix[0] == '/') {
        if (old_prefix_length == 1)
            return static_cast<int>(path_length);
        if (path_length == old_prefix_length) {
            strcpy(path, "/");
            return 1;
        }
        size_t rest = path_length - old_prefix_length;
        memmove(path, path + old_prefix_length, rest + 1);
        return static_cast<int>(rest);
    }

    if (old_prefix_length == 1) {
        if (path_length == 1) {
            memcpy(path, new_prefix, new_prefix_length);
            path[new_prefix_length] = '\0';
            return static_cast<int>(new_prefix_length);
        }
        if (new_prefix_length + path_length >= OVRIN_PATH_MAX)
            return -ENAMETOOLONG;
        memmove(path + new_prefix_length, path, path_length + 1);
        memcpy(path, new_prefix, new_prefix_length);
        return static_cast<int>(new_prefix_length + path_length);
    }

    size_t new_length = path_length - old_prefix_length + new_prefix_length;
    if (new_length >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    memmove(path + new_prefix_length, path + old_prefix_length,
            path_length - old_prefix_length + 1);
    memcpy(path, new_prefix, new_prefix_length);
    return static_cast<int>(new_length);
}

// The content of the host link `link`, terminated; its length, or a negative errno value.
static int read_host_link(const char *link, char result[OVRIN_PATH_MAX])
{
    ssize_t length = readlinkat(AT_FDCWD, link, result, OVRIN_PATH_MAX);
    if (length < 0)
        return -errno;
    if (length >= static_cast<ssize_t>(OVRIN_PATH_MAX))
        return -ENAMETOOLONG;
    result[length] = '\0';
    return static_cast<int>(length);
}

namespace
{

// The last descriptor link read during the current stop: a translation reads the one of its
// starting descriptor twice (for the path, then to see whether the guest's string can stay).
struct DescriptorLink {
    bool valid = false;
    pid_t pid = 0;
    int fd = -1;
    int status = 0;
    char target[OVRIN_PATH_MAX];
};
DescriptorLink last_descriptor_link;

} // namespace

void forget_descriptor_links()
{
    last_descriptor_link.valid = false;
}

int readlink_proc_pid_cwd(pid_t pid, char result[OVRIN_PATH_MAX])
{
    char link[32];
    snprintf(link, sizeof(link), "/proc/%d/cwd", pid);
    int length = read_host_link(link, result);
    return length < 0 ? length : 0;
}

int readlink_proc_pid_fd(pid_t pid, int fd, char result[OVRIN_PATH_MAX])
{
    DescriptorLink &last = last_descriptor_link;
    // The tracer's own descriptors come and go within a stop.
    bool kept = !is_tracer(pid);
    if (kept && last.valid && last.pid == pid && last.fd == fd) {
        if (last.status == 0)
            strcpy(result, last.target);
        return last.status;
    }

    char link[32];
    int status = snprintf(link, sizeof(link), "/proc/%d/fd/%d", pid, fd);
    if (status < 0 || static_cast<size_t>(status) >= sizeof(link))
        return -EBADF;

    status = read_host_link(link, result);
    status = status == -ENAMETOOLONG ? status : status < 0 ? -EBADF : 0;
    if (!kept)
        return status;
    last.valid = true;
    last.pid = pid;
    last.fd = fd;
    last.status = status;
    if (status == 0)
        strcpy(last.target, result);
    return status;
}

// Whether a tracee's descriptor is open on a directory (the open file itself, whatever its name).
static bool is_directory_fd(pid_t pid, int fd)
{
    char link[32];
    snprintf(link, sizeof(link), "/proc/%d/fd/%d", pid, fd);
    struct stat info;
    return stat(link, &info) == 0 && S_ISDIR(info.st_mode);
}

int get_working_directory(const Tracee *tracee, char result[OVRIN_PATH_MAX])
{
    if (tracee == nullptr) {
        if (getcwd(result, OVRIN_PATH_MAX) == nullptr)
            return -errno;
        return 0;
    }

    if (tracee->fs == nullptr || tracee->fs->cwd == nullptr)
        return -ENOENT;
    size_t length = strlen(tracee->fs->cwd);
    if (length >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    memcpy(result, tracee->fs->cwd, length + 1);
    return 0;
}

namespace
{

// The kernel's working directory of a tracee, by a path that reaches it even when it has no
// other one any more.
void kernel_cwd_link(const Tracee *tracee, char link[32])
{
    snprintf(link, 32, "/proc/%d/cwd", tracee->pid);
}

int record_cwd(Tracee *tracee, const char *guest_path, const struct stat *identity)
{
    char *copy = dup_string(tracee->fs, guest_path, "$cwd");
    if (copy == nullptr)
        return -ENOMEM;
    talloc_free(tracee->fs->cwd);
    tracee->fs->cwd = copy;
    tracee->fs->cwd_identity = {identity->st_dev, identity->st_ino, true, false};
    return 0;
}

// The guest path of the directory that holds the tracee's lost working directory.
int get_lost_cwd_parent(Tracee *tracee, char result[OVRIN_PATH_MAX])
{
    char link[32];
    kernel_cwd_link(tracee, link);
    int length = read_host_link(link, result);
    if (length < 0)
        return length == -ENAMETOOLONG ? length : -ENOENT;
    static const char DELETED[] = " (deleted)";
    size_t suffix = sizeof(DELETED) - 1;
    if (static_cast<size_t>(length) > suffix && strcmp(result + length - suffix, DELETED) == 0)
        result[length - suffix] = '\0';
    char *slash = strrchr(result, '/');
    if (slash == nullptr)
        return -ENOENT;
    slash[slash == result ? 1 : 0] = '\0';
    return detranslate_path(tracee, result, nullptr) < 0 ? -ENOENT : 0;
}

} // namespace

int set_guest_cwd(Tracee *tracee, const char *guest_path)
{
    char host_path[OVRIN_PATH_MAX];
    if (strlen(guest_path) >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    strcpy(host_path, guest_path);
    int status = substitute_binding(tracee, GUEST, host_path);
    if (status < 0)
        return status;
    struct stat identity;
    if (stat(host_path, &identity) < 0)
        return -errno;
    return record_cwd(tracee, guest_path, &identity);
}

int update_guest_cwd(Tracee *tracee)
{
    FileSystemNameSpace *fs = tracee->fs;
    if (fs == nullptr || fs->cwd == nullptr || !fs->cwd_identity.known || tracee->pid <= 0)
        return 0;

    struct stat identity;
    if (!fs->cwd_identity.lost) {
        char host_path[OVRIN_PATH_MAX];
        char view[HOST_VIEW_MAX];
        strcpy(host_path, fs->cwd);
        set_host_view(tracee);
        if (substitute_binding(tracee, GUEST, host_path) >= 0 &&
            stat(in_host_view(host_path, view), &identity) == 0 &&
            identity.st_dev == fs->cwd_identity.dev && identity.st_ino == fs->cwd_identity.ino)
            return 0;
    }

    // Renamed or removed since, by this tracee or any other process: the kernel knows where.
    char link[32];
    kernel_cwd_link(tracee, link);
    char target[OVRIN_PATH_MAX];
    if (stat(link, &identity) < 0)
        return 0;
    bool named = identity.st_nlink > 0 && read_host_link(link, target) > 0 &&
                 detranslate_path(tracee, target, nullptr) >= 0;
    if (!named) {
        fs->cwd_identity.lost = true;
        return 0;
    }
    return record_cwd(tracee, target, &identity);
}

int enter_guest_cwd(Tracee *tracee)
{
    char host_path[OVRIN_PATH_MAX];
    strcpy(host_path, tracee->fs->cwd);
    int status = substitute_binding(tracee, GUEST, host_path);
    if (status < 0)
        return status;
    return chdir(host_path) < 0 ? -errno : 0;
}

// A relative path from a working directory that has no guest path any more names nothing in
// it (the directory is empty, or out of the guest's view), so the kernel resolves it from the
// directory itself; only ".." leads back into the guest's view. Either `*host` is set with the
// host path, or `result` receives the guest directory that `*rest` is relative to.
static int resolve_from_lost_cwd(Tracee *tracee, char result[OVRIN_PATH_MAX], const char **rest,
                                 bool *host)
{
    const char *cursor = *rest;
    while (cursor[0] == '.' && (cursor[1] == '/' || cursor[1] == '\0')) {
        cursor++;
        while (*cursor == '/')
            cursor++;
    }

    if (cursor[0] == '.' && cursor[1] == '.' && (cursor[2] == '/' || cursor[2] == '\0')) {
        cursor += 2;
        while (*cursor == '/')
            cursor++;
        *rest = cursor[0] == '\0' ? "." : cursor;
        *host = false;
        return get_lost_cwd_parent(tracee, result);
    }

    char link[32];
    kernel_cwd_link(tracee, link);
    *host = true;
    return join_paths(2, result, link, cursor[0] == '\0' ? "." : cursor);
}

int translate_path(Tracee *tracee, char result[OVRIN_PATH_MAX], int dir_fd, const char *user_path,
                   FinalName final_name, bool *alike, WalkFacts *facts)
{
    int status;
    if (alike != nullptr)
        *alike = false;
    if (facts != nullptr)
        *facts = {};
    // What an earlier translation examined says nothing of this one (see stat_examined).
    forget_examined_paths();

    // The directory that the path starts from, as the guest sees it.
    if (user_path[0] == '/') {
        strcpy(result, "/");
    } else if (dir_fd != AT_FDCWD) {
        status = readlink_proc_pid_fd(tracee->pid, dir_fd, result);
        if (status < 0)
            return status;
        // Pipes, sockets and the like are named "pipe:[123]" and are no directory; nor is a
        // file named by its path, deleted or outside the guest: the kernel's answer is ENOTDIR.
        if (result[0] != '/' || !is_directory_fd(tracee->pid, dir_fd))
            return -ENOTDIR;
        status = detranslate_path(tracee, result, nullptr);
        if (status < 0)
            return status;
    } else {
        status = update_guest_cwd(tracee);
        if (status < 0)
            return status;
        if (tracee->fs->cwd_identity.lost) {
            bool host = false;
            status = resolve_from_lost_cwd(tracee, result, &user_path, &host);
            if (status < 0 || host)
                return status;
        } else {
            status = get_working_directory(tracee, result);
            if (status < 0)
                return status;
        }
    }

    if (tracee->verbose > 1)
        note(tracee, INFO, INTERNAL, "vpid %lu: translate(\"%s\" + \"%s\")",
             static_cast<unsigned long>(tracee->serial), result, user_path);

    status = broadcast_event(tracee, TRANSLATE_PATH_START, reinterpret_cast<word_t>(result),
                             reinterpret_cast<word_t>(user_path));
    if (status < 0)
        return status;

    if (status == 0) {
        OVRIN_ASSERT(result[0] == '/');

        // The base is canonical already: a relative path starts from it, as the kernel starts
        // from the directory itself.
        bool walk_alike = false;
        char start[OVRIN_PATH_MAX];
        if (facts != nullptr)
            strcpy(start, result);
        status = canonicalize(tracee, user_path, final_name, result, 0, &walk_alike, facts);
        if (status < 0)
            return status;
        if (facts != nullptr) {
            Comparison comparison = compare_paths(start, result);
            facts->below_start = comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX;
            facts->crossed_binding =
                get_binding(tracee, GUEST, start) != get_binding(tracee, GUEST, result);
        }

        // The kernel refuses to create, remove or rename a root whatever it is; the guest's
        // must not be touched on its behalf, so its "/" is left as it is.
        if (final_name != KEEP_NAME || strcmp(result, "/") != 0) {
            // A relative path starts where the kernel's working directory is only while the
            // tracer knows that directory.
            const FileSystemNameSpace *fs = tracee->fs;
            bool start_alike = user_path[0] == '/' || dir_fd != AT_FDCWD ||
                               (fs->cwd_identity.known && !fs->cwd_identity.lost);
            bool same = alike != nullptr && start_alike && walk_alike &&
                        (tracee->extensions == nullptr || tracee->extensions->first == nullptr);
            char guest_path[OVRIN_PATH_MAX];
            if (same)
                strcpy(guest_path, result);
            status = substitute_binding(tracee, GUEST, result);
            if (status < 0)
                return status;
            if (same)
                *alike = strcmp(guest_path, result) == 0;
        }
    }

    if (tracee->verbose > 1)
        note(tracee, INFO, INTERNAL, "vpid %lu:          -> \"%s\"",
             static_cast<unsigned long>(tracee->serial), result);

    status = broadcast_event(tracee, TRANSLATE_PATH_END, reinterpret_cast<word_t>(result), 0);
    if (status < 0)
        return status;
    return 0;
}

// No empty, "." or ".." component and no trailing slash: the kernel walks it as the tracer did.
static bool is_plain_relative(const char *path)
{
    const char *component = path;
    while (true) {
        const char *end = strchrnul(component, '/');
        size_t length = static_cast<size_t>(end - component);
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return false;
        if (*end == '\0')
            return true;
        component = end + 1;
    }
}

bool kernel_reaches_alike(const Tracee *tracee, int dir_fd, const char *user_path,
                          const char *host_path)
{
    if (user_path[0] == '/')
        return strcmp(user_path, host_path) == 0;
    if (!is_plain_relative(user_path))
        return false;

    // The directory the kernel starts from, by its host path.
    char base[OVRIN_PATH_MAX];
    if (dir_fd == AT_FDCWD) {
        const FileSystemNameSpace *fs = tracee->fs;
        if (fs == nullptr || fs->cwd == nullptr || !fs->cwd_identity.known ||
            fs->cwd_identity.lost || strlen(fs->cwd) >= OVRIN_PATH_MAX)
            return false;
        strcpy(base, fs->cwd);
        if (substitute_binding(tracee, GUEST, base) < 0)
            return false;
    } else if (readlink_proc_pid_fd(tracee->pid, dir_fd, base) < 0 || base[0] != '/') {
        return false;
    }

    size_t length = strlen(base);
    if (length == 1)
        length = 0; // the root: no separator of its own
    return strncmp(host_path, base, length) == 0 && host_path[length] == '/' &&
           strcmp(host_path + length + 1, user_path) == 0;
}

int detranslate_path(Tracee *tracee, char path[OVRIN_PATH_MAX], const char *referrer)
{
    if (strnlen(path, OVRIN_PATH_MAX) >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;

    // A relative link target means the same on both sides.
    if (path[0] != '/')
        return 0;

    bool follow_binding;
    int fallback;
    if (referrer == nullptr) {
        // A plain host path the guest can't name must not leak into the guest view.
        follow_binding = true;
        fallback = -EPERM;
    } else if (compare_paths2("/proc", 5, referrer, strlen(referrer)) == PATH1_IS_PREFIX) {
        char emulated[OVRIN_PATH_MAX];
        ssize_t length = readlink_proc2(tracee, emulated, referrer);
        if (length < 0)
            return static_cast<int>(length);
        if (length > 0) {
            memcpy(path, emulated, static_cast<size_t>(length) + 1);
            return static_cast<int>(length) + 1;
        }
        follow_binding = true;
        fallback = 0;
    } else if (belongs_to_guestfs(tracee, referrer)) {
        // The content of a link in the guest root is a guest path already.
        follow_binding = false;
        fallback = 0;
    } else {
        // A link in a bound host directory is rewritten only when it points into that same
        // directory; elsewhere on the host it keeps its text, and so does a link outside every
        // binding, which a guest reaches through a descriptor it inherited.
        const char *binding_path = get_path_binding(tracee, HOST, path);
        const char *binding_referrer = get_path_binding(tracee, HOST, referrer);
        follow_binding = binding_path != nullptr && binding_referrer != nullptr &&
                         compare_paths(binding_path, binding_referrer) == PATHS_ARE_EQUAL;
        fallback = 0;
    }

    if (follow_binding) {
        int status = substitute_binding(tracee, HOST, path);
        if (status == 0)
            return 0;
        if (status == 1)
            return static_cast<int>(strlen(path)) + 1;
        if (status != -ENOENT)
            return status;
    }

    const char *root = get_root(tracee);
    if (root == nullptr)
        return fallback;
    switch (compare_paths(root, path)) {
    case PATHS_ARE_EQUAL:
        strcpy(path, "/");
        return 2;
    case PATH1_IS_PREFIX:
        if (strcmp(root, "/") != 0) {
            int status = substitute_path_prefix(path, strlen(root), "/", 1);
            if (status < 0)
                return status;
        }
        return static_cast<int>(strlen(path)) + 1;
    default:
        return fallback;
    }
}

void chop_finality(char *path)
{
    size_t length = strlen(path);
    if (length >= 2 && path[length - 2] == '/' && path[length - 1] == '.') {
        if (length == 2)
            path[1] = '\0';
        else
            path[length - 2] = '\0';
    } else if (length > 1 && path[length - 1] == '/') {
        path[length - 1] = '\0';
    }
}

int realpath2(Tracee *tracee, char result[OVRIN_PATH_MAX], const char *path, bool deref_final)
{
    if (tracee == nullptr) {
        if (resolve_host_path(path, result) == nullptr)
            return -errno;
        return 0;
    }
    return translate_path(tracee, result, AT_FDCWD, path, deref_final);
}

namespace
{

// Translates a candidate program path and examines the host file it names.
bool find_candidate(Tracee *tracee, char result[OVRIN_PATH_MAX], const char *candidate,
                    struct stat *statl)
{
    if (realpath2(tracee, result, candidate, true) < 0)
        return false;
    return stat(result, statl) == 0;
}

bool is_executable_file(const struct stat *statl)
{
    return S_ISREG(statl->st_mode) && (statl->st_mode & S_IXUSR) != 0;
}

} // namespace

int which(Tracee *tracee, const char *paths, char result[OVRIN_PATH_MAX], const char *command)
{
    OVRIN_ASSERT(command != NULL);

    bool has_slash = strchr(command, '/') != nullptr;
    struct stat statl;
    bool found_locally = find_candidate(tracee, result, command, &statl);

    if (has_slash && found_locally) {
        if (!S_ISREG(statl.st_mode)) {
            note(tracee, ERROR, USER, "'%s' is not a regular file", command);
            return -EACCES;
        }
        if ((statl.st_mode & S_IXUSR) == 0) {
            note(tracee, ERROR, USER, "'%s' is not executable", command);
            return -EACCES;
        }
        // The program is named by the link itself, not by its target.
        if (realpath2(tracee, result, command, false) < 0)
            return -1;
        return 0;
    }

    const char *search = paths != nullptr ? paths : getenv("PATH");
    if (!has_slash && search != nullptr) {
        const char *entry = search;
        while (true) {
            const char *end = strchrnul(entry, ':');
            size_t length = static_cast<size_t>(end - entry);
            if (length < OVRIN_PATH_MAX) {
                char directory[OVRIN_PATH_MAX];
                if (length == 0) {
                    strcpy(directory, ".");
                } else {
                    memcpy(directory, entry, length);
                    directory[length] = '\0';
                }

                char candidate[OVRIN_PATH_MAX];
                if (join_paths(2, candidate, directory, command) == 0 &&
                    find_candidate(tracee, result, candidate, &statl) &&
                    is_executable_file(&statl)) {
                    if (realpath2(tracee, result, candidate, false) < 0)
                        return -1;
                    return 0;
                }
            }
            if (*end == '\0')
                break;
            entry = end + 1;
        }
    }

    char cwd[OVRIN_PATH_MAX];
    const char *root = tracee != nullptr ? get_root(tracee) : "/";
    note(tracee, ERROR, USER, "'%s' not found (root = %s, cwd = %s, $PATH=%s)", command,
         root != nullptr ? root : "<unknown>",
         get_working_directory(tracee, cwd) < 0 ? "<unknown>" : cwd,
         search != nullptr ? search : "");
    if (!has_slash && found_locally)
        note(tracee, ERROR, USER,
             "to execute a local program, use the './' prefix, for example: ./%s", command);
    return -1;
}

void list_open_fd(const Tracee *tracee)
{
    char directory[64];
    snprintf(directory, sizeof(directory), "/proc/%d/fd", tracee->pid);

    DIR *fds = opendir(directory);
    if (fds == nullptr)
        return;

    while (struct dirent *entry = readdir(fds)) {
        // The listing's own descriptor is closed before anyone could inherit it.
        if (atoi(entry->d_name) == dirfd(fds))
            continue;
        char link[OVRIN_PATH_MAX];
        int status = snprintf(link, sizeof(link), "%s/%s", directory, entry->d_name);
        if (status < 0 || static_cast<size_t>(status) >= sizeof(link))
            continue;

        char target[OVRIN_PATH_MAX];
        ssize_t length = readlinkat(AT_FDCWD, link, target, sizeof(target) - 1);
        if (length < 0)
            continue;
        target[length] = '\0';

        if (target[0] == '/' && tracee->verbose > 0)
            note(tracee, INFO, INTERNAL,
                 "pid %d: access to \"%s\" (fd %d) won't be translated until closed", tracee->pid,
                 target, atoi(entry->d_name));
    }
    closedir(fds);
}
