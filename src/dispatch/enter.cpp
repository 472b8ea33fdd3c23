#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include "arch/sysnum.h"
#include "arch/sysnum_rows.h"
#include "common/talloc.h"
#include "dispatch/dispatch.h"
#include "dispatch/mount_data.h"
#include "dispatch/openat2.h"
#include "dispatch/prctl_flags.h"
#include "dispatch/rules.h"
#include "execve/enter.h"
#include "execve/heap.h"
#include "execve/text_busy.h"
#include "path/binding.h"
#include "path/path.h"
#include "path/proc_auxv.h"
#include "ptrace/ptrace.h"
#include "ptrace/wait.h"
#include "syscall/early_errors.h"
#include "syscall/seccomp_traps.h"
#include "syscall/socket.h"
#include "syscall/syscall.h"
#include "tracee/extension.h"
#include "tracee/guest_filters.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"

namespace
{

constexpr PathArgRule follow(Reg path, Reg dir_fd = NO_REG)
{
    return {.path = path, .dir_fd = dir_fd, .final_link = FOLLOW_FINAL};
}

constexpr PathArgRule keep(Reg path, Reg dir_fd = NO_REG)
{
    return {.path = path, .dir_fd = dir_fd, .final_link = KEEP_FINAL};
}

constexpr PathArgRule keep_with(Reg path, Reg dir_fd, Reg flags, word_t flag)
{
    return {.path = path,
            .dir_fd = dir_fd,
            .final_link = KEEP_FINAL_WITH_FLAG,
            .flags = flags,
            .flag = flag};
}

constexpr PathArgRule name(Reg path, Reg dir_fd = NO_REG)
{
    return {.path = path, .dir_fd = dir_fd, .final_link = NAME_FINAL};
}

constexpr PathArgRule follow_with(Reg path, Reg dir_fd, Reg flags, word_t flag)
{
    return {.path = path,
            .dir_fd = dir_fd,
            .final_link = FOLLOW_FINAL_WITH_FLAG,
            .flags = flags,
            .flag = flag};
}

constexpr PathArgRule open_flags(Reg path, Reg dir_fd, Reg flags,
                                 FlagsSource source = FLAGS_IN_REGISTER)
{
    return {.path = path,
            .dir_fd = dir_fd,
            .final_link = OPEN_FLAGS,
            .flags = flags,
            .flags_source = source};
}

constexpr PathArgRule mount_source()
{
    return {.path = SYSARG_1, .final_link = FOLLOW_FINAL, .only_if_path_like = true};
}

int enter_chdir(Tracee *tracee, bool *skip_end);
int enter_getcwd(Tracee *tracee, bool *skip_end);
int enter_bind_connect(Tracee *tracee, bool *skip_end);
int enter_sendto(Tracee *tracee, bool *skip_end);
int enter_sendmsg(Tracee *tracee, bool *skip_end);
int enter_sendmmsg(Tracee *tracee, bool *skip_end);
int enter_recvfrom(Tracee *tracee, bool *skip_end);
int enter_recvmsg(Tracee *tracee, bool *skip_end);
int enter_recvmmsg(Tracee *tracee, bool *skip_end);
int enter_accept(Tracee *tracee, bool *skip_end);
int enter_getsockname(Tracee *tracee, bool *skip_end);
int enter_socketcall(Tracee *tracee, bool *skip_end);
int enter_execveat(Tracee *tracee, bool *skip_end);
int enter_execve(Tracee *tracee, bool *skip_end);
int enter_readlink(Tracee *tracee, bool *skip_end);
int enter_openat2(Tracee *tracee, bool *skip_end);
int enter_mount(Tracee *tracee, bool *skip_end);
int enter_fsconfig(Tracee *tracee, bool *skip_end);
int enter_unshare(Tracee *tracee, bool *skip_end);
int enter_brk(Tracee *tracee, bool *skip_end);
int enter_prctl(Tracee *tracee, bool *skip_end);
int enter_seccomp(Tracee *tracee, bool *skip_end);
int enter_ptrace(Tracee *tracee, bool *skip_end);
int enter_personality(Tracee *tracee, bool *skip_end);
int enter_wait(Tracee *tracee, bool *skip_end);
int enter_waitid(Tracee *tracee, bool *skip_end);
int enter_clone(Tracee *tracee, bool *skip_end);
int enter_clone3(Tracee *tracee, bool *skip_end);

constexpr unsigned MAX_CALLS_PER_ROW = 28;

struct EntryRow {
    Sysnum calls[MAX_CALLS_PER_ROW]; // up to the first PR_void
    EntryRule rule;
};

constexpr EntryRow ENTRY_ROWS[] = {
    {{PR_access,   PR_acct,      PR_chmod,   PR_chown,       PR_chown32,  PR_chroot,     PR_creat,
      PR_getxattr, PR_listxattr, PR_oldstat, PR_removexattr, PR_setxattr, PR_stat,       PR_stat64,
      PR_statfs,   PR_statfs64,  PR_swapoff, PR_swapon,      PR_truncate, PR_truncate64, PR_umount,
      PR_umount2,  PR_uselib,    PR_utime,   PR_utimes},
     {{follow(SYSARG_1)}}},
    {{PR_lchown, PR_lchown32, PR_lgetxattr, PR_llistxattr, PR_lremovexattr, PR_lsetxattr, PR_lstat,
      PR_lstat64, PR_oldlstat},
     {{keep(SYSARG_1)}}},
    {{PR_readlink}, {{keep(SYSARG_1)}, enter_readlink}},
    // mknod makes the name itself: a link there, even a dangling one, is in the way.
    {{PR_mkdir, PR_mknod, PR_rmdir, PR_unlink}, {{name(SYSARG_1)}}},
    {{PR_faccessat, PR_fchmodat, PR_futimesat}, {{follow(SYSARG_2, SYSARG_1)}}},
    {{PR_readlinkat}, {{keep(SYSARG_2, SYSARG_1)}, enter_readlink}},
    {{PR_mkdirat, PR_mknodat, PR_unlinkat}, {{name(SYSARG_2, SYSARG_1)}}},
    {{PR_fchownat}, {{keep_with(SYSARG_2, SYSARG_1, SYSARG_5, AT_SYMLINK_NOFOLLOW)}}},
    // A final link is followed only when asked.
    {{PR_name_to_handle_at}, {{follow_with(SYSARG_2, SYSARG_1, SYSARG_5, AT_SYMLINK_FOLLOW)}}},
    {{PR_fstatat64, PR_newfstatat, PR_faccessat2, PR_fchmodat2},
     {{keep_with(SYSARG_2, SYSARG_1, SYSARG_4, AT_SYMLINK_NOFOLLOW)}}},
    // A null path (futimens) names the descriptor: nothing to translate.
    {{PR_utimensat},
     {.args = {keep_with(SYSARG_2, SYSARG_1, SYSARG_4, AT_SYMLINK_NOFOLLOW)},
      .traced_when = {TRACED_IF_NOT_ZERO, SYSARG_2}}},
    // An empty path with AT_EMPTY_PATH passes untouched, as every empty path does.
    {{PR_statx}, {{keep_with(SYSARG_2, SYSARG_1, SYSARG_3, AT_SYMLINK_NOFOLLOW)}}},
    {{PR_open}, {{open_flags(SYSARG_1, NO_REG, SYSARG_2)}}},
    {{PR_openat}, {{open_flags(SYSARG_2, SYSARG_1, SYSARG_3)}}},
    {{PR_openat2}, {{open_flags(SYSARG_2, SYSARG_1, SYSARG_3, FLAGS_IN_MEMORY)}, enter_openat2}},
    {{PR_inotify_add_watch}, {{keep_with(SYSARG_2, NO_REG, SYSARG_3, IN_DONT_FOLLOW)}}},
    {{PR_link}, {{keep(SYSARG_1), name(SYSARG_2)}}},
    {{PR_rename}, {{name(SYSARG_1), name(SYSARG_2)}}},
    // The first argument is the link's content, stored as the guest wrote it.
    {{PR_symlink}, {{name(SYSARG_2)}}},
    {{PR_linkat},
     {{follow_with(SYSARG_2, SYSARG_1, SYSARG_5, AT_SYMLINK_FOLLOW), name(SYSARG_4, SYSARG_3)}}},
    {{PR_renameat, PR_renameat2}, {{name(SYSARG_2, SYSARG_1), name(SYSARG_4, SYSARG_3)}}},
    {{PR_symlinkat}, {{name(SYSARG_3, SYSARG_2)}}},
    {{PR_mount}, {{mount_source(), follow(SYSARG_2)}, enter_mount}},
    {{PR_fsconfig}, {.handler = enter_fsconfig}},
    // A process in a mount namespace of its own has mounts that only it sees; the supervisor of
    // notified calls looks again at the namespaces of any process that may have left the
    // tracer's.
    {{PR_unshare, PR_setns}, {{}, enter_unshare}},
    {{PR_pivot_root}, {{follow(SYSARG_1), follow(SYSARG_2)}}},
    {{PR_open_tree, PR_mount_setattr},
     {{keep_with(SYSARG_2, SYSARG_1, SYSARG_3, AT_SYMLINK_NOFOLLOW)}}},
    {{PR_fspick}, {{keep_with(SYSARG_2, SYSARG_1, SYSARG_3, FSPICK_SYMLINK_NOFOLLOW)}}},
    // Each side has its own flag to follow a final link, and neither is followed by default.
    {{PR_move_mount},
     {{follow_with(SYSARG_2, SYSARG_1, SYSARG_5, MOVE_MOUNT_F_SYMLINKS),
       follow_with(SYSARG_4, SYSARG_3, SYSARG_5, MOVE_MOUNT_T_SYMLINKS)}}},
    // A null path marks the descriptor itself.
    {{PR_fanotify_mark},
     {.args = {keep_with(SYSARG_5, SYSARG_4, SYSARG_2, FAN_MARK_DONT_FOLLOW)},
      .traced_when = {TRACED_IF_NOT_ZERO, SYSARG_5}}},
    {{PR_setxattrat, PR_getxattrat, PR_listxattrat, PR_removexattrat, PR_open_tree_attr},
     {{keep_with(SYSARG_2, SYSARG_1, SYSARG_3, AT_SYMLINK_NOFOLLOW)}}},
    {{PR_file_getattr, PR_file_setattr},
     {{keep_with(SYSARG_2, SYSARG_1, SYSARG_5, AT_SYMLINK_NOFOLLOW)}}},
    // The kernel's own workers would open, stat, rename and unlink host paths for the ring.
    {{PR_io_uring_setup, PR_io_uring_enter, PR_io_uring_register}, {.refused = true}},

    {{PR_chdir, PR_fchdir}, {{}, enter_chdir}},
    {{PR_getcwd}, {{}, enter_getcwd}},
    {{PR_bind, PR_connect}, {{}, enter_bind_connect}},
    {{PR_sendto}, {{}, enter_sendto}},
    {{PR_sendmsg}, {{}, enter_sendmsg}},
    {{PR_sendmmsg}, {{}, enter_sendmmsg}},
    {{PR_recvfrom}, {{}, enter_recvfrom}},
    {{PR_recvmsg}, {{}, enter_recvmsg}},
    {{PR_recvmmsg}, {{}, enter_recvmmsg}},
    {{PR_accept, PR_accept4}, {{}, enter_accept}},
    {{PR_getsockname, PR_getpeername}, {{}, enter_getsockname}},
    {{PR_socketcall}, {{}, enter_socketcall}},
    {{PR_execveat}, {{}, enter_execveat}},
    {{PR_execve}, {{}, enter_execve}},
    {{PR_brk}, {{}, enter_brk}},
    {{PR_prctl}, {.handler = enter_prctl, .traced_when = PRCTL_OPTIONS_WITH_WORK}},
    {{PR_seccomp},
     {.handler = enter_seccomp,
      .traced_when = traced_if_one_of(SYSARG_1, {SECCOMP_SET_MODE_FILTER})}},
    {{PR_ptrace}, {{}, enter_ptrace}},
    {{PR_personality}, {{}, enter_personality}},
    {{PR_wait4, PR_waitpid}, {.handler = enter_wait, .traced_when = WAIT_WITH_WORK}},
    {{PR_waitid}, {.handler = enter_waitid, .traced_when = WAITID_WITH_WORK}},
    // Its flags are in a register: only a clone that asks for an untraced child needs the entry.
    {{PR_clone},
     {.handler = enter_clone, .traced_when = {TRACED_IF_FLAG, SYSARG_1, CLONE_UNTRACED}}},
    {{PR_clone3}, {{}, enter_clone3}},
};

static_assert(each_call_in_one_row(ENTRY_ROWS));
constexpr RowIndex ENTRY_INDEX = index_rows(ENTRY_ROWS);

word_t read_flags(Tracee *tracee, const PathArgRule &arg, int *status)
{
    *status = 0;
    if (arg.flags == NO_REG)
        return 0;
    word_t value = peek_reg(tracee, CURRENT, arg.flags);
    if (arg.flags_source == FLAGS_IN_REGISTER)
        return value;
    word_t flags = 0;
    *status = read_data(tracee, &flags, value, sizeof(flags));
    return flags;
}

// Only such an open may get a file in place of the kernel's.
bool opens_for_reading_only(word_t flags)
{
    return (flags & O_ACCMODE) == O_RDONLY && (flags & (O_CREAT | O_TRUNC | O_PATH)) == 0;
}

// The tracee's own string is never changed: the argument is pointed at a host copy on its
// stack, unless the kernel reads the guest's string as the host path already. A call with an exit
// rule keeps the host path in its record too, for the exit can't trust that copy any more.
// `path` is the string already read from the argument.
int translate_read_path_arg(Tracee *tracee, const PathArgRule &arg, unsigned index,
                            const char *path, const OpenHowRules *how_rules = nullptr)
{
    char host_path[OVRIN_PATH_MAX];
    int status = 0;
    // What the kernel reads from a memory that another task may write is a copy: the string
    // in the guest's buffer could be another by then.
    bool shared = shares_address_space(tracee);
    // A null or empty path names the descriptor itself, or is the kernel's to refuse; a null
    // pointer is in a register, out of other tasks' reach.
    if (path[0] == '\0' || (arg.only_if_path_like && path[0] != '.' && path[0] != '/'))
        return shared && peek_reg(tracee, CURRENT, arg.path) != 0
                   ? set_sysarg_path(tracee, path, arg.path)
                   : 0;

    word_t flags = read_flags(tracee, arg, &status);
    if (status < 0)
        return status;
    // The kernel reads a descriptor argument as an int.
    int dir_fd =
        arg.dir_fd == NO_REG ? AT_FDCWD : static_cast<int>(peek_reg(tracee, CURRENT, arg.dir_fd));

    bool alike = false;
    // The way's facts are looked at for openat2's restrictions only.
    WalkFacts facts = {};
    status = translate_path(tracee, host_path, dir_fd, path, final_name(arg, flags), &alike,
                            how_rules != nullptr ? &facts : nullptr);
    if (status < 0)
        return status;
    if (how_rules != nullptr) {
        status = check_resolution(how_rules->resolve, facts);
        if (status < 0)
            return status;
        // Its copy of the structure goes with a copy of the path.
        shared = shared || how_rules->copied;
    }
    status = refuse_writing_running_program(get_sysnum(tracee, ORIGINAL), flags, host_path);
    if (status < 0)
        return status;
    if (arg.final_link == OPEN_FLAGS && opens_for_reading_only(flags)) {
        char kernel_path[OVRIN_PATH_MAX];
        strcpy(kernel_path, host_path);
        status = substitute_proc_auxv(tracee, host_path);
        if (status < 0)
            return status;
        alike = alike && strcmp(kernel_path, host_path) == 0;
    }
    if (find_exit_rule(get_sysnum(tracee, ORIGINAL)) != nullptr) {
        status = keep_host_path(tracee, index, host_path);
        if (status < 0)
            return status;
    }
    // Left as it is, the call needs no stop at its exit to take a copy back.
    if (!shared && (alike || kernel_reaches_alike(tracee, dir_fd, path, host_path)))
        return 0;
    return set_sysarg_path(tracee, host_path, arg.path);
}

// The same, reading the string first.
int translate_path_arg(Tracee *tracee, const PathArgRule &arg, unsigned index)
{
    char path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, path, arg.path);
    if (status < 0)
        return error_before_path(tracee, status);
    return translate_read_path_arg(tracee, arg, index, path);
}

