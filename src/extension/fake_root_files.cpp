#include "extension/fake_root_files.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "arch/native.h"
#include "common/fd.h"
#include "common/talloc.h"
#include "path/binding.h"
#include "syscall/syscall.h"
#include "tracee/mem.h"
#include "tracee/tracee.h"

namespace
{

constexpr Reg NO_ARG = NB_REG;

// Where a call names its file: a directory descriptor, a path, flags with AT_SYMLINK_NOFOLLOW
// and AT_EMPTY_PATH, and whether a final link is followed otherwise. A rename names two files:
// `name` 1 is the one it replaces.
struct TargetRule {
    Sysnum calls[4]; // up to the first PR_void
    unsigned name;
    Reg dir_fd;
    Reg path;
    Reg flags;
    bool follow;
};

constexpr TargetRule TARGET_RULES[] = {
    {{PR_chown, PR_chown32, PR_chmod, PR_stat}, 0, NO_ARG, SYSARG_1, NO_ARG, true},
    {{PR_stat64, PR_access}, 0, NO_ARG, SYSARG_1, NO_ARG, true},
    {{PR_lchown, PR_lchown32, PR_lstat, PR_lstat64}, 0, NO_ARG, SYSARG_1, NO_ARG, false},
    {{PR_unlink, PR_rmdir, PR_mknod, PR_rename}, 0, NO_ARG, SYSARG_1, NO_ARG, false},
    {{PR_rename}, 1, NO_ARG, SYSARG_2, NO_ARG, false},
    {{PR_fchown, PR_fchown32, PR_fchmod, PR_fstat}, 0, SYSARG_1, NO_ARG, NO_ARG, true},
    {{PR_fstat64, PR_getdents64}, 0, SYSARG_1, NO_ARG, NO_ARG, true},
    {{PR_fchownat}, 0, SYSARG_1, SYSARG_2, SYSARG_5, true},
    {{PR_fchmodat, PR_faccessat}, 0, SYSARG_1, SYSARG_2, NO_ARG, true},
    {{PR_fchmodat2, PR_faccessat2, PR_newfstatat, PR_fstatat64},
     0,
     SYSARG_1,
     SYSARG_2,
     SYSARG_4,
     true},
    {{PR_statx}, 0, SYSARG_1, SYSARG_2, SYSARG_3, true},
    {{PR_mknodat, PR_unlinkat, PR_renameat, PR_renameat2}, 0, SYSARG_1, SYSARG_2, NO_ARG, false},
    {{PR_renameat, PR_renameat2}, 1, SYSARG_3, SYSARG_4, NO_ARG, false},
    {{PR_mkdir}, 0, NO_ARG, SYSARG_1, NO_ARG, false},
    {{PR_mkdirat}, 0, SYSARG_1, SYSARG_2, NO_ARG, false},
    {{PR_symlink}, 0, NO_ARG, SYSARG_2, NO_ARG, false},
    {{PR_symlinkat}, 0, SYSARG_2, SYSARG_3, NO_ARG, false},
    {{PR_open, PR_creat}, 0, NO_ARG, SYSARG_1, NO_ARG, true},
    {{PR_openat, PR_openat2}, 0, SYSARG_1, SYSARG_2, NO_ARG, true},
};

const TargetRule *find_target_rule(Sysnum sysnum, unsigned name)
{
    for (const TargetRule &rule : TARGET_RULES) {
        if (rule.name != name)
            continue;
        for (Sysnum call : rule.calls) {
            if (call == PR_void)
                break;
            if (call == sysnum)
                return &rule;
        }
    }
    return nullptr;
}

// The file that the current call names, as a path that the tracer reaches the same file by: the
// tracee's descriptors and working directory through /proc. At the exit, the arguments as the
// kernel received them.
int find_call_target(const Tracee *tracee, unsigned name, char target[OVRIN_PATH_MAX], bool *follow)
{
    const TargetRule *rule = find_target_rule(get_sysnum(tracee, ORIGINAL), name);
    if (rule == nullptr)
        return -ENOSYS;
    RegVersion version = is_at_syscall_entry(tracee) ? CURRENT : MODIFIED;
    word_t flags = rule->flags != NO_ARG ? peek_reg(tracee, version, rule->flags) : 0;
    *follow = rule->follow && (flags & AT_SYMLINK_NOFOLLOW) == 0;

    char path[OVRIN_PATH_MAX] = "";
    if (rule->path != NO_ARG) {
        int size = read_string(tracee, path, peek_reg(tracee, version, rule->path), OVRIN_PATH_MAX);
        if (size < 0)
            return size;
        if (memchr(path, '\0', OVRIN_PATH_MAX) == nullptr)
            return -ENAMETOOLONG;
        if (path[0] == '/') {
            memcpy(target, path, strlen(path) + 1);
            return 0;
        }
        if (path[0] == '\0' && (flags & AT_EMPTY_PATH) == 0)
            return -ENOENT;
    }
    int fd = rule->dir_fd != NO_ARG ? static_cast<int>(peek_reg(tracee, version, rule->dir_fd))
                                    : AT_FDCWD;
    int length = fd == AT_FDCWD
                     ? snprintf(target, OVRIN_PATH_MAX, "/proc/%d/cwd", tracee->pid)
                     : snprintf(target, OVRIN_PATH_MAX, "/proc/%d/fd/%d", tracee->pid, fd);
    // The descriptor's link stands for its file.
    if (path[0] == '\0') {
        *follow = true;
        return 0;
    }
    if (snprintf(target + length, OVRIN_PATH_MAX - length, "/%s", path) >=
        static_cast<int>(OVRIN_PATH_MAX) - length)
        return -ENAMETOOLONG;
    return 0;
}

int examine_call_target(const Tracee *tracee, unsigned name, HostFile *file,
                        char target[OVRIN_PATH_MAX], bool *follow)
{
    int status = find_call_target(tracee, name, target, follow);
    return status < 0 ? status : examine_host_file(AT_FDCWD, target, *follow, file);
}

// The file's path below the guest root, for the saved state; false for a file of a bound host
// directory (or when no state is saved).
bool find_saved_path(const Tracee *tracee, const char *target, bool follow,
                     char saved[OVRIN_PATH_MAX])
{
    if (!fake_state_enabled())
        return false;
    UniqueFd fd(open(target, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid())
        return false;
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd.get());
    char host[OVRIN_PATH_MAX];
    ssize_t length = readlinkat(AT_FDCWD, link, host, sizeof(host) - 1);
    if (length <= 0 || host[0] != '/')
        return false;
    host[length] = '\0';
    const Binding *binding = get_binding(tracee, HOST, host);
    if (binding != nullptr && strcmp(binding->guest.path, "/") != 0)
        return false;
    const char *root = get_root(tracee);
    if (root == nullptr)
        return false;
    size_t root_length = strcmp(root, "/") == 0 ? 0 : strlen(root);
    if (strncmp(host, root, root_length) != 0 ||
        (host[root_length] != '/' && host[root_length] != '\0'))
        return false;
    snprintf(saved, OVRIN_PATH_MAX, "%s", host[root_length] == '\0' ? "/" : host + root_length);
    return true;
}

// What the record holds of `file`; the entry of an earlier file that had its inode goes.
FileFacts facts_of(const HostFile &file)
{
    FileStamp stamp;
    const FileFacts *facts = find_file_facts(file.key, &stamp);
    if (facts == nullptr)
        return {};
    if (!(stamp == file.stamp)) {
        forget_file(file.key);
        return {};
    }
    return *facts;
}

// What the record needs not keep: the run's identity stands for the real user's IDs.
uint32_t unknown_uid(const HostFile &file)
{
    return file.uid == getuid() ? default_uid() : file.uid;
}

uint32_t unknown_gid(const HostFile &file)
{
    return file.gid == getgid() ? default_gid() : file.gid;
}

// Keeps the facts that the host file doesn't show already.
void keep_facts(const Tracee *tracee, const HostFile &file, FileFacts facts, const char *target,
                bool follow)
{
    if ((facts.known & FACT_UID) != 0 && facts.uid == unknown_uid(file))
        facts.known &= ~FACT_UID;
    if ((facts.known & FACT_GID) != 0 && facts.gid == unknown_gid(file))
        facts.known &= ~FACT_GID;
    if ((facts.known & FACT_MODE) != 0 && facts.mode == (file.mode & 07777))
        facts.known &= ~FACT_MODE;
    char saved[OVRIN_PATH_MAX];
    bool is_saved = facts.known != 0 && find_saved_path(tracee, target, follow, saved);
    record_file_facts(file, facts, is_saved ? saved : nullptr);
}

// The owner, group and mode that the guest is shown.
struct ShownFile {
    uint32_t uid;
    uint32_t gid;
    uint32_t mode;
};

ShownFile shown_file(const FakeIdentity *identity, const HostFile &file, const FileFacts &facts)
{
    ShownFile shown = {file.uid, file.gid, file.mode};
    if ((facts.known & FACT_UID) != 0)
        shown.uid = facts.uid;
    else if (file.uid == getuid())
        shown.uid = static_cast<uint32_t>(identity->user.saved);
    if ((facts.known & FACT_GID) != 0)
        shown.gid = facts.gid;
    else if (file.gid == getgid())
        shown.gid = static_cast<uint32_t>(identity->group.saved);
    if ((facts.known & FACT_NODE) != 0)
        shown.mode = facts.type | (shown.mode & 07777);
    if ((facts.known & FACT_MODE) != 0)
        shown.mode = (shown.mode & S_IFMT) | facts.mode;
    return shown;
}

// The refusal that a privileged guest is told was a success.
bool pretends_success(Tracee *tracee, const FakeIdentity *identity)
{
    if (!is_privileged(identity) || !is_refusal(kernel_result(tracee)))
        return false;
    set_result(tracee, 0);
    return true;
}

// What an owner or mode change that succeeded, or was told it did, acts on.
struct ChangedTarget {
    bool pretended;
    HostFile file;
    char path[OVRIN_PATH_MAX];
    bool follow;
};

bool find_changed_target(Tracee *tracee, const FakeIdentity *identity, ChangedTarget *target)
{
    target->pretended = pretends_success(tracee, identity);
    if (!target->pretended && kernel_result(tracee) != 0)
        return false;
    return examine_call_target(tracee, 0, &target->file, target->path, &target->follow) == 0;
}

} // namespace

