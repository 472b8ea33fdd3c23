#include "extension/link2symlink.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "common/note.h"
#include "common/talloc.h"
#include "extension/dirent_filter.h"
#include "extension/host_arg.h"
#include "syscall/syscall.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

constexpr char MARK[] = ".l2s.";
constexpr size_t MARK_LENGTH = sizeof(MARK) - 1;
constexpr int LAST_SERIAL = 999;
// The count has four digits.
constexpr int MAX_COUNT = 9999;
// ".NNNN" at the end of a data file's name.
constexpr size_t COUNT_SUFFIX_LENGTH = 5;

constexpr word_t RENAME_NOREPLACE_FLAG = 1;
constexpr word_t RENAME_EXCHANGE_FLAG = 2;

bool is_scheme_path(const char *path)
{
    return is_link2symlink_name(last_component(path));
}

int read_link(const char *path, char target[OVRIN_PATH_MAX])
{
    ssize_t length = readlinkat(AT_FDCWD, path, target, OVRIN_PATH_MAX);
    if (length < 0)
        return -errno;
    if (length >= static_cast<ssize_t>(OVRIN_PATH_MAX))
        return -ENAMETOOLONG;
    target[length] = '\0';
    return 0;
}

// The link count that a data file's name holds, -1 when the name is none.
int count_of(const char *data)
{
    size_t length = strlen(data);
    if (length < COUNT_SUFFIX_LENGTH || data[length - COUNT_SUFFIX_LENGTH] != '.' ||
        !is_scheme_path(data))
        return -1;
    for (size_t i = 1; i < COUNT_SUFFIX_LENGTH; i++) {
        if (isdigit(static_cast<unsigned char>(data[length - i])) == 0)
            return -1;
    }
    return atoi(data + length - (COUNT_SUFFIX_LENGTH - 1));
}

// `data` with another count, a name of the same length.
void with_count(const char *data, int count, char result[OVRIN_PATH_MAX])
{
    size_t length = strlen(data);
    memcpy(result, data, length + 1);
    char digits[16];
    snprintf(digits, sizeof(digits), "%04d", count);
    memcpy(result + length - (COUNT_SUFFIX_LENGTH - 1), digits, COUNT_SUFFIX_LENGTH - 1);
}

// The length of the directory part of a path, its final '/' included.
size_t directory_length(const char *path)
{
    return static_cast<size_t>(last_component(path) - path);
}

bool same_directory(const char *path1, const char *path2)
{
    size_t length = directory_length(path1);
    return length == directory_length(path2) && strncmp(path1, path2, length) == 0;
}

// The intermediate link of a name: the name's target, when it is a path with the scheme's mark
// and leads to a data file. 1 when found, 0 for a path that is no name, or a negative errno
// value for a name whose intermediate link is gone.
int intermediate_of(const char *name, char intermediate[OVRIN_PATH_MAX])
{
    struct stat status;
    if (lstat(name, &status) < 0 || !S_ISLNK(status.st_mode))
        return 0;
    if (read_link(name, intermediate) < 0 || strchr(intermediate, '/') == nullptr ||
        !is_scheme_path(intermediate))
        return 0;
    char data[OVRIN_PATH_MAX];
    int read = read_link(intermediate, data);
    if (read < 0)
        return read;
    return count_of(data) >= 0 ? 1 : 0;
}

// Replaces a link by one to `target` in one rename, so that it never points nowhere. The
// temporary name ends with '~', as no name of the scheme does.
int replace_link(const char *path, const char *target)
{
    char temporary[OVRIN_PATH_MAX];
    size_t directory = directory_length(path);
    if (snprintf(temporary, sizeof(temporary), "%.*s%s%s~", static_cast<int>(directory), path, MARK,
                 last_component(path)) >= static_cast<int>(sizeof(temporary)))
        return -ENAMETOOLONG;
    unlinkat(AT_FDCWD, temporary, 0);
    if (symlinkat(target, AT_FDCWD, temporary) < 0)
        return -errno;
    if (renameat(AT_FDCWD, temporary, AT_FDCWD, path) < 0) {
        int status = -errno;
        unlinkat(AT_FDCWD, temporary, 0);
        return status;
    }
    return 0;
}