// Whether the kernel, resolving inside the directory `dir_fd` on its own, sees what the guest
// sees there: a directory whose guest path the tracer knows, with nothing bound below it.
bool kernel_sees_the_guest_below(Tracee *tracee, int dir_fd)
{
    char guest_path[OVRIN_PATH_MAX];
    if (dir_fd == AT_FDCWD) {
        const FileSystemNameSpace *fs = tracee->fs;
        if (builds_binding_glue(tracee) || fs->cwd == nullptr || !fs->cwd_identity.known ||
            fs->cwd_identity.lost || update_guest_cwd(tracee) < 0 ||
            strlen(fs->cwd) >= OVRIN_PATH_MAX)
            return false;
        strcpy(guest_path, fs->cwd);
    } else if (readlink_proc_pid_fd(tracee->pid, dir_fd, guest_path) < 0 || guest_path[0] != '/' ||
               detranslate_path(tracee, guest_path, nullptr) < 0) {
        return false;
    }
    return !has_binding_below(tracee, guest_path);
}

// openat2: the structure first, as the kernel reads it, then the restrictions of the way in the
// guest's terms (see dispatch/openat2.h).
int enter_openat2(Tracee *tracee, bool *)
{
    const PathArgRule &arg = find_entry_rule(PR_openat2)->args[0];
    word_t how_address = peek_reg(tracee, CURRENT, SYSARG_3);
    open_how how;
    int status = read_open_how(tracee, how_address, peek_reg(tracee, CURRENT, SYSARG_4), &how);
    if (status == 0)
        status = check_open_how(how);
    if (status < 0)
        return status;
    char path[OVRIN_PATH_MAX];
    status = get_sysarg_path(tracee, path, arg.path);
    if (status < 0)
        return error_before_path(tracee, status);

    // What the kernel reads from memory that another task may write is a copy.
    bool shared = shares_address_space(tracee);
    int dir_fd = static_cast<int>(peek_reg(tracee, CURRENT, SYSARG_1));
    if (is_scoped(how.resolve) && kernel_sees_the_guest_below(tracee, dir_fd)) {
        if (!shared)
            return 0;
        status = set_sysarg_data(tracee, &how, sizeof(how), SYSARG_3);
        if (status == 0)
            poke_reg(tracee, SYSARG_4, sizeof(how));
        return status < 0 ? status : set_sysarg_path(tracee, path, arg.path);
    }

    status = adjust_scoped_path(how.resolve, path);
    if (status < 0)
        return status;
    OpenHowRules rules = {.resolve = how.resolve, .copied = false};
    // Under the host's root the kernel's walk is the guest's, mounts included.
    const char *root = get_root(tracee);
    word_t kernel_resolve = root != nullptr && strcmp(root, "/") == 0
                                ? how.resolve & ~(RESOLVE_BENEATH | RESOLVE_IN_ROOT)
                                : kernel_resolve_flags(how.resolve);
    if (shared || kernel_resolve != how.resolve) {
        open_how copy = how;
        copy.resolve = kernel_resolve;
        status = set_sysarg_data(tracee, &copy, sizeof(copy), SYSARG_3);
        if (status < 0)
            return status;
        poke_reg(tracee, SYSARG_4, sizeof(copy));
        rules.copied = true;
    }
    return translate_read_path_arg(tracee, arg, 0, path, &rules);
}