int exit_record_owner(Tracee *tracee, FakeIdentity *identity)
{
    ChangedTarget target;
    if (!find_changed_target(tracee, identity, &target))
        return 0;
    const HostFile &file = target.file;
    FileFacts facts = facts_of(file);
    Reg owner = get_sysnum(tracee, ORIGINAL) == PR_fchownat ? SYSARG_3 : SYSARG_2;
    int32_t uid = id_argument(original_arg(tracee, owner));
    int32_t gid = id_argument(original_arg(tracee, static_cast<Reg>(owner + 1)));
    if (uid != -1) {
        facts.uid = static_cast<uint32_t>(uid);
        facts.known |= FACT_UID;
    }
    if (gid != -1) {
        facts.gid = static_cast<uint32_t>(gid);
        facts.known |= FACT_GID;
    }
    // A chown clears the set-user-ID bit of all but directories, and the set-group-ID bit where
    // the group may execute: root's as anyone's. The host did it only where it made the change.
    if (!S_ISDIR(file.mode) && !S_ISLNK(file.mode)) {
        uint32_t mode = (facts.known & FACT_MODE) != 0 ? facts.mode : file.mode & 07777;
        uint32_t cleared = mode & ~S_ISUID;
        if ((mode & S_IXGRP) != 0)
            cleared &= ~S_ISGID;
        facts.mode = cleared;
        facts.known |= FACT_MODE;
    }
    keep_facts(tracee, file, facts, target.path, target.follow);
    return 0;
}