// The first free intermediate name of the base `base` (and its data file with `count`).
int choose_serial(const char *base, int count, char intermediate[OVRIN_PATH_MAX],
                  char data[OVRIN_PATH_MAX])
{
    if (strlen(base) + 4 + COUNT_SUFFIX_LENGTH >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    struct stat status;
    for (int serial = 1; serial <= LAST_SERIAL; serial++) {
        snprintf(intermediate, OVRIN_PATH_MAX, "%s%04d", base, serial);
        snprintf(data, OVRIN_PATH_MAX, "%s.%04d", intermediate, count);
        // A data file left without its link by hand is never replaced either.
        if (lstat(intermediate, &status) < 0 && errno == ENOENT && lstat(data, &status) < 0 &&
            errno == ENOENT)
            return 0;
    }
    // Every serial of this base is taken: no room for one more file of this name.
    return -ENOSPC;
}

// The base of the scheme's files for a file first named `path`.
int make_base(const char *path, char base[OVRIN_PATH_MAX])
{
    const char *directory = getenv("OVRIN_L2S_DIR");
    int length;
    if (directory != nullptr && directory[0] != '\0') {
        bool slash = directory[strlen(directory) - 1] == '/';
        length = snprintf(base, OVRIN_PATH_MAX, "%s%s%s%s", directory, slash ? "" : "/", MARK,
                          last_component(path));
    } else {
        length =
            snprintf(base, OVRIN_PATH_MAX, "%.*s%s%s", static_cast<int>(directory_length(path)),
                     path, MARK, last_component(path));
    }
    return length >= static_cast<int>(OVRIN_PATH_MAX) ? -ENAMETOOLONG : 0;
}

bool has_own_directory()
{
    const char *directory = getenv("OVRIN_L2S_DIR");
    return directory != nullptr && directory[0] != '\0';
}

// The names made or met by this tracer, by their host paths, with their intermediate links:
// the files of a name's directory may have to move when that directory goes.
std::unordered_map<std::string, std::string> known_names;

void remember_name(const char *name, const char *intermediate)
{
    known_names[name] = intermediate;
}

void forget_name(const char *name)
{
    known_names.erase(name);
}

int moved(Tracee *tracee, const char *from, const char *to)
{
    return broadcast_event(tracee, HARDLINK_FILE_MOVED, reinterpret_cast<word_t>(from),
                           reinterpret_cast<word_t>(to));
}

// The data file's name carries its count of names: renames it to `count` and points the
// intermediate link at the new name, undoing the rename if that fails.
int recount(Tracee *tracee, const char *intermediate, const char *data, int count)
{
    char next[OVRIN_PATH_MAX];
    with_count(data, count, next);
    if (renameat(AT_FDCWD, data, AT_FDCWD, next) < 0)
        return -errno;
    int status = moved(tracee, data, next);
    if (status < 0)
        return status;
    status = replace_link(intermediate, next);
    if (status < 0)
        renameat(AT_FDCWD, next, AT_FDCWD, data);
    return status;
}

// Adds a name to the file of `intermediate`.
int increment(Tracee *tracee, const char *intermediate)
{
    char data[OVRIN_PATH_MAX];
    int status = read_link(intermediate, data);
    if (status < 0)
        return status;
    int count = count_of(data);
    if (count < 0)
        return -EIO;
    if (count >= MAX_COUNT)
        return -EMLINK;
    return recount(tracee, intermediate, data, count + 1);
}

// Makes the file `path` the data file of a scheme with two names, `path` being the first.
int enter_scheme(Tracee *tracee, const char *path, char intermediate[OVRIN_PATH_MAX])
{
    char base[OVRIN_PATH_MAX];
    char data[OVRIN_PATH_MAX];
    int status = make_base(path, base);
    if (status < 0)
        return status;
    status = choose_serial(base, 2, intermediate, data);
    if (status < 0)
        return status;
    if (renameat(AT_FDCWD, path, AT_FDCWD, data) < 0)
        return -errno;
    status = moved(tracee, path, data);
    if (status < 0)
        return status;
    // A failure puts the file back under its name: a name never points nowhere.
    if (symlinkat(data, AT_FDCWD, intermediate) < 0) {
        status = -errno;
        renameat(AT_FDCWD, data, AT_FDCWD, path);
        return status;
    }
    if (symlinkat(intermediate, AT_FDCWD, path) < 0) {
        status = -errno;
        unlinkat(AT_FDCWD, intermediate, 0);
        renameat(AT_FDCWD, data, AT_FDCWD, path);
        return status;
    }
    remember_name(path, intermediate);
    return 0;
}

// The intermediate link of `path` when it is part of the scheme: a name, the intermediate link
// itself or the data file, which the guest may name too. 1, 0 or a negative errno value.
int find_intermediate(const char *path, const struct stat &status,
                      char intermediate[OVRIN_PATH_MAX])
{
    char target[OVRIN_PATH_MAX];
    if (S_ISLNK(status.st_mode)) {
        int found = intermediate_of(path, intermediate);
        if (found != 0)
            return found;
        if (is_scheme_path(path) && read_link(path, target) == 0 && count_of(target) >= 0) {
            strcpy(intermediate, path);
            return 1;
        }
        return 0;
    }
    if (!is_scheme_path(path) || count_of(path) < 0)
        return 0;
    strcpy(intermediate, path);
    intermediate[strlen(path) - COUNT_SUFFIX_LENGTH] = '\0';
    return read_link(intermediate, target) == 0 && strcmp(target, path) == 0 ? 1 : 0;
}

// Makes the file named `path` part of the scheme, or gives it one more name; `intermediate`
// receives the link that a new name points at.
int add_name(Tracee *tracee, const char *path, char intermediate[OVRIN_PATH_MAX])
{
    struct stat status;
    if (lstat(path, &status) < 0)
        return -errno;
    if (S_ISDIR(status.st_mode))
        return -EPERM;
    int found = find_intermediate(path, status, intermediate);
    if (found < 0)
        return found;
    if (found > 0)
        return increment(tracee, intermediate);
    return enter_scheme(tracee, path, intermediate);
}

// Takes one name's share away from the file of `intermediate`; the last one takes the file.
int decrement(Tracee *tracee, const char *name, const char *intermediate)
{
    char data[OVRIN_PATH_MAX];
    int count = -1;
    if (read_link(intermediate, data) == 0)
        count = count_of(data);
    if (count < 0) {
        if (tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL, "Skiping deref of broken link2symlink \"%s\" -> \"%s\"",
                 name, intermediate);
        return 0;
    }
    if (count < 2) {
        if (unlinkat(AT_FDCWD, intermediate, 0) < 0 || unlinkat(AT_FDCWD, data, 0) < 0)
            return -errno;
        return broadcast_event(tracee, HARDLINK_FILE_REMOVED, reinterpret_cast<word_t>(data), 0);
    }
    return recount(tracee, intermediate, data, count - 1);
}

// When the last name of a file leaves the directory that holds its data file, the data file
// and its intermediate link follow a remaining name, so that the directory can be removed.
// Only when every remaining name is known: a name left behind would point nowhere.
void follow_remaining_names(Tracee *tracee, const char *intermediate, const char *left)
{
    if (has_own_directory() || !same_directory(intermediate, left))
        return;
    char data[OVRIN_PATH_MAX];
    if (read_link(intermediate, data) < 0)
        return;
    int count = count_of(data);
    if (count < 1)
        return;

    std::vector<std::string> names;
    char target[OVRIN_PATH_MAX];
    for (const auto &[name, known] : known_names) {
        if (known == intermediate && intermediate_of(name.c_str(), target) > 0 &&
            strcmp(target, intermediate) == 0) {
            if (same_directory(name.c_str(), intermediate))
                return;
            names.push_back(name);
        }
    }
    if (names.size() != static_cast<size_t>(count))
        return;

    char base[OVRIN_PATH_MAX];
    char new_intermediate[OVRIN_PATH_MAX];
    char new_data[OVRIN_PATH_MAX];
    if (make_base(names[0].c_str(), base) < 0 ||
        choose_serial(base, count, new_intermediate, new_data) < 0)
        return;
    if (renameat(AT_FDCWD, data, AT_FDCWD, new_data) < 0)
        return;
    // The old link leads to the data until every name points at the new one.
    if (symlinkat(new_data, AT_FDCWD, new_intermediate) < 0 ||
        replace_link(intermediate, new_data) < 0) {
        unlinkat(AT_FDCWD, new_intermediate, 0);
        renameat(AT_FDCWD, new_data, AT_FDCWD, data);
        return;
    }
    moved(tracee, data, new_data);
    for (const std::string &name : names) {
        if (replace_link(name.c_str(), new_intermediate) < 0)
            return;
        known_names[name] = new_intermediate;
    }
    unlinkat(AT_FDCWD, intermediate, 0);
}

// What a call that removes, replaces, moves or adds a name leaves for its exit.
struct PendingCall {
    char *removed;              // the name the call removes or replaces
    char *removed_intermediate; // its intermediate link
    char *source;               // a renamed name
    char *source_intermediate;
    char *destination; // where the rename moves it, or the name a link adds
    char *added_intermediate;
    bool exchange;    // the rename swaps its names
    bool answer_zero; // the call was cancelled, and succeeds
};

PendingCall *pending_call(Extension *extension)
{
    if (extension->config == nullptr)
        extension->config = new_zeroed<PendingCall>(extension, "Config");
    if (extension->config == nullptr)
        return nullptr;
    return fetch_named<PendingCall>(extension->config, "Config");
}

void clear_pending(Extension *extension)
{
    if (extension->config == nullptr)
        return;
    auto *pending = fetch_named<PendingCall>(extension->config, "Config");
    for (char **field :
         {&pending->removed, &pending->removed_intermediate, &pending->source,
          &pending->source_intermediate, &pending->destination, &pending->added_intermediate}) {
        talloc_free(*field);
        *field = nullptr;
    }
    pending->exchange = false;
    pending->answer_zero = false;
}

char *keep(PendingCall *pending, const char *text)
{
    return dup_string(pending, text, "$l2s");
}

// link and linkat become symlink and symlinkat: the new name points at the intermediate link.
int enter_link(Tracee *tracee, Extension *extension, bool at)
{
    char path[OVRIN_PATH_MAX];
    char new_name[OVRIN_PATH_MAX];
    int status = get_host_path_arg(tracee, CURRENT, at ? SYSARG_2 : SYSARG_1,
                                   at ? SYSARG_1 : FROM_CWD, path);
    if (status < 0)
        return status;
    status = get_host_path_arg(tracee, CURRENT, at ? SYSARG_4 : SYSARG_2, at ? SYSARG_3 : FROM_CWD,
                               new_name);
    if (status < 0)
        return status;

    char intermediate[OVRIN_PATH_MAX];
    status = add_name(tracee, path, intermediate);
    if (status < 0)
        return status;
    PendingCall *pending = pending_call(extension);
    if (pending != nullptr) {
        pending->added_intermediate = keep(pending, intermediate);
        pending->destination = keep(pending, new_name);
    }

    status = set_sysarg_path(tracee, intermediate, at ? SYSARG_2 : SYSARG_1);
    if (status < 0)
        return status;
    // symlinkat for link too, which an application platform's filter may refuse. The new name
    // keeps its own directory descriptor: a path left relative needs it.
    word_t target = peek_reg(tracee, CURRENT, at ? SYSARG_2 : SYSARG_1);
    word_t new_dir_fd = at ? peek_reg(tracee, CURRENT, SYSARG_3) : static_cast<word_t>(AT_FDCWD);
    word_t new_path = peek_reg(tracee, CURRENT, at ? SYSARG_4 : SYSARG_2);
    poke_reg(tracee, SYSARG_1, target);
    poke_reg(tracee, SYSARG_2, new_dir_fd);
    poke_reg(tracee, SYSARG_3, new_path);
    set_sysnum(tracee, PR_symlinkat);
    return 0;
}

int enter_unlink(Tracee *tracee, Extension *extension, bool at)
{
    if (at && (peek_reg(tracee, ORIGINAL, SYSARG_3) & AT_REMOVEDIR) != 0)
        return 0;
    char name[OVRIN_PATH_MAX];
    char intermediate[OVRIN_PATH_MAX];
    if (get_host_path_arg(tracee, CURRENT, at ? SYSARG_2 : SYSARG_1, at ? SYSARG_1 : FROM_CWD,
                          name) < 0 ||
        intermediate_of(name, intermediate) <= 0)
        return 0;
    PendingCall *pending = pending_call(extension);
    if (pending == nullptr)
        return -ENOMEM;
    pending->removed = keep(pending, name);
    pending->removed_intermediate = keep(pending, intermediate);
    return 0;
}

int enter_rename(Tracee *tracee, Extension *extension, Sysnum sysnum)
{
    bool at = sysnum != PR_rename;
    word_t flags = sysnum == PR_renameat2 ? peek_reg(tracee, ORIGINAL, SYSARG_5) : 0;
    char source[OVRIN_PATH_MAX];
    char destination[OVRIN_PATH_MAX];
    if (get_host_path_arg(tracee, CURRENT, at ? SYSARG_2 : SYSARG_1, at ? SYSARG_1 : FROM_CWD,
                          source) < 0 ||
        get_host_path_arg(tracee, CURRENT, at ? SYSARG_4 : SYSARG_2, at ? SYSARG_3 : FROM_CWD,
                          destination) < 0)
        return 0;
    char source_intermediate[OVRIN_PATH_MAX];
    char destination_intermediate[OVRIN_PATH_MAX];
    bool source_name = intermediate_of(source, source_intermediate) > 0;
    bool destination_name = intermediate_of(destination, destination_intermediate) > 0;
    if (!source_name && !destination_name)
        return 0;

    PendingCall *pending = pending_call(extension);
    if (pending == nullptr)
        return -ENOMEM;
    // Two names of one file: the kernel leaves both as they are.
    if (source_name && destination_name &&
        strcmp(source_intermediate, destination_intermediate) == 0 &&
        (flags & (RENAME_NOREPLACE_FLAG | RENAME_EXCHANGE_FLAG)) == 0) {
        set_sysnum(tracee, PR_void);
        pending->answer_zero = true;
        return 0;
    }
    pending->exchange = (flags & RENAME_EXCHANGE_FLAG) != 0;
    pending->destination = keep(pending, destination);
    if (destination_name) {
        pending->removed = keep(pending, destination);
        pending->removed_intermediate = keep(pending, destination_intermediate);
    }
    if (source_name) {
        pending->source = keep(pending, source);
        pending->source_intermediate = keep(pending, source_intermediate);
    }
    return 0;
}

int handle_sysenter_end(Tracee *tracee, Extension *extension, int status)
{
    clear_pending(extension);
    if (status < 0)
        return 0;
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    switch (sysnum) {
    case PR_link:
        return enter_link(tracee, extension, false);
    case PR_linkat:
        return enter_link(tracee, extension, true);
    case PR_unlink:
        return enter_unlink(tracee, extension, false);
    case PR_unlinkat:
        return enter_unlink(tracee, extension, true);
    case PR_rename:
    case PR_renameat:
    case PR_renameat2:
        return enter_rename(tracee, extension, sysnum);
    default:
        return 0;
    }
}

// The calls that act on a name itself, which the translation must leave alone.
bool is_name_call(Sysnum sysnum)
{
    switch (sysnum) {
    case PR_link:
    case PR_linkat:
    case PR_rename:
    case PR_renameat:
    case PR_renameat2:
    case PR_unlink:
    case PR_unlinkat:
        return true;
    default:
        return false;
    }
}

// Where a stat-like call finds its path and its buffer.
struct StatCall {
    Sysnum sysnum;
    Reg path; // FROM_CWD: the descriptor in dir_fd alone
    Reg dir_fd;
    Reg buffer;
    bool statx;
};

constexpr StatCall STAT_CALLS[] = {
    {PR_fstat, FROM_CWD, SYSARG_1, SYSARG_2, false},
    {PR_fstat64, FROM_CWD, SYSARG_1, SYSARG_2, false},
    {PR_stat, SYSARG_1, FROM_CWD, SYSARG_2, false},
    {PR_stat64, SYSARG_1, FROM_CWD, SYSARG_2, false},
    {PR_lstat, SYSARG_1, FROM_CWD, SYSARG_2, false},
    {PR_lstat64, SYSARG_1, FROM_CWD, SYSARG_2, false},
    {PR_newfstatat, SYSARG_2, SYSARG_1, SYSARG_3, false},
    {PR_fstatat64, SYSARG_2, SYSARG_1, SYSARG_3, false},
    {PR_statx, SYSARG_2, SYSARG_1, SYSARG_5, true},
};

const StatCall *find_stat_call(Sysnum sysnum)
{
    for (const StatCall &call : STAT_CALLS) {
        if (call.sysnum == sysnum)
            return &call;
    }
    return nullptr;
}

// The data file that a stat-like call described, found from the path the kernel received.
bool find_described_data(const char *path, char data[OVRIN_PATH_MAX])
{
    struct stat status;
    if (lstat(path, &status) < 0)
        return false;
    if (is_scheme_path(path)) {
        if (!S_ISLNK(status.st_mode)) {
            strcpy(data, path);
            return count_of(data) >= 0;
        }
        return read_link(path, data) == 0 && count_of(data) >= 0;
    }
    return find_link2symlink_data(path, data, &status);
}

// Every name shows the count of names that the file has.
int show_link_count(Tracee *tracee, const StatCall &call)
{
    if (static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) != 0)
        return 0;
    char path[OVRIN_PATH_MAX];
    int status = call.path == FROM_CWD
                     ? get_host_path_fd(
                           tracee, static_cast<int>(peek_reg(tracee, MODIFIED, call.dir_fd)), path)
                     : get_host_path_arg(tracee, MODIFIED, call.path, call.dir_fd, path);
    // A descriptor of a pipe or a socket names no file: nothing to show.
    if (status < 0) {
        if (tracee->verbose >= 3)
            note(tracee, INFO, INTERNAL, "link2symlink: readlink_proc_pid_fd failed, status=%d",
                 status);
        return 0;
    }
    char data[OVRIN_PATH_MAX];
    if (!find_described_data(path, data))
        return 0;
    uint64_t count = static_cast<uint64_t>(count_of(data));
    word_t buffer = peek_reg(tracee, ORIGINAL, call.buffer);
    if (call.statx) {
        auto count32 = static_cast<uint32_t>(count);
        return write_data(tracee, buffer + native_arch.statx.nlink, &count32, sizeof(count32));
    }
    if (native_arch.stat.nlink_size == sizeof(uint32_t)) {
        auto count32 = static_cast<uint32_t>(count);
        return write_data(tracee, buffer + native_arch.stat.nlink, &count32, sizeof(count32));
    }
    return write_data(tracee, buffer + native_arch.stat.nlink, &count, sizeof(count));
}

