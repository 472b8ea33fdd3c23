/*
 * Creates temporary files and directories on the host and ties each one's life to a talloc string
 * holding its path: the string's destructor removes what it names. Names are built under one
 * directory, chosen once and cached, and carry the tracer's pid, which lets a later sweep
 * recognise leftovers of dead processes. Removing a directory moves the process's own working
 * directory through the tree and then goes back, so nothing else may rely on relative paths
 * meanwhile. Failures are reported through notes, and the destructors still let the string go.
 */
#include "path/temp.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "common/host_fs.h"
#include "common/note.h"
#include "common/talloc.h"
#include "common/types.h"

namespace
{

#ifdef __ANDROID__
constexpr const char *DEFAULT_TEMP_DIRECTORY = "/data/data/com.kestal/files/usr/tmp/";
#else
constexpr const char *DEFAULT_TEMP_DIRECTORY = "/tmp";
#endif

void advise_temp_directory()
{
    note(nullptr, INFO, USER,
         "Please set OVRIN_TMP_DIR env. variable to an alternate location (with write "
         "permission).");
}

// The type of a directory entry, asked from the file system when the listing doesn't say.
unsigned char entry_type(DIR *directory, const struct dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    // Only directories and links matter to the caller, so sockets, pipes and devices come out as
    // DT_REG and are simply unlinked.
    struct stat statl;
    if (fstatat(dirfd(directory), entry->d_name, &statl, AT_SYMLINK_NOFOLLOW) < 0)
        return DT_UNKNOWN;
    if (S_ISDIR(statl.st_mode))
        return DT_DIR;
    if (S_ISLNK(statl.st_mode))
        return DT_LNK;
    return DT_REG;
}

} // namespace

void *get_autofree_context()
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return talloc_autofree_context();
#pragma GCC diagnostic pop
}

const char *get_temp_directory()
{
    // Later calls return this same pointer, so changing OVRIN_TMP_DIR after the first call has no
    // effect.
    static const char *temp_directory = nullptr;
    if (temp_directory != nullptr)
        return temp_directory;

    const char *chosen = getenv("OVRIN_TMP_DIR");
    if (chosen == nullptr)
        chosen = DEFAULT_TEMP_DIRECTORY;

    // The canonical form matters to clean_temp_cwd, which compares this path with the target of
    // /proc/self/cwd, where the kernel has already resolved symbolic links.
    char canonical[PATH_MAX];
    if (resolve_host_path(chosen, canonical) == nullptr) {
        note(nullptr, WARNING, SYSTEM, "can't canonicalize %s", chosen);
        temp_directory = chosen;
        return temp_directory;
    }

    // Owned by the autofree context because the static pointer is used until exit; if the copy
    // fails, the uncanonicalized choice serves instead.
    char *copy = dup_string(get_autofree_context(), canonical, "$tmpdir");
    temp_directory = copy != nullptr ? copy : chosen;
    return temp_directory;
}