int exit_record_mode(Tracee *tracee, FakeIdentity *identity)
{
    ChangedTarget target;
    if (!find_changed_target(tracee, identity, &target))
        return 0;
    FileFacts facts = facts_of(target.file);
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    Reg mode = sysnum == PR_fchmodat || sysnum == PR_fchmodat2 ? SYSARG_3 : SYSARG_2;
    // What the host refused a real root would have done; what it did, it shows.
    facts.known &= ~FACT_MODE;
    if (target.pretended) {
        facts.mode = static_cast<uint32_t>(original_arg(tracee, mode) & 07777);
        facts.known |= FACT_MODE;
    }
    keep_facts(tracee, target.file, facts, target.path, target.follow);
    return 0;
}

void drop_pending_change(FakeIdentity *identity)
{
    talloc_free(identity->pending.moved_from);
    talloc_free(identity->pending.bound);
    identity->pending = {};
}

namespace
{

// The directory that a new node named by `target` goes into: `target` itself for an unnamed
// file.
bool parent_directory(const char *target, bool unnamed, char parent[OVRIN_PATH_MAX])
{
    size_t length = strlen(target);
    memcpy(parent, target, length + 1);
    if (unnamed)
        return true;
    while (length > 1 && parent[length - 1] == '/')
        length--;
    while (length > 0 && parent[length - 1] != '/')
        length--;
    if (length == 0)
        return false;
    // The slash before the name goes, but the root's.
    parent[length > 1 ? length - 1 : 1] = '\0';
    return true;
}

// The owner and group that the kernel gives a node that the caller creates in `target`'s
// directory: its file-system IDs, or the group of a set-group-ID directory as the guest sees
// it. False when the host's new file shows them already.
bool find_new_owner(const FakeIdentity *identity, const char *target, bool unnamed,
                    PendingFileChange *pending)
{
    auto uid = static_cast<uint32_t>(identity->user.fs);
    auto gid = static_cast<uint32_t>(identity->group.fs);
    char parent[OVRIN_PATH_MAX];
    HostFile directory;
    if (!parent_directory(target, unnamed, parent) ||
        examine_host_file(AT_FDCWD, parent, true, &directory) < 0)
        return false;
    FileFacts facts = facts_of(directory);
    uint32_t mode = (facts.known & FACT_MODE) != 0 ? facts.mode : directory.mode & 07777;
    bool host_bit = (directory.mode & S_ISGID) != 0;
    if ((mode & S_ISGID) != 0)
        gid = (facts.known & FACT_GID) != 0 ? facts.gid : unknown_gid(directory);
    uint32_t host_gid = host_bit ? directory.gid : getgid();
    uint32_t shown_gid = host_gid == getgid() ? default_gid() : host_gid;
    pending->created = {};
    pending->created.known = FACT_UID | FACT_GID;
    pending->created.uid = uid;
    pending->created.gid = gid;
    pending->inherits_set_group_id = (mode & S_ISGID) != 0 && !host_bit;
    return uid != default_uid() || gid != shown_gid || pending->inherits_set_group_id;
}

// The O_CREAT and O_TMPFILE bits of an open call; 0 for the other creating calls.
word_t open_flags(const Tracee *tracee, Sysnum sysnum)
{
    switch (sysnum) {
    case PR_creat:
        return O_CREAT;
    case PR_open:
        return peek_reg(tracee, CURRENT, SYSARG_2);
    case PR_openat:
        return peek_reg(tracee, CURRENT, SYSARG_3);
    case PR_openat2: {
        // struct open_how begins with its flags.
        uint64_t flags = 0;
        if (read_data(tracee, &flags, original_arg(tracee, SYSARG_3), sizeof(flags)) < 0)
            return 0;
        return flags;
    }
    default:
        return 0;
    }
}

bool is_open_call(Sysnum sysnum)
{
    return sysnum == PR_open || sysnum == PR_openat || sysnum == PR_openat2 || sysnum == PR_creat;
}

// bind names its file in a Unix address, as the entry translated it: a host path, or one
// relative to the working directory.
int find_bound_target(const Tracee *tracee, char target[OVRIN_PATH_MAX])
{
    struct sockaddr_un address = {};
    auto size = static_cast<uint32_t>(peek_reg(tracee, CURRENT, SYSARG_3));
    if (size <= offsetof(struct sockaddr_un, sun_path) || size > sizeof(address) ||
        read_data(tracee, &address, peek_reg(tracee, CURRENT, SYSARG_2), size) < 0)
        return -EINVAL;
    if (address.sun_family != AF_UNIX || address.sun_path[0] == '\0')
        return -EINVAL;
    int path_size = static_cast<int>(sizeof(address.sun_path));
    int length = address.sun_path[0] == '/'
                     ? snprintf(target, OVRIN_PATH_MAX, "%.*s", path_size, address.sun_path)
                     : snprintf(target, OVRIN_PATH_MAX, "/proc/%d/cwd/%.*s", tracee->pid, path_size,
                                address.sun_path);
    return length < static_cast<int>(OVRIN_PATH_MAX) ? 0 : -ENAMETOOLONG;
}

// Asks for the exit of a call that creates a node whose owner the record must keep.
void expect_new_node(Tracee *tracee, FakeIdentity *identity)
{
    // Without an entry for the directory, the host gives what the guest expects: the run's
    // identity, unchanged, costs its creating calls nothing more.
    if (static_cast<uint32_t>(identity->user.fs) == default_uid() &&
        static_cast<uint32_t>(identity->group.fs) == default_gid() && recorded_file_count() == 0)
        return;
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    bool binds = sysnum == PR_bind;
    bool unnamed = false;
    bool exclusive = true;
    if (is_open_call(sysnum)) {
        word_t flags = open_flags(tracee, sysnum);
        unnamed = (flags & O_TMPFILE) == O_TMPFILE;
        if ((flags & O_CREAT) == 0 && !unnamed)
            return;
        exclusive = unnamed || (flags & O_EXCL) != 0;
    }
    char target[OVRIN_PATH_MAX];
    bool follow;
    int status =
        binds ? find_bound_target(tracee, target) : find_call_target(tracee, 0, target, &follow);
    if (status < 0 || !find_new_owner(identity, target, unnamed, &identity->pending))
        return;
    if (binds) {
        identity->pending.bound = dup_string(identity, target, "$bound");
        if (identity->pending.bound == nullptr)
            return;
    }
    // A file that exists keeps its owner.
    HostFile existing;
    if (!exclusive && examine_host_file(AT_FDCWD, target, true, &existing) != -ENOENT)
        return;
    identity->pending.creates = true;
    want_exit_stop(tracee);
}

// The new node that the call made, with its owner and group, and the node type of a device.
void record_new_node(Tracee *tracee, const PendingFileChange &pending, const FileFacts *node)
{
    long result = kernel_result(tracee);
    if (result < 0)
        return;
    char target[OVRIN_PATH_MAX];
    bool follow = true;
    if (is_open_call(get_sysnum(tracee, ORIGINAL)))
        snprintf(target, sizeof(target), "/proc/%d/fd/%ld", tracee->pid, result);
    else if (pending.bound != nullptr)
        snprintf(target, sizeof(target), "%s", pending.bound), follow = false;
    else if (find_call_target(tracee, 0, target, &follow) < 0)
        return;
    HostFile file;
    if (examine_host_file(AT_FDCWD, target, follow, &file) < 0 ||
        (node != nullptr && !S_ISREG(file.mode)))
        return;
    // An entry of its inode is an earlier file's.
    forget_file(file.key);
    FileFacts facts = node != nullptr ? *node : FileFacts{};
    if (pending.creates) {
        facts.known |= FACT_UID | FACT_GID;
        facts.uid = pending.created.uid;
        facts.gid = pending.created.gid;
        if (pending.inherits_set_group_id && S_ISDIR(file.mode)) {
            facts.known |= FACT_MODE;
            facts.mode = (file.mode & 07777) | S_ISGID;
        }
    }
    keep_facts(tracee, file, facts, target, follow);
}

} // namespace