void set_result(Tracee *tracee, long result)
{
    poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(result));
}

int exit_name_call(Tracee *tracee, const PendingCall &pending)
{
    if (pending.answer_zero) {
        set_result(tracee, 0);
        return 0;
    }
    long result = static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
    if (pending.added_intermediate != nullptr) {
        // A name that could not be made gives its share back.
        if (result < 0)
            return decrement(tracee, pending.destination, pending.added_intermediate);
        remember_name(pending.destination, pending.added_intermediate);
        return 0;
    }
    if (result != 0)
        return 0;
    if (pending.exchange) {
        if (pending.removed_intermediate != nullptr)
            remember_name(pending.source, pending.removed_intermediate);
        else if (pending.source != nullptr)
            forget_name(pending.source);
        if (pending.source_intermediate != nullptr)
            remember_name(pending.destination, pending.source_intermediate);
        else
            forget_name(pending.destination);
        return 0;
    }
    int status = 0;
    if (pending.removed_intermediate != nullptr) {
        forget_name(pending.removed);
        status = decrement(tracee, pending.removed, pending.removed_intermediate);
        if (status == 0)
            follow_remaining_names(tracee, pending.removed_intermediate, pending.removed);
    }
    if (pending.source_intermediate != nullptr) {
        forget_name(pending.source);
        remember_name(pending.destination, pending.source_intermediate);
        follow_remaining_names(tracee, pending.source_intermediate, pending.source);
    }
    return status;
}