// Its paths are seen through its own root from now on (a failure only costs that detour).
int enter_unshare(Tracee *tracee, bool *)
{
    tracee->notify.namespaces_known = false;
    if (get_sysnum(tracee, ORIGINAL) == PR_setns ||
        (peek_reg(tracee, CURRENT, SYSARG_1) & CLONE_NEWNS) != 0)
        tracee->own_mount_ns = true;
    return 0;
}

// The guest's root and its bindings are mounts in its view, seldom in the host's: a change of
// propagation there applies to the mount that holds them. Any other directory is the kernel's
// to judge, a mount of the guest's own included.
int translate_propagation_target(Tracee *tracee)
{
    char path[OVRIN_PATH_MAX];
    char host_path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, path, SYSARG_2);
    if (status < 0)
        return error_before_path(tracee, status);
    // A null or empty target is the kernel's to refuse.
    if (path[0] == '\0')
        return 0;
    status = translate_path(tracee, host_path, AT_FDCWD, path, FOLLOW_LINK);
    if (status < 0)
        return status;
    char guest_path[OVRIN_PATH_MAX];
    strcpy(guest_path, host_path);
    const Binding *binding = detranslate_path(tracee, guest_path, nullptr) < 0
                                 ? nullptr
                                 : get_binding(tracee, GUEST, guest_path);
    char mount_point[OVRIN_PATH_MAX];
    if (binding != nullptr && strcmp(binding->guest.path, guest_path) == 0 &&
        find_containing_mount(tracee->pid, host_path, mount_point) == 0)
        strcpy(host_path, mount_point);
    return set_sysarg_path(tracee, host_path, SYSARG_2);
}