int enter_create(Tracee *tracee, FakeIdentity *identity)
{
    drop_pending_change(identity);
    expect_new_node(tracee, identity);
    return 0;
}

int exit_create(Tracee *tracee, FakeIdentity *identity)
{
    if (identity->pending.creates)
        record_new_node(tracee, identity->pending, nullptr);
    drop_pending_change(identity);
    return 0;
}

// A device node is made as an empty regular file, which the record marks.
int enter_make_node(Tracee *tracee, FakeIdentity *identity)
{
    drop_pending_change(identity);
    expect_new_node(tracee, identity);
    if (!is_privileged(identity))
        return 0;
    Reg mode_reg = get_sysnum(tracee, ORIGINAL) == PR_mknodat ? SYSARG_3 : SYSARG_2;
    Reg dev_reg = static_cast<Reg>(mode_reg + 1);
    word_t mode = peek_reg(tracee, CURRENT, mode_reg);
    uint32_t type = static_cast<uint32_t>(mode & S_IFMT);
    if (type != S_IFCHR && type != S_IFBLK)
        return 0;
    // The kernel's 32-bit encoding of the argument.
    auto dev = static_cast<uint32_t>(peek_reg(tracee, CURRENT, dev_reg));
    FileFacts &node = identity->pending.node;
    node = {};
    node.known = FACT_NODE;
    node.type = type;
    node.major = (dev & 0xfff00) >> 8;
    node.minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    identity->pending.makes_node = true;
    poke_reg(tracee, mode_reg, S_IFREG | (mode & 07777));
    poke_reg(tracee, dev_reg, 0);
    return 0;
}