namespace
{

// Whether `name` is "PREFIX-PID-XXXXXX" for one of this system's prefixes; its pid.
bool parse_temp_name(const char *name, pid_t *pid)
{
    // One prefix begins another, so the '-' right after it decides: "ovrined-12-aB3xYz" fails for
    // "ovrin" because name[5] is 'e', then matches "ovrined".
    for (const char *prefix : {TEMP_PREFIX, LOADER_TEMP_PREFIX, AUXV_TEMP_PREFIX}) {
        size_t length = strlen(prefix);
        if (strncmp(name, prefix, length) != 0 || name[length] != '-')
            continue;
        const char *digits = name + length + 1;
        // At most nine digits, so the value stays below 1000000000 and fits a pid_t. In
        // "ovrin-1234-aB3xYz", four digits are found and the unique part starts at index 11.
        size_t nb_digits = strspn(digits, "0123456789");
        if (nb_digits == 0 || nb_digits > 9 || digits[nb_digits] != '-')
            continue;
        const char *unique = digits + nb_digits + 1;
        static const char ALNUM[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        // Six is the length of the XXXXXX that create_temp_name puts at the end of its templates.
        if (strlen(unique) != 6 || strspn(unique, ALNUM) != 6)
            continue;
        *pid = static_cast<pid_t>(strtol(digits, nullptr, 10));
        // Zero is refused because kill(0, 0) would ask about the caller's own process group, not
        // one process.
        return *pid > 0;
    }
    return false;
}

} // namespace

void remove_stale_temp_files()
{
    const char *directory_path = get_temp_directory();
    DIR *directory = opendir(directory_path);
    if (directory == nullptr)
        return;
    while (struct dirent *entry = readdir(directory)) {
        pid_t pid;
        if (!parse_temp_name(entry->d_name, &pid) || pid == getpid())
            continue;
        // A pid that is taken again by another process keeps the files: better left behind
        // than removed under a running tracer.
        if (kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        // Looked up without following links, so a link is judged by its own owner and is unlinked
        // itself rather than its target.
        struct stat statl;
        if (fstatat(dirfd(directory), entry->d_name, &statl, AT_SYMLINK_NOFOLLOW) < 0 ||
            statl.st_uid != getuid())
            continue;
        char path[OVRIN_PATH_MAX];
        if (snprintf(path, sizeof(path), "%s/%s", directory_path, entry->d_name) >=
            static_cast<int>(sizeof(path)))
            continue;
        if (S_ISDIR(statl.st_mode))
            remove_temp_directory(path);
        else
            remove_temp_file(path);
    }
    closedir(directory);
}

char *create_temp_name(const void *context, const char *prefix)
{
    // With no context given, the name, and whatever it comes to own, lasts until the tracer exits.
    if (context == nullptr)
        context = get_autofree_context();

    // Only a template: nothing exists on disk yet and no destructor is set, so freeing this string
    // removes nothing.
    char *name =
        talloc_asprintf(context, "%s/%s-%d-XXXXXX", get_temp_directory(), prefix, getpid());
    if (name == nullptr) {
        note(nullptr, ERROR, INTERNAL, "can't allocate memory");
        return nullptr;
    }
    talloc_set_name_const(name, "$tmp");
    return name;
}

char *create_temp_directory(const void *context, const char *prefix)
{
    char *name = create_temp_name(context, prefix);
    if (name == nullptr)
        return nullptr;

    if (make_temp_directory(name) == nullptr) {
        note(nullptr, ERROR, SYSTEM, "can't create temporary directory");
        advise_temp_directory();
        talloc_free(name);
        return nullptr;
    }

    // Set only after creation has succeeded, so that freeing the name on the failure path above
    // doesn't try to remove a directory that was never made.
    set_destructor(name, remove_temp_directory);
    return name;
}

// A new, empty, uniquely named file (mode 0600) whose name removes it when released.
static char *make_temp_file(const void *context, const char *prefix, int *fd)
{
    char *name = create_temp_name(context, prefix);
    if (name == nullptr)
        return nullptr;

    *fd = mkstemp(name);
    if (*fd < 0) {
        note(nullptr, ERROR, SYSTEM, "can't create temporary file");
        advise_temp_directory();
        talloc_free(name);
        return nullptr;
    }
    // By now mkstemp has replaced the XXXXXX in place, so the destructor gets the real path.
    set_destructor(name, remove_temp_file);
    return name;
}

char *create_temp_file(const void *context, const char *prefix)
{
    int fd;
    char *name = make_temp_file(context, prefix, &fd);
    if (name != nullptr)
        close(fd);
    return name;
}

FILE *open_temp_file(const void *context, const char *prefix)
{
    int fd;
    char *name = make_temp_file(context, prefix, &fd);
    if (name == nullptr)
        return nullptr;

    // On success the stream owns the descriptor. Closing the stream leaves the file in place; it
    // goes when `context` releases the name, which the caller never receives.
    FILE *stream = fdopen(fd, "w");
    if (stream == nullptr) {
        note(nullptr, ERROR, SYSTEM, "can't create temporary file");
        advise_temp_directory();
        // A failed fdopen leaves the descriptor open, so it is closed here; freeing the name then
        // removes the file.
        close(fd);
        talloc_free(name);
        return nullptr;
    }
    return stream;
}

int remove_temp_file(char *name)
{
    if (unlinkat(AT_FDCWD, name, 0) < 0)
        note(nullptr, ERROR, SYSTEM, "can't remove '%s'", name);
    // Zero even after a failure: talloc takes -1 from a destructor as a refusal to free the
    // memory.
    return 0;
}

int remove_temp_directory(char *name)
{
    // The working directory belongs to the whole process, so it is saved here and restored at the
    // end, whichever step fails.
    char cwd[OVRIN_PATH_MAX];
    bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;

    if (fchmodat(AT_FDCWD, name, 0700, 0) < 0) {
        note(nullptr, ERROR, SYSTEM, "can't chmod '%s'", name);
    } else if (chdir(name) < 0) {
        note(nullptr, ERROR, SYSTEM, "can't chdir to '%s'", name);
    } else {
        // Its result can be ignored: if entries remain, the directory isn't empty and the removal
        // below fails with its own note.
        clean_temp_cwd();
        if (chdir("..") < 0)
            note(nullptr, ERROR, SYSTEM, "can't chdir to '..'");
        else if (unlinkat(AT_FDCWD, name, AT_REMOVEDIR) < 0)
            note(nullptr, ERROR, SYSTEM, "cant remove '%s'", name);
    }

    if (have_cwd && chdir(cwd) < 0)
        note(nullptr, ERROR, SYSTEM, "can't chdir to '%s'", cwd);
    return 0;
}

// Empties the current directory, recursing into subdirectories. Returns 0 when all went, a
// positive count of errors when some entries may remain, or -1 when the way back to a parent was
// lost.
int clean_temp_cwd()
{
    const char *temp_directory = get_temp_directory();
    size_t length = strlen(temp_directory);

    // Reads no more than the temporary directory's length, so a deeper path is cut to its leading
    // part: with "/tmp", a working directory of "/tmp/ovrin-12-aB3xYz" yields "/tmp". A shorter
    // path gives a smaller length and is refused. readlinkat adds no terminator, hence memcmp.
    char cwd[OVRIN_PATH_MAX];
    ssize_t read_length =
        readlinkat(AT_FDCWD, "/proc/self/cwd", cwd, length < sizeof(cwd) ? length : sizeof(cwd));
    if (read_length < 0) {
        note(nullptr, WARNING, SYSTEM, "can't readlink '/proc/self/cwd'");
        return 1;
    }

    // Never remove anything outside the temporary directory, whatever the caller did.
    if (static_cast<size_t>(read_length) != length || memcmp(cwd, temp_directory, length) != 0) {
        note(nullptr, ERROR, INTERNAL,
             "trying to remove a directory outside of '%s', please report this error.",
             temp_directory);
        return 1;
    }

    DIR *directory = opendir(".");
    if (directory == nullptr) {
        note(nullptr, WARNING, SYSTEM, "can't open '.'");
        return 1;
    }

    int errors = 0;
    while (true) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        struct dirent *entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) {
                note(nullptr, WARNING, SYSTEM, "can't readdir '.'");
                errors++;
            }
            break;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;

        unsigned char type = entry_type(directory, entry);

        // A link's own mode can't change, and following it could reach outside the tree.
        if (type != DT_LNK && fchmodat(AT_FDCWD, entry->d_name, 0700, 0) < 0) {
            note(nullptr, WARNING, SYSTEM, "cant chmod '%s'", entry->d_name);
            errors++;
        }

        if (type == DT_DIR) {
            if (chdir(entry->d_name) < 0) {
                note(nullptr, WARNING, SYSTEM, "can't chdir '%s'", entry->d_name);
                errors++;
                continue;
            }

            int status = clean_temp_cwd();
            // Negative means the working directory is no longer known. Entries are removed by
            // relative name, so going on could delete from the wrong directory; each level stops
            // instead.
            if (status < 0) {
                closedir(directory);
                return -1;
            }
            errors += status;

            if (chdir("..") < 0) {
                note(nullptr, ERROR, SYSTEM, "can't chdir to '..'");
                closedir(directory);
                return -1;
            }
            if (unlinkat(AT_FDCWD, entry->d_name, AT_REMOVEDIR) < 0) {
                note(nullptr, WARNING, SYSTEM, "can't remove '%s'", entry->d_name);
                errors++;
            }
        } else if (unlinkat(AT_FDCWD, entry->d_name, 0) < 0) {
            note(nullptr, WARNING, SYSTEM, "can't remove '%s'", entry->d_name);
            errors++;
        }
    }

    closedir(directory);
    return errors;
}