// A bind or move mount's source is a path whatever its first character; overlay's directories
// in the data are host paths for the kernel too.
int enter_mount(Tracee *tracee, bool *)
{
    const EntryRule *rule = find_entry_rule(PR_mount);
    word_t flags = peek_reg(tracee, CURRENT, SYSARG_4);
    PathArgRule source = rule->args[0];
    if ((flags & (MS_BIND | MS_MOVE)) != 0)
        source.only_if_path_like = false;
    int status = translate_path_arg(tracee, source, 0);
    if (status == 0 && changes_propagation_only(flags))
        return translate_propagation_target(tracee);
    if (status == 0)
        status = translate_path_arg(tracee, rule->args[1], 1);
    if (status == 0 && (flags & (MS_BIND | MS_MOVE | MS_REMOUNT)) == 0)
        status = translate_mount_data(tracee);
    return status;
}

// The values of fsconfig's keys that name directories of the host for the kernel. Its errors for
// a descriptor of no file system's configuration come first.
int enter_fsconfig(Tracee *tracee, bool *)
{
    word_t command = peek_reg(tracee, CURRENT, SYSARG_2);
    auto fd = static_cast<int>(peek_reg(tracee, CURRENT, SYSARG_1));
    char link[OVRIN_PATH_MAX];
    if (fd < 0 || readlink_proc_pid_fd(tracee->pid, fd, link) < 0 ||
        strcmp(link, "anon_inode:[fscontext]") != 0)
        return 0;
    char key[256];
    if (command == FSCONFIG_SET_PATH || command == FSCONFIG_SET_PATH_EMPTY) {
        PathArgRule value = follow(SYSARG_4, SYSARG_5);
        return translate_path_arg(tracee, value, 0);
    }
    if (command != FSCONFIG_SET_STRING || peek_reg(tracee, CURRENT, SYSARG_3) == 0)
        return 0;
    // The kernel's errors for an unreadable or too long key come first: they are its own.
    if (read_string(tracee, key, peek_reg(tracee, CURRENT, SYSARG_3), sizeof(key)) <= 0 ||
        strnlen(key, sizeof(key)) >= sizeof(key))
        return 0;
    PathArgRule value = follow(SYSARG_4);
    if (strcmp(key, "source") == 0) {
        value.only_if_path_like = true;
        return translate_path_arg(tracee, value, 0);
    }
    if (is_overlay_directory_key(key))
        return translate_overlay_value(tracee, key, SYSARG_4);
    return 0;
}