int exit_make_node(Tracee *tracee, FakeIdentity *identity)
{
    const PendingFileChange &pending = identity->pending;
    // A directory that the real user can't write (a bound host /dev): told done, not recorded.
    if (!pretends_success(tracee, identity) && (pending.makes_node || pending.creates))
        record_new_node(tracee, pending, pending.makes_node ? &pending.node : nullptr);
    drop_pending_change(identity);
    return 0;
}

// An entry goes with the last name of its file; the saved path follows a rename.
int enter_remove(Tracee *tracee, FakeIdentity *identity)
{
    drop_pending_change(identity);
    if (recorded_file_count() == 0)
        return 0;
    PendingFileChange &pending = identity->pending;
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    bool renames = sysnum == PR_rename || sysnum == PR_renameat || sysnum == PR_renameat2;
    word_t flags = sysnum == PR_renameat2 ? peek_reg(tracee, CURRENT, SYSARG_5) : 0;

    char target[OVRIN_PATH_MAX];
    bool follow;
    HostFile file;
    if ((flags & RENAME_EXCHANGE) == 0 &&
        examine_call_target(tracee, renames ? 1 : 0, &file, target, &follow) == 0 &&
        (S_ISDIR(file.mode) || file.nlink <= 1) && find_file_facts(file.key) != nullptr) {
        pending.removes = true;
        pending.removed = file.key;
    }
    char saved[OVRIN_PATH_MAX];
    if (renames && fake_state_enabled() &&
        examine_call_target(tracee, 0, &file, target, &follow) == 0 &&
        (S_ISDIR(file.mode) || find_file_facts(file.key) != nullptr) &&
        find_saved_path(tracee, target, follow, saved)) {
        pending.moved_from = dup_string(identity, saved, "$moved");
        pending.moves = pending.moved_from != nullptr;
    }
    if (pending.removes || pending.moves)
        want_exit_stop(tracee);
    return 0;
}