int handle_sysexit_end(Tracee *tracee, Extension *extension)
{
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    if (const StatCall *call = find_stat_call(sysnum))
        return show_link_count(tracee, *call);
    if (!is_name_call(sysnum) || extension->config == nullptr)
        return 0;
    int status = exit_name_call(tracee, *fetch_named<PendingCall>(extension->config, "Config"));
    clear_pending(extension);
    return status;
}

// Under the names, the data file: the names never look like links.
void redirect_to_data(char path[OVRIN_PATH_MAX])
{
    char data[OVRIN_PATH_MAX];
    struct stat status;
    if (find_link2symlink_data(path, data, &status))
        strcpy(path, data);
}

constexpr SysnumFilterEntry FILTERED_SYSNUMS[] = {
    {PR_link, NEEDS_SYSEXIT},
    {PR_linkat, NEEDS_SYSEXIT},
    {PR_unlink, NEEDS_SYSEXIT},
    {PR_unlinkat, NEEDS_SYSEXIT},
    {PR_fstat, NEEDS_SYSEXIT},
    {PR_fstat64, NEEDS_SYSEXIT},
    {PR_fstatat64, NEEDS_SYSEXIT},
    {PR_lstat, NEEDS_SYSEXIT},
    {PR_lstat64, NEEDS_SYSEXIT},
    {PR_newfstatat, NEEDS_SYSEXIT},
    {PR_stat, NEEDS_SYSEXIT},
    {PR_stat64, NEEDS_SYSEXIT},
    {PR_statx, NEEDS_SYSEXIT},
    {PR_rename, NEEDS_SYSEXIT},
    {PR_renameat, NEEDS_SYSEXIT},
    {PR_renameat2, NEEDS_SYSEXIT},
    {PR_getdents, NEEDS_SYSEXIT},
    {PR_getdents64, NEEDS_SYSEXIT},
    {PR_void, 0},
};

} // namespace