// The kernel's working directory of a tracee follows the guest's, so that whatever reaches the
// kernel untranslated resolves where the guest expects; the exit records the guest path.
int enter_chdir(Tracee *tracee, bool *)
{
    char host_path[OVRIN_PATH_MAX];
    int status;

    if (get_sysnum(tracee, ORIGINAL) == PR_chdir) {
        char user_path[OVRIN_PATH_MAX];
        status = get_sysarg_path(tracee, user_path, SYSARG_1);
        if (status < 0)
            return status;
        // A null or empty path is the kernel's to refuse.
        if (user_path[0] == '\0')
            return 0;
        status = translate_path(tracee, host_path, AT_FDCWD, user_path, FOLLOW_LINK);
        if (status < 0)
            return status;
        status = keep_host_path(tracee, 0, host_path);
        if (status < 0)
            return status;
        return set_sysarg_path(tracee, host_path, SYSARG_1);
    }

    // The descriptor's directory must have a guest path, and its errors are the kernel's.
    int dir_fd = static_cast<int>(peek_reg(tracee, CURRENT, SYSARG_1));
    return translate_path(tracee, host_path, dir_fd, ".", FOLLOW_LINK);
}

// Answered at the exit from the guest working directory.
int enter_getcwd(Tracee *tracee, bool *)
{
    set_sysnum(tracee, PR_void);
    return 0;
}

// A socket address argument and its length, translated towards the host.
int translate_address_args(Tracee *tracee, Reg address_reg, Reg size_reg)
{
    word_t address = peek_reg(tracee, CURRENT, address_reg);
    // The length is a socklen_t: the register's upper half is not the guest's.
    word_t size = static_cast<uint32_t>(peek_reg(tracee, CURRENT, size_reg));
    // bind creates the name; the others follow a link to a socket.
    FinalName final_name = get_sysnum(tracee, ORIGINAL) == PR_bind ? KEEP_NAME : FOLLOW_LINK;
    int status = translate_socketcall_enter(tracee, &address, size, final_name);
    status = error_before_path(tracee, status);
    if (status <= 0)
        return status;
    poke_reg(tracee, address_reg, address);
    poke_reg(tracee, size_reg, sockaddr_un_size());
    return 0;
}

int enter_bind_connect(Tracee *tracee, bool *)
{
    return translate_address_args(tracee, SYSARG_2, SYSARG_3);
}

int enter_sendto(Tracee *tracee, bool *)
{
    return translate_address_args(tracee, SYSARG_5, SYSARG_6);
}

int enter_sendmsg(Tracee *tracee, bool *)
{
    word_t message = peek_reg(tracee, CURRENT, SYSARG_2);
    int status = translate_sendmsg_enter(tracee, &message);
    if (status <= 0)
        return status;
    poke_reg(tracee, SYSARG_2, message);
    return 0;
}

int enter_sendmmsg(Tracee *tracee, bool *)
{
    word_t messages = peek_reg(tracee, CURRENT, SYSARG_2);
    // The kernel reads the count as an unsigned int.
    word_t count = static_cast<uint32_t>(peek_reg(tracee, CURRENT, SYSARG_3));
    int status = translate_sendmmsg_enter(tracee, &messages, count);
    if (status <= 0)
        return status;
    tracee->call.messages_copy = messages;
    poke_reg(tracee, SYSARG_2, messages);
    return 0;
}