int exit_remove(Tracee *tracee, FakeIdentity *identity)
{
    PendingFileChange &pending = identity->pending;
    if (kernel_result(tracee) == 0) {
        if (pending.removes)
            forget_file(pending.removed);
        char target[OVRIN_PATH_MAX];
        char saved[OVRIN_PATH_MAX];
        bool follow;
        if (pending.moves) {
            bool is_saved = find_call_target(tracee, 1, target, &follow) == 0 &&
                            find_saved_path(tracee, target, false, saved);
            move_saved_paths(pending.moved_from, is_saved ? saved : nullptr);
        }
    }
    drop_pending_change(identity);
    return 0;
}

// A directory's listing tells recorded nodes by their type.
int enter_list_directory(Tracee *tracee, FakeIdentity *)
{
    if (has_recorded_nodes())
        want_exit_stop(tracee);
    return 0;
}

int exit_list_directory(Tracee *tracee, FakeIdentity *)
{
    long size = kernel_result(tracee);
    if (size <= 0 || !has_recorded_nodes())
        return 0;
    char target[OVRIN_PATH_MAX];
    bool follow;
    HostFile directory;
    if (examine_call_target(tracee, 0, &directory, target, &follow) < 0)
        return 0;
    auto *entries = static_cast<unsigned char *>(talloc_size(tracee->ctx, size));
    word_t address = original_arg(tracee, SYSARG_2);
    if (entries == nullptr || read_data(tracee, entries, address, size) < 0)
        return 0;

    // struct linux_dirent64: inode, offset, record length, type, name.
    constexpr long INO = 0, RECLEN = 16, TYPE = 18, NAME = 19;
    bool changed = false;
    for (long offset = 0; offset + NAME < size;) {
        uint16_t length;
        memcpy(&length, entries + offset + RECLEN, sizeof(length));
        if (length <= NAME || length > size - offset)
            break;
        uint64_t ino;
        memcpy(&ino, entries + offset + INO, sizeof(ino));
        const FileFacts *facts =
            entries[offset + TYPE] == DT_REG ? find_file_facts({directory.key.dev, ino}) : nullptr;
        if (facts != nullptr && (facts->known & FACT_NODE) != 0) {
            entries[offset + TYPE] = facts->type == S_IFBLK ? DT_BLK : DT_CHR;
            changed = true;
        }
        offset += length;
    }
    if (changed)
        write_data(tracee, address, entries, size);
    return 0;
}