bool is_link2symlink_name(const char *name)
{
    return strncmp(name, MARK, MARK_LENGTH) == 0;
}

bool find_link2symlink_data(const char *name_path, char data[OVRIN_PATH_MAX], struct stat *status)
{
    char intermediate[OVRIN_PATH_MAX];
    return intermediate_of(name_path, intermediate) > 0 && read_link(intermediate, data) == 0 &&
           lstat(data, status) == 0;
}

int link2symlink_callback(Extension *extension, ExtEvent event, word_t data1, word_t)
{
    switch (event) {
    case EXTENSION_INIT:
        extension->filtered_sysnums = FILTERED_SYSNUMS;
        return 0;
    case INHERIT_ASK_PARENT:
        // Each process has its own pending call; the state is in the file system.
        return 1;
    case CANON_HOST_COMPONENT:
        redirect_to_data(reinterpret_cast<char *>(data1));
        return 0;
    case TRANSLATE_PATH_END: {
        Tracee *tracee = extension_tracee(extension);
        if (!is_name_call(get_sysnum(tracee, ORIGINAL)))
            redirect_to_data(reinterpret_cast<char *>(data1));
        return 0;
    }
    case SYSENTER_END:
        return handle_sysenter_end(extension_tracee(extension), extension, static_cast<int>(data1));
    case SYSEXIT_END:
    case CHAINED_SYSEXIT: {
        Tracee *tracee = extension_tracee(extension);
        if (is_directory_listing(tracee))
            return filter_directory_listing(tracee, extension);
        return event == SYSEXIT_END ? handle_sysexit_end(tracee, extension) : 0;
    }
    default:
        return 0;
    }
}