// The exit must know the capacity of the guest's address buffer, which the kernel overwrites
// with the address's length.
int save_address_capacity(Tracee *tracee, word_t buffer, word_t size_address, int read_error)
{
    word_t word = peek_word(tracee, size_address);
    if (errno != 0)
        return read_error != 0 ? read_error : -errno;
    tracee->call.address_buffer = buffer;
    tracee->call.address_capacity = static_cast<int32_t>(static_cast<uint32_t>(word));
    tracee->call.address_length = size_address;
    return 0;
}

// The kernel writes the address that the call returns into room of the tracer's, and the exit
// hands it on to the guest's buffer in guest terms: so it sees the name whole, however short
// the guest's buffer, and none of the host's bytes reach it. A negative length is the
// kernel's to refuse; `read_error`, when not 0, is the result for a length that can't be read.
int redirect_address_args(Tracee *tracee, Reg buffer_reg, Reg length_reg, int read_error)
{
    word_t buffer = peek_reg(tracee, ORIGINAL, buffer_reg);
    word_t length_address = peek_reg(tracee, ORIGINAL, length_reg);
    int32_t capacity;
    int status = read_data(tracee, &capacity, length_address, sizeof(capacity));
    if (status < 0)
        return read_error;
    if (capacity < 0)
        return 0;
    word_t room;
    if (redirect_returned_address(tracee, buffer, capacity, length_address, &room) < 0) {
        // Without room, the address is put in guest terms where the kernel wrote it.
        tracee->call.address_buffer = buffer;
        tracee->call.address_capacity = capacity;
        tracee->call.address_length = length_address;
        return 0;
    }
    poke_reg(tracee, buffer_reg, room);
    poke_reg(tracee, length_reg, returned_address_length(room));
    return 0;
}

// A bad length pointer is the kernel's to report, after it took the connection.
int enter_accept(Tracee *tracee, bool *)
{
    if (peek_reg(tracee, ORIGINAL, SYSARG_2) == 0)
        return 0;
    return redirect_address_args(tracee, SYSARG_2, SYSARG_3, 0);
}

int enter_getsockname(Tracee *tracee, bool *)
{
    return redirect_address_args(tracee, SYSARG_2, SYSARG_3, -EFAULT);
}

// A sender's address is optional; a bad length pointer is the kernel's to report, after the
// datagram was received.
int enter_recvfrom(Tracee *tracee, bool *)
{
    if (peek_reg(tracee, ORIGINAL, SYSARG_5) == 0 || peek_reg(tracee, ORIGINAL, SYSARG_6) == 0)
        return 0;
    return redirect_address_args(tracee, SYSARG_5, SYSARG_6, 0);
}

int enter_recvmsg(Tracee *tracee, bool *)
{
    word_t copy;
    if (redirect_message_address(tracee, peek_reg(tracee, ORIGINAL, SYSARG_2), &copy) > 0)
        poke_reg(tracee, SYSARG_2, copy);
    return 0;
}

int enter_recvmmsg(Tracee *tracee, bool *)
{
    // The kernel reads the count as an unsigned int.
    word_t count = static_cast<uint32_t>(peek_reg(tracee, ORIGINAL, SYSARG_3));
    return save_message_addresses(tracee, peek_reg(tracee, ORIGINAL, SYSARG_2), count);
}

// The argument block of the multiplexed socket call: descriptor, address, length (or pointer
// to the length), in the tracee's words.
int enter_socketcall(Tracee *tracee, bool *)
{
    word_t call = peek_reg(tracee, CURRENT, SYSARG_1);
    word_t block = peek_reg(tracee, CURRENT, SYSARG_2);
    if (call > SOCKETCALL_LAST)
        return 0;
    if (call != SOCKETCALL_BIND && call != SOCKETCALL_CONNECT && call != SOCKETCALL_ACCEPT &&
        call != SOCKETCALL_ACCEPT4 && call != SOCKETCALL_GETSOCKNAME &&
        call != SOCKETCALL_GETPEERNAME)
        return 0;

    word_t args[3];
    int status = read_data(tracee, args, block, sizeof(args));
    if (status < 0)
        return status;

    switch (call) {
    case SOCKETCALL_BIND:
    case SOCKETCALL_CONNECT: {
        // Kept for the exit, which puts the guest's block back as it was.
        poke_reg(tracee, SYSARG_5, args[1]);
        poke_reg(tracee, SYSARG_6, args[2]);
        word_t address = args[1];
        status = translate_socketcall_enter(tracee, &address, static_cast<uint32_t>(args[2]),
                                            call == SOCKETCALL_BIND ? KEEP_NAME : FOLLOW_LINK);
        if (status <= 0)
            return status;
        const word_t translated[2] = {address, sockaddr_un_size()};
        return write_data(tracee, block + sizeof(word_t), translated, sizeof(translated));
    }
    case SOCKETCALL_ACCEPT:
    case SOCKETCALL_ACCEPT4:
        if (args[1] == 0)
            return 0;
        return save_address_capacity(tracee, args[1], args[2], -EINVAL);
    default:
        return save_address_capacity(tracee, args[1], args[2], 0);
    }
}

int enter_execveat(Tracee *tracee, bool *)
{
    return translate_execveat_enter(tracee);
}