int decide_access(uint32_t uid, uint32_t gid, uint32_t owner, uint32_t group, uint32_t mode,
                  int wanted)
{
    wanted &= R_OK | W_OK | X_OK;
    if (uid == 0) {
        // Root may run only what someone may run.
        bool runnable = S_ISDIR(mode) || (mode & 0111) != 0;
        return (wanted & X_OK) != 0 && !runnable ? -EACCES : 0;
    }
    uint32_t allowed = uid == owner ? mode >> 6 : gid == group ? mode >> 3 : mode;
    return (wanted & ~allowed & 7) != 0 ? -EACCES : 0;
}

// A recorded file is judged by what the record says, for the caller's fake identity.
int enter_access(Tracee *tracee, FakeIdentity *)
{
    char target[OVRIN_PATH_MAX];
    bool follow;
    HostFile file;
    if (recorded_file_count() != 0 && examine_call_target(tracee, 0, &file, target, &follow) == 0 &&
        facts_of(file).known != 0)
        want_exit_stop(tracee);
    return 0;
}

int exit_access(Tracee *tracee, FakeIdentity *identity)
{
    long result = kernel_result(tracee);
    if ((result != 0 && result != -EACCES) || recorded_file_count() == 0)
        return 0;
    char target[OVRIN_PATH_MAX];
    bool follow;
    HostFile file;
    if (examine_call_target(tracee, 0, &file, target, &follow) < 0)
        return 0;
    FileFacts facts = facts_of(file);
    if (facts.known == 0)
        return 0;
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    int wanted = static_cast<int>(original_arg(tracee, sysnum == PR_access ? SYSARG_2 : SYSARG_3));
    bool effective = sysnum == PR_faccessat2 && (original_arg(tracee, SYSARG_4) & AT_EACCESS) != 0;
    ShownFile shown = shown_file(identity, file, facts);
    auto uid = static_cast<uint32_t>(effective ? identity->user.fs : identity->user.real);
    auto gid = static_cast<uint32_t>(effective ? identity->group.fs : identity->group.real);
    set_result(tracee, decide_access(uid, gid, shown.uid, shown.gid, shown.mode, wanted));
    return 0;
}

namespace
{

// struct statx has one layout on every processor.
constexpr word_t STX_UID = 20, STX_GID = 24, STX_MODE = 28, STX_INO = 32, STX_RDEV = 128,
                 STX_DEV = 136;

int read_key(const Tracee *tracee, word_t address, bool statx_layout, FileKey *key)
{
    if (!statx_layout) {
        const StatLayout &layout = native_arch.stat;
        if (read_data(tracee, &key->dev, address + layout.dev, sizeof(key->dev)) < 0 ||
            read_data(tracee, &key->ino, address + layout.ino, sizeof(key->ino)) < 0)
            return -EFAULT;
        return 0;
    }
    uint32_t mask;
    uint32_t dev[2];
    if (read_data(tracee, &mask, address, sizeof(mask)) < 0 || (mask & STATX_INO) == 0 ||
        read_data(tracee, &key->ino, address + STX_INO, sizeof(key->ino)) < 0 ||
        read_data(tracee, dev, address + STX_DEV, sizeof(dev)) < 0)
        return -EFAULT;
    key->dev = makedev(dev[0], dev[1]);
    return 0;
}

} // namespace

void show_recorded_file(Tracee *tracee, Reg buffer, bool statx_layout)
{
    if (recorded_file_count() == 0 || kernel_result(tracee) != 0)
        return;
    word_t address = original_arg(tracee, buffer);
    FileKey key;
    if (read_key(tracee, address, statx_layout, &key) < 0)
        return;
    FileStamp stamp;
    const FileFacts *found = find_file_facts(key, &stamp);
    if (found == nullptr)
        return;
    FileFacts facts = *found;

    // The file the call saw, and not a later one that took its inode.
    char target[OVRIN_PATH_MAX];
    bool follow;
    HostFile file;
    if (examine_call_target(tracee, 0, &file, target, &follow) == 0) {
        if (file.key.dev != key.dev || file.key.ino != key.ino)
            return;
        if (!(file.stamp == stamp)) {
            forget_file(key);
            return;
        }
    }

    const StatLayout &layout = native_arch.stat;
    word_t uid_at = address + (statx_layout ? STX_UID : layout.uid);
    word_t gid_at = address + (statx_layout ? STX_GID : layout.gid);
    word_t mode_at = address + (statx_layout ? STX_MODE : layout.mode);
    if ((facts.known & FACT_UID) != 0)
        write_data(tracee, uid_at, &facts.uid, sizeof(facts.uid));
    if ((facts.known & FACT_GID) != 0)
        write_data(tracee, gid_at, &facts.gid, sizeof(facts.gid));
    if ((facts.known & (FACT_MODE | FACT_NODE)) != 0) {
        // A 16-bit field in struct statx, 32 bits in struct stat.
        uint32_t mode = 0;
        word_t mode_size = statx_layout ? 2 : 4;
        if (read_data(tracee, &mode, mode_at, mode_size) < 0)
            return;
        if ((facts.known & FACT_NODE) != 0)
            mode = facts.type | (mode & 07777);
        if ((facts.known & FACT_MODE) != 0)
            mode = (mode & S_IFMT) | facts.mode;
        write_data(tracee, mode_at, &mode, mode_size);
    }
    if ((facts.known & FACT_NODE) != 0) {
        if (statx_layout) {
            const uint32_t numbers[2] = {facts.major, facts.minor};
            write_data(tracee, address + STX_RDEV, numbers, sizeof(numbers));
        } else {
            uint64_t rdev = makedev(facts.major, facts.minor);
            write_data(tracee, address + layout.rdev, &rdev, sizeof(rdev));
        }
    }
}