int enter_execve(Tracee *tracee, bool *)
{
    return translate_execve_enter(tracee);
}

// The program's own /proc/N/exe: the kernel would name the loader, and the tracer knows the
// answer already. True when the call is answered, without the kernel.
bool answer_own_exe_link(Tracee *tracee, const PathArgRule &arg, const char *path)
{
    if (tracee->exe == nullptr || strncmp(path, "/proc/", 6) != 0)
        return false;
    char host_path[OVRIN_PATH_MAX];
    char own_link[32];
    snprintf(own_link, sizeof(own_link), "/proc/%d/exe", tracee->pid);
    if (!is_plain_own_exe_link(tracee, path) &&
        (translate_path(tracee, host_path, AT_FDCWD, path, final_name(arg, 0)) < 0 ||
         strcmp(host_path, own_link) != 0))
        return false;

    bool at = arg.dir_fd != NO_REG;
    // The kernel reads the size as an int, and refuses one below 1 itself.
    int size = static_cast<int>(peek_reg(tracee, CURRENT, at ? SYSARG_4 : SYSARG_3));
    if (size <= 0)
        return false;
    size_t length = strlen(tracee->exe);
    if (length > static_cast<size_t>(size))
        length = static_cast<size_t>(size);
    // Only where the tracee itself may write (and where the kernel lets the tracer write in one
    // call): the kernel answers a bad buffer.
    struct iovec local = {tracee->exe, length};
    struct iovec remote = {
        reinterpret_cast<void *>(peek_reg(tracee, CURRENT, at ? SYSARG_3 : SYSARG_2)), length};
    if (process_vm_writev(tracee->pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(length))
        return false;
    set_sysnum(tracee, PR_void);
    poke_reg(tracee, SYSARG_RESULT, length);
    return true;
}

// Any other link's content is the kernel's, detranslated at the exit.
int enter_readlink(Tracee *tracee, bool *)
{
    const PathArgRule &arg = find_entry_rule(get_sysnum(tracee, ORIGINAL))->args[0];
    char path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, path, arg.path);
    if (status < 0)
        return error_before_path(tracee, status);
    if (answer_own_exe_link(tracee, arg, path))
        return 0;
    want_exit_stop(tracee);
    return translate_read_path_arg(tracee, arg, 0, path);
}

int enter_brk(Tracee *tracee, bool *)
{
    translate_brk_enter(tracee);
    return 0;
}

// The kernel takes its own copy of the program: so does the tracer, joined to the task's
// chain at the exit if the kernel took it.
void keep_guest_filter_copy(Tracee *tracee, word_t program)
{
    if (!own_filter_detected())
        return;
    copy_pending_guest_filter(tracee, program);
    if (tracee->pending_guest_filter != nullptr)
        want_exit_stop(tracee);
}

int enter_prctl(Tracee *tracee, bool *)
{
    word_t option = peek_reg(tracee, CURRENT, SYSARG_1);
    if (option == PR_SET_SECCOMP && peek_reg(tracee, CURRENT, SYSARG_2) == SECCOMP_MODE_FILTER) {
        int status = check_guest_filter_permission(tracee, 0, peek_reg(tracee, CURRENT, SYSARG_3));
        if (status < 0)
            return status;
        note_guest_filter();
        keep_guest_filter_copy(tracee, peek_reg(tracee, CURRENT, SYSARG_3));
    }
    if (option == PR_GET_DUMPABLE || option == PR_SET_DUMPABLE || option == PR_GET_NO_NEW_PRIVS ||
        option == PR_SET_NO_NEW_PRIVS) {
        translate_prctl_enter(tracee);
        want_exit_stop(tracee);
    }
    return 0;
}

// Only a filter is noted (whether the kernel takes it or not): strict mode traces nothing.
// A process whose filter may pass calls on after answering them is traced fully before the
// filter is in: its calls stop at their entry, before any filter runs, so that the filter (and
// a supervisor) sees them translated. Threads that the filter reaches too are stopped for it.
void trace_fully_under_filter(Tracee *tracee, word_t flags)
{
    stop_seccomp_acceleration(tracee);
    want_exit_stop(tracee);
    if ((flags & SECCOMP_FILTER_FLAG_TSYNC) == 0)
        return;
    for (Tracee *other = tracees; other != nullptr; other = other->link.next) {
        if (other == tracee || other->heap != tracee->heap || other->terminated ||
            other->seccomp != SECCOMP_ENABLED)
            continue;
        stop_seccomp_acceleration(other);
        if (other->running)
            ptrace(PTRACE_INTERRUPT, other->pid, nullptr, nullptr);
    }
}

int enter_seccomp(Tracee *tracee, bool *)
{
    if (peek_reg(tracee, CURRENT, SYSARG_1) != SECCOMP_SET_MODE_FILTER)
        return 0;
    word_t flags = peek_reg(tracee, CURRENT, SYSARG_2);
    word_t program = peek_reg(tracee, CURRENT, SYSARG_3);
    int status = check_guest_filter_permission(tracee, flags, program);
    if (status < 0)
        return status;
    note_guest_filter();
    keep_guest_filter_copy(tracee, program);
    if (guest_filter_needs_full_tracing(tracee, flags, program)) {
        note_guest_filter_passing_on();
        trace_fully_under_filter(tracee, flags);
    }
    return 0;
}

int enter_ptrace(Tracee *tracee, bool *)
{
    return translate_ptrace_enter(tracee);
}

// The exit has work when the tracer answers the wait, and when the kernel may report a
// continued child (which must run before its parent learns of it).
// The kernel reads the persona as an unsigned int, and 0xffffffff only queries it; a setting
// can't fail. Program loading follows its ADDR_NO_RANDOMIZE.
int enter_personality(Tracee *tracee, bool *)
{
    auto persona = static_cast<unsigned int>(peek_reg(tracee, ORIGINAL, SYSARG_1));
    if (persona != 0xffffffff)
        tracee->personality = persona;
    return 0;
}

int enter_wait(Tracee *tracee, bool *)
{
    int status = translate_wait_enter(tracee);
    if (tracee->as_ptracer.waits_in == WAITS_IN_OVRIN ||
        (peek_reg(tracee, ORIGINAL, SYSARG_3) & WCONTINUED) != 0)
        want_exit_stop(tracee);
    return status;
}

int enter_waitid(Tracee *tracee, bool *)
{
    return translate_waitid_enter(tracee);
}

// Every child is traced: CLONE_UNTRACED would start one that runs unseen on the host.
int enter_clone(Tracee *tracee, bool *)
{
    word_t flags = peek_reg(tracee, CURRENT, SYSARG_1);
    tracee->call.clone_flags = flags & ~static_cast<word_t>(CLONE_UNTRACED);
    poke_reg(tracee, SYSARG_1, tracee->call.clone_flags);
    return 0;
}

// clone3's flags are the first word of the structure it points at. Changing them there keeps
// the stack pointer, which a child without a stack of its own inherits from this very stop;
// the exit puts the guest's word back.
int enter_clone3(Tracee *tracee, bool *)
{
    word_t address = peek_reg(tracee, CURRENT, SYSARG_1);
    word_t size = peek_reg(tracee, CURRENT, SYSARG_2);
    word_t flags = 0;
    // Too small a structure or an unreadable one is the kernel's to refuse.
    if (size < sizeof(flags) || read_data(tracee, &flags, address, sizeof(flags)) < 0)
        return 0;
    tracee->call.clone_flags = flags & ~static_cast<word_t>(CLONE_UNTRACED);
    if ((flags & CLONE_UNTRACED) == 0)
        return 0;
    int status = write_data(tracee, address, &tracee->call.clone_flags, sizeof(flags));
    if (status < 0)
        return status;
    tracee->call.clone3_flags_address = address;
    return 0;
}

int apply_entry_rule(Tracee *tracee, bool *skip_end)
{
    const EntryRule *rule = find_entry_rule(get_sysnum(tracee, ORIGINAL));
    if (rule == nullptr)
        return 0;
    if (rule->handler != nullptr)
        return rule->handler(tracee, skip_end);

    // The first failure ends the row; earlier arguments stay rewritten.
    for (unsigned index = 0; index < MAX_PATH_ARGS; index++) {
        const PathArgRule &arg = rule->args[index];
        if (arg.path == NO_REG)
            break;
        int status = translate_path_arg(tracee, arg, index);
        if (status < 0)
            return status;
    }
    return 0;
}

} // namespace

const EntryRule *find_entry_rule(Sysnum sysnum)
{
    const EntryRow *row = find_row(ENTRY_INDEX, ENTRY_ROWS, sysnum);
    return row != nullptr ? &row->rule : nullptr;
}

bool is_refused_call(Sysnum sysnum)
{
    if (sysnum == PR_void)
        return true;
    const EntryRule *rule = find_entry_rule(sysnum);
    return rule != nullptr && rule->refused;
}

bool is_refused_native_sysnum(const Sysnums &sysnums, word_t native)
{
    return is_refused_call(sysnum_from_native(sysnums, static_cast<uint32_t>(native)));
}

bool follows_final_link(const PathArgRule &arg, word_t flags)
{
    switch (arg.final_link) {
    case FOLLOW_FINAL:
        return true;
    case KEEP_FINAL:
        return false;
    case KEEP_FINAL_WITH_FLAG:
        return (flags & arg.flag) == 0;
    case FOLLOW_FINAL_WITH_FLAG:
        return (flags & arg.flag) != 0;
    case OPEN_FLAGS:
        // O_CREAT with O_EXCL must fail on any existing final component, a link included.
        return (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
    case NAME_FINAL:
        return false;
    }
    return true;
}

FinalName final_name(const PathArgRule &arg, word_t flags)
{
    if (arg.final_link == NAME_FINAL)
        return KEEP_NAME;
    return follows_final_link(arg, flags) ? FOLLOW_LINK : KEEP_LINK;
}

int translate_syscall_enter(Tracee *tracee)
{
    int status = broadcast_event(tracee, SYSENTER_START, 0, 0);
    if (status > 0)
        return 0;
    if (status == 0) {
        bool skip_end = false;
        status = apply_entry_rule(tracee, &skip_end);
        if (skip_end)
            return status;
    }

    int answer = broadcast_event(tracee, SYSENTER_END, static_cast<word_t>(status), 0);
    if (answer < 0)
        status = answer;
    return status;
}

// The usual spelling, where the guest's /proc is the host's (by the root or by a binding of its
// own), needs no walk through /proc.
bool is_plain_own_exe_link(const Tracee *tracee, const char *path)
{
    if (strcmp(path, "/proc/self/exe") != 0)
        return false;
    const Binding *binding = get_binding(tracee, GUEST, path);
    return binding != nullptr && !binding->need_substitution &&
           (strcmp(binding->guest.path, "/") == 0 || strcmp(binding->guest.path, "/proc") == 0);
}
