#include "extension/fake_root.h"
#include "extension/fake_root_files.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "arch/sysnum_rows.h"
#include "common/host_fs.h"
#include "common/note.h"
#include "common/talloc.h"
#include "execve/auxv.h"
#include "execve/load_info.h"
#include "path/binding.h"
#include "path/path.h"
#include "syscall/syscall.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"
#include "tracee/tracee.h"

namespace
{

// The kernel's "no change" for an ID argument.
constexpr int32_t UNCHANGED = -1;

bool is_current(const FakeIds &ids, int32_t id)
{
    return id == ids.real || id == ids.effective || id == ids.saved;
}

// The identity changes follow the kernel's rules, with "privileged" meaning a fake effective
// user ID of 0 (it stands for CAP_SETUID and CAP_SETGID alike).

int set_id(FakeIds &ids, bool privileged, int32_t id)
{
    if (id == UNCHANGED)
        return -EINVAL;
    if (privileged) {
        ids.real = id;
        ids.saved = id;
    } else if (id != ids.real && id != ids.saved) {
        return -EPERM;
    }
    ids.effective = id;
    ids.fs = id;
    return 0;
}

int set_re_id(FakeIds &ids, bool privileged, int32_t real, int32_t effective)
{
    if (!privileged) {
        if (real != UNCHANGED && real != ids.real && real != ids.effective)
            return -EPERM;
        if (effective != UNCHANGED && !is_current(ids, effective))
            return -EPERM;
    }
    int32_t old_real = ids.real;
    if (real != UNCHANGED)
        ids.real = real;
    if (effective != UNCHANGED)
        ids.effective = effective;
    if (real != UNCHANGED || (effective != UNCHANGED && effective != old_real))
        ids.saved = ids.effective;
    ids.fs = ids.effective;
    return 0;
}

int set_res_id(FakeIds &ids, bool privileged, int32_t real, int32_t effective, int32_t saved)
{
    if (!privileged) {
        for (int32_t id : {real, effective, saved}) {
            if (id != UNCHANGED && !is_current(ids, id))
                return -EPERM;
        }
    }
    if (real != UNCHANGED)
        ids.real = real;
    if (effective != UNCHANGED)
        ids.effective = effective;
    if (saved != UNCHANGED)
        ids.saved = saved;
    ids.fs = ids.effective;
    return 0;
}

// Never refused: the answer is the previous file-system ID either way.
long set_fs_id(FakeIds &ids, bool privileged, int32_t id)
{
    int32_t previous = ids.fs;
    if (id != UNCHANGED && (privileged || id == ids.fs || is_current(ids, id)))
        ids.fs = id;
    return static_cast<uint32_t>(previous);
}

enum class IdOp : uint8_t { GET_REAL, GET_EFFECTIVE, GET_ALL, SET, SET_RE, SET_RES, SET_FS };

struct IdentityRow {
    Sysnum calls[2];
    IdOp op;
    bool group;
};

constexpr IdentityRow IDENTITY_ROWS[] = {
    {{PR_getuid, PR_getuid32}, IdOp::GET_REAL, false},
    {{PR_getgid, PR_getgid32}, IdOp::GET_REAL, true},
    {{PR_geteuid, PR_geteuid32}, IdOp::GET_EFFECTIVE, false},
    {{PR_getegid, PR_getegid32}, IdOp::GET_EFFECTIVE, true},
    {{PR_getresuid, PR_getresuid32}, IdOp::GET_ALL, false},
    {{PR_getresgid, PR_getresgid32}, IdOp::GET_ALL, true},
    {{PR_setuid, PR_setuid32}, IdOp::SET, false},
    {{PR_setgid, PR_setgid32}, IdOp::SET, true},
    {{PR_setreuid, PR_setreuid32}, IdOp::SET_RE, false},
    {{PR_setregid, PR_setregid32}, IdOp::SET_RE, true},
    {{PR_setresuid, PR_setresuid32}, IdOp::SET_RES, false},
    {{PR_setresgid, PR_setresgid32}, IdOp::SET_RES, true},
    {{PR_setfsuid, PR_setfsuid32}, IdOp::SET_FS, false},
    {{PR_setfsgid, PR_setfsgid32}, IdOp::SET_FS, true},
};

constexpr bool changes_identity(IdOp op)
{
    return op == IdOp::SET || op == IdOp::SET_RE || op == IdOp::SET_RES || op == IdOp::SET_FS;
}

// An identity change with its arguments; the result of the call (a negative errno for a
// refusal, which leaves the identity as it was).
long change_identity(FakeIdentity *identity, const IdentityRow &row, const word_t args[3])
{
    bool privileged = is_privileged(identity);
    FakeIds &ids = row.group ? identity->group : identity->user;
    FakeIds changed = ids;
    long result;
    switch (row.op) {
    case IdOp::SET:
        result = set_id(changed, privileged, id_argument(args[0]));
        break;
    case IdOp::SET_RE:
        result = set_re_id(changed, privileged, id_argument(args[0]), id_argument(args[1]));
        break;
    case IdOp::SET_RES:
        result = set_res_id(changed, privileged, id_argument(args[0]), id_argument(args[1]),
                            id_argument(args[2]));
        break;
    case IdOp::SET_FS:
        result = set_fs_id(changed, privileged, id_argument(args[0]));
        break;
    default:
        OVRIN_ASSERT(!changes_identity(row.op));
        return 0;
    }
    if (result >= 0)
        ids = changed;
    return result;
}

long answer_identity_call(Tracee *tracee, FakeIdentity *identity, const IdentityRow &row)
{
    const FakeIds &ids = row.group ? identity->group : identity->user;
    switch (row.op) {
    case IdOp::GET_REAL:
        return static_cast<uint32_t>(ids.real);
    case IdOp::GET_EFFECTIVE:
        return static_cast<uint32_t>(ids.effective);
    case IdOp::GET_ALL: {
        long result = kernel_result(tracee);
        if (result < 0)
            return result;
        const int32_t values[3] = {ids.real, ids.effective, ids.saved};
        const Reg regs[3] = {SYSARG_1, SYSARG_2, SYSARG_3};
        for (int i = 0; i < 3; i++) {
            int status =
                write_data(tracee, original_arg(tracee, regs[i]), &values[i], sizeof(values[i]));
            if (status < 0)
                return status;
        }
        return result;
    }
    default: {
        const word_t args[3] = {original_arg(tracee, SYSARG_1), original_arg(tracee, SYSARG_2),
                                original_arg(tracee, SYSARG_3)};
        return change_identity(identity, row, args);
    }
    }
}

// Per-call handlers. Entry handlers run at SYSENTER_END and return the entry status to force
// (0: unchanged); exit handlers run at SYSEXIT_END and write the result themselves.
using CallHandler = int (*)(Tracee *tracee, FakeIdentity *identity);

// Ownership given to the fake identity reaches the kernel as the real user's own.
int rewrite_chown_arguments(Tracee *tracee, const FakeIdentity *identity, Reg owner, Reg group)
{
    if (id_argument(original_arg(tracee, owner)) == identity->user.real)
        poke_reg(tracee, owner, getuid());
    if (id_argument(original_arg(tracee, group)) == identity->group.real)
        poke_reg(tracee, group, getgid());
    return 0;
}

int enter_chown(Tracee *tracee, FakeIdentity *identity)
{
    return rewrite_chown_arguments(tracee, identity, SYSARG_2, SYSARG_3);
}

int enter_fchownat(Tracee *tracee, FakeIdentity *identity)
{
    return rewrite_chown_arguments(tracee, identity, SYSARG_3, SYSARG_4);
}

// The emulation happens at the exit.
int enter_cancel(Tracee *tracee, FakeIdentity *)
{
    set_sysnum(tracee, PR_void);
    return 0;
}

// The sub-call of the multiplexed socket call that sends a message.
constexpr word_t SOCKETCALL_SENDMSG = 16;

// Control data beyond this size is left to the kernel unchanged: a tracee can't make the
// tracer copy arbitrary amounts.
constexpr word_t MAX_CONTROL_COPY = 64 * 1024;

// Rewrites the credentials messages of `data`; false when they must be left alone.
bool give_real_credentials(unsigned char *data, word_t size, bool *changed)
{
    word_t offset = 0;
    while (offset + sizeof(struct cmsghdr) <= size) {
        struct cmsghdr header;
        memcpy(&header, data + offset, sizeof(header));
        if (header.cmsg_len < sizeof(header) || header.cmsg_len > size - offset)
            return false;
        if (header.cmsg_level == SOL_SOCKET && header.cmsg_type == SCM_CREDENTIALS) {
            if (header.cmsg_len != CMSG_LEN(sizeof(struct ucred)))
                return false;
            struct ucred credentials;
            memcpy(&credentials, data + offset + CMSG_LEN(0), sizeof(credentials));
            credentials.uid = getuid();
            credentials.gid = getgid();
            memcpy(data + offset + CMSG_LEN(0), &credentials, sizeof(credentials));
            *changed = true;
        }
        offset += CMSG_ALIGN(header.cmsg_len);
    }
    return true;
}

// The kernel only accepts the real IDs in credentials that a process sends.
int enter_sendmsg(Tracee *tracee, FakeIdentity *)
{
    bool multiplexed = get_sysnum(tracee, ORIGINAL) == PR_socketcall;
    word_t block[3];
    word_t message_address;
    int status;
    if (multiplexed) {
        if (peek_reg(tracee, CURRENT, SYSARG_1) != SOCKETCALL_SENDMSG)
            return 0;
        status = read_data(tracee, block, peek_reg(tracee, CURRENT, SYSARG_2), sizeof(block));
        if (status < 0)
            return status;
        message_address = block[1];
    } else {
        message_address = peek_reg(tracee, CURRENT, SYSARG_2);
    }

    struct msghdr message;
    status = read_data(tracee, &message, message_address, sizeof(message));
    if (status < 0)
        return status;
    word_t control = reinterpret_cast<word_t>(message.msg_control);
    word_t size = message.msg_controllen;
    if (control == 0 || size == 0 || size > MAX_CONTROL_COPY)
        return 0;

    auto *data = static_cast<unsigned char *>(talloc_size(tracee->ctx, size));
    if (data == nullptr)
        return 0;
    status = read_data(tracee, data, control, size);
    if (status < 0)
        return status;

    bool changed = false;
    if (!give_real_credentials(data, size, &changed) || !changed)
        return 0;

    word_t new_control = 0;
    if (write_to_new_room(tracee, data, size, &new_control) < 0)
        return -ENOMEM;
    message.msg_control = reinterpret_cast<void *>(new_control);
    word_t new_message = 0;
    if (write_to_new_room(tracee, &message, sizeof(message), &new_message) < 0)
        return -ENOMEM;

    if (multiplexed) {
        block[1] = new_message;
        return set_sysarg_data(tracee, block, sizeof(block), SYSARG_2);
    }
    poke_reg(tracee, SYSARG_2, new_message);
    return 0;
}

// The operation did not happen, but a privileged guest is told it did.
int exit_pretend_success(Tracee *tracee, FakeIdentity *identity)
{
    if (is_privileged(identity) && is_refusal(kernel_result(tracee)))
        set_result(tracee, 0);
    return 0;
}

// The errors the kernel would give root for a list of groups, or 0.
int check_group_list(Tracee *tracee, word_t count_word, word_t list)
{
    constexpr int NGROUPS_LIMIT = 65536;
    int count = static_cast<int>(count_word);
    if (count < 0 || count > NGROUPS_LIMIT)
        return -EINVAL;
    // The kernel copies the whole list: a word of each of its pages must be readable.
    word_t end = list + static_cast<word_t>(count) * sizeof(gid_t);
    if (end < list)
        return -EFAULT;
    constexpr word_t PAGE = 4096;
    for (word_t address = list; address < end; address = (address / PAGE + 1) * PAGE) {
        // The aligned word around the address lies in the same page; a bad list is the
        // guest's own affair, so no message.
        peek_word(tracee, address & ~word_t{sizeof(word_t) - 1});
        if (errno != 0)
            return -EFAULT;
    }
    return 0;
}

// The kernel refuses before it looks at the list; the errors it would give root come first.
int exit_setgroups(Tracee *tracee, FakeIdentity *identity)
{
    if (!is_privileged(identity) || !is_refusal(kernel_result(tracee)))
        return 0;
    int status =
        check_group_list(tracee, original_arg(tracee, SYSARG_1), original_arg(tracee, SYSARG_2));
    if (status < 0)
        return status;
    set_result(tracee, 0);
    return 0;
}

// Files of the real user look owned by the fake saved IDs.
int show_fake_owner(Tracee *tracee, const FakeIdentity *identity, Reg buffer, uint32_t uid_offset,
                    uint32_t gid_offset)
{
    if (kernel_result(tracee) != 0)
        return 0;
    word_t address = original_arg(tracee, buffer);
    uint32_t owner[2];
    if (read_data(tracee, &owner[0], address + uid_offset, sizeof(owner[0])) < 0 ||
        read_data(tracee, &owner[1], address + gid_offset, sizeof(owner[1])) < 0)
        return 0;
    if (owner[0] == getuid()) {
        uint32_t uid = static_cast<uint32_t>(identity->user.saved);
        write_data(tracee, address + uid_offset, &uid, sizeof(uid));
    }
    if (owner[1] == getgid()) {
        uint32_t gid = static_cast<uint32_t>(identity->group.saved);
        write_data(tracee, address + gid_offset, &gid, sizeof(gid));
    }
    return 0;
}

int exit_stat(Tracee *tracee, FakeIdentity *identity)
{
    show_fake_owner(tracee, identity, SYSARG_2, native_arch.stat.uid, native_arch.stat.gid);
    show_recorded_file(tracee, SYSARG_2, false);
    return 0;
}

int exit_fstatat(Tracee *tracee, FakeIdentity *identity)
{
    show_fake_owner(tracee, identity, SYSARG_3, native_arch.stat.uid, native_arch.stat.gid);
    show_recorded_file(tracee, SYSARG_3, false);
    return 0;
}

// struct statx has one layout on every processor.
constexpr uint32_t STATX_UID_OFFSET = 20;
constexpr uint32_t STATX_GID_OFFSET = 24;

int exit_statx(Tracee *tracee, FakeIdentity *identity)
{
    show_fake_owner(tracee, identity, SYSARG_5, STATX_UID_OFFSET, STATX_GID_OFFSET);
    show_recorded_file(tracee, SYSARG_5, true);
    return 0;
}

// Whether a host directory is the guest root itself.
bool is_guest_root(const Tracee *tracee, const char *host_path)
{
    const char *root = get_root(tracee);
    char real_path[PATH_MAX];
    char real_root[PATH_MAX];
    return root != nullptr && resolve_host_path(host_path, real_path) != nullptr &&
           resolve_host_path(root, real_root) != nullptr &&
           compare_paths(real_path, real_root) == PATHS_ARE_EQUAL;
}

// A chroot to the guest root itself succeeds; any other keeps failing.
int exit_chroot(Tracee *tracee, FakeIdentity *identity)
{
    if (!is_privileged(identity) || kernel_result(tracee) != -EPERM)
        return 0;

    // The directory as the kernel received it: a host path.
    char path[OVRIN_PATH_MAX];
    int size = read_string(tracee, path, peek_reg(tracee, MODIFIED, SYSARG_1), OVRIN_PATH_MAX);
    if (size < 0)
        return size;
    if (size > static_cast<int>(OVRIN_PATH_MAX))
        return -ENAMETOOLONG;
    if (is_guest_root(tracee, path))
        set_result(tracee, 0);
    return 0;
}

// Programs that log to the kernel's audit system take an unsupported protocol in their stride.
int exit_socket(Tracee *tracee, FakeIdentity *identity)
{
    if (is_refusal(kernel_result(tracee)) && original_arg(tracee, SYSARG_1) == AF_NETLINK &&
        original_arg(tracee, SYSARG_3) == NETLINK_AUDIT && is_privileged(identity))
        set_result(tracee, -EPROTONOSUPPORT);
    return 0;
}

// Looks the tracee up without renewing its scratch context, which may hold its modified nodes.
const Tracee *find_tracee(pid_t pid)
{
    for (const Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        if (tracee->pid == pid)
            return tracee;
    }
    return nullptr;
}

// The peer of a Unix socket, when it is a tracee with a fake identity, shows that identity.
int exit_getsockopt(Tracee *tracee, FakeIdentity *)
{
    if (original_arg(tracee, SYSARG_2) != SOL_SOCKET ||
        original_arg(tracee, SYSARG_3) != SO_PEERCRED || kernel_result(tracee) != 0)
        return 0;

    // The kernel writes no more than the length that the caller gave.
    uint32_t length;
    if (read_data(tracee, &length, original_arg(tracee, SYSARG_5), sizeof(length)) < 0 ||
        length < sizeof(struct ucred))
        return 0;
    word_t address = original_arg(tracee, SYSARG_4);
    struct ucred credentials;
    if (read_data(tracee, &credentials, address, sizeof(credentials)) < 0)
        return 0;

    const Tracee *peer = find_tracee(credentials.pid);
    const FakeIdentity *identity = peer == nullptr ? nullptr : get_fake_identity(peer);
    if (identity == nullptr)
        return 0;
    credentials.uid = static_cast<uid_t>(identity->user.effective);
    credentials.gid = static_cast<gid_t>(identity->group.effective);
    write_data(tracee, address, &credentials, sizeof(credentials));
    return 0;
}

// The new program is told the fake identity, then its set-ID bits take effect.
int start_exit_execve(Tracee *tracee, FakeIdentity *identity)
{
    if (kernel_result(tracee) < 0)
        return 0;

    word_t address = get_elf_aux_vectors_address(tracee);
    ElfAuxVector *vectors = address == 0 ? nullptr : fetch_elf_aux_vectors(tracee, address);
    if (vectors != nullptr) {
        for (ElfAuxVector *vector = vectors; vector->type != AT_NULL; vector++) {
            switch (vector->type) {
            case AT_UID:
                vector->value = static_cast<uint32_t>(identity->user.real);
                break;
            case AT_EUID:
                vector->value = static_cast<uint32_t>(identity->user.effective);
                break;
            case AT_GID:
                vector->value = static_cast<uint32_t>(identity->group.real);
                break;
            case AT_EGID:
                vector->value = static_cast<uint32_t>(identity->group.effective);
                break;
            default:
                break;
            }
        }
        push_elf_aux_vectors(tracee, vectors, address);
    }

    struct stat program;
    if (tracee->load_info != nullptr && tracee->load_info->host_path != nullptr &&
        stat(tracee->load_info->host_path, &program) == 0) {
        // A program of the real user counts as root's, as its owner is shown.
        if ((program.st_mode & S_ISUID) != 0)
            identity->user.effective =
                program.st_uid == getuid() ? 0 : static_cast<int32_t>(program.st_uid);
        if ((program.st_mode & S_ISGID) != 0)
            identity->group.effective =
                program.st_gid == getgid() ? 0 : static_cast<int32_t>(program.st_gid);
    }
    // As the kernel does at every execve.
    identity->user.saved = identity->user.fs = identity->user.effective;
    identity->group.saved = identity->group.fs = identity->group.effective;
    return 0;
}

struct CallRow {
    Sysnum calls[20]; // up to the first PR_void
    CallHandler enter_end;
    CallHandler exit_start;
    CallHandler exit_end;
    bool exit_when_asked = false; // the entry handler asks for the exit stop when it has work
    // Stopped by the path rules whenever it has work here: listed, its calls without O_CREAT
    // would lose the supervisor's answer.
    bool unlisted = false;
};

// The calls that only look at their final component: its permissions stay as they are.
constexpr Sysnum INSPECTING_CALLS[] = {PR_fstatat64, PR_lstat,    PR_lstat64, PR_newfstatat,
                                       PR_oldlstat,  PR_oldstat,  PR_stat,    PR_stat64,
                                       PR_statfs,    PR_statfs64, PR_statx};

constexpr CallRow CALL_ROWS[] = {
    {{PR_chown, PR_chown32, PR_fchown, PR_fchown32, PR_lchown, PR_lchown32},
     enter_chown,
     nullptr,
     exit_record_owner},
    {{PR_fchownat}, enter_fchownat, nullptr, exit_record_owner},
    {{PR_chmod, PR_fchmod, PR_fchmodat, PR_fchmodat2}, nullptr, nullptr, exit_record_mode},
    {{PR_mknod, PR_mknodat}, enter_make_node, nullptr, exit_make_node},
    {{PR_open, PR_openat}, enter_create, nullptr, exit_create, true, true},
    {{PR_openat2, PR_creat, PR_mkdir, PR_mkdirat, PR_symlink, PR_symlinkat, PR_bind},
     enter_create,
     nullptr,
     exit_create,
     true},
    {{PR_unlink, PR_unlinkat, PR_rmdir, PR_rename, PR_renameat, PR_renameat2},
     enter_remove,
     nullptr,
     exit_remove,
     true},
    {{PR_getdents64}, enter_list_directory, nullptr, exit_list_directory, true},
    {{PR_access, PR_faccessat, PR_faccessat2}, enter_access, nullptr, exit_access, true},
    {{PR_capset, PR_fsetxattr, PR_lsetxattr, PR_setxattr, PR_setdomainname, PR_sethostname},
     nullptr,
     nullptr,
     exit_pretend_success},
    {{PR_setgroups, PR_setgroups32}, nullptr, nullptr, exit_setgroups},
    {{PR_chroot}, nullptr, nullptr, exit_chroot},
    {{PR_fstat, PR_fstat64, PR_lstat, PR_lstat64, PR_stat, PR_stat64}, nullptr, nullptr, exit_stat},
    {{PR_fstatat64, PR_newfstatat}, nullptr, nullptr, exit_fstatat},
    {{PR_statx}, nullptr, nullptr, exit_statx},
    {{PR_getsockopt}, nullptr, nullptr, exit_getsockopt},
    {{PR_socket}, nullptr, nullptr, exit_socket},
    {{PR_sendmsg, PR_socketcall}, enter_sendmsg, nullptr, nullptr},
    {{PR_execve, PR_execveat}, nullptr, start_exit_execve, nullptr},
};

constexpr RowIndex IDENTITY_INDEX = index_rows(IDENTITY_ROWS);

const IdentityRow *find_identity_row(Sysnum sysnum)
{
    return find_row(IDENTITY_INDEX, IDENTITY_ROWS, sysnum);
}

int exit_identity(Tracee *tracee, FakeIdentity *identity)
{
    const IdentityRow *row = find_identity_row(get_sysnum(tracee, ORIGINAL));
    OVRIN_ASSERT(row != nullptr);
    set_result(tracee, answer_identity_call(tracee, identity, *row));
    return 0;
}

// What the extension does with each call.
struct Handling {
    CallHandler enter_end;
    CallHandler exit_start;
    CallHandler exit_end;
    bool exit_when_asked;
    bool unlisted;
};

constexpr auto HANDLING = [] {
    std::array<Handling, PR_NB_SYSNUM> handling{};
    for_each_row_call(CALL_ROWS, [&](Sysnum call, size_t row) {
        handling[call] = {CALL_ROWS[row].enter_end, CALL_ROWS[row].exit_start,
                          CALL_ROWS[row].exit_end, CALL_ROWS[row].exit_when_asked,
                          CALL_ROWS[row].unlisted};
    });
    for_each_row_call(IDENTITY_ROWS, [&](Sysnum call, size_t row) {
        handling[call] = {changes_identity(IDENTITY_ROWS[row].op) ? enter_cancel : nullptr, nullptr,
                          exit_identity, false, false};
    });
    return handling;
}();

// No call may have two rows: one of them would be lost.
static_assert(each_call_in_one_row(CALL_ROWS, IDENTITY_ROWS));

bool is_handled(const Handling &handling)
{
    return handling.enter_end != nullptr || handling.exit_start != nullptr ||
           handling.exit_end != nullptr;
}

// Built at start-up rather than at compile time: with the sanitizers a function's address is
// no constant that a comparison may fold.
const auto FILTERED_SYSNUMS = [] {
    std::array<SysnumFilterEntry, PR_NB_SYSNUM + 1> list{};
    size_t position = 0;
    for (size_t call = 0; call < HANDLING.size(); call++) {
        const Handling &handling = HANDLING[call];
        if (!is_handled(handling) || handling.unlisted)
            continue;
        bool at_exit = (handling.exit_start != nullptr || handling.exit_end != nullptr) &&
                       !handling.exit_when_asked;
        list[position++] = {call, at_exit ? NEEDS_SYSEXIT : 0};
    }
    list[position] = {PR_void, 0};
    return list;
}();

const Handling &handling_of(Sysnum sysnum)
{
    static constexpr Handling NONE = {nullptr, nullptr, nullptr, false, false};
    if (sysnum <= PR_void || sysnum >= PR_NB_SYSNUM)
        return NONE;
    return HANDLING[sysnum];
}

// A host file or directory whose permissions were opened for one system call.
struct ModifiedNode {
    char *path;
    mode_t mode;
};

int restore_mode(ModifiedNode *node)
{
    fchmodat(AT_FDCWD, node->path, node->mode, 0);
    return 0;
}

bool is_inspecting(Sysnum sysnum)
{
    for (Sysnum call : INSPECTING_CALLS) {
        if (call == sysnum)
            return true;
    }
    return false;
}

// Directories on the way and the file itself, when their owner had closed them to itself,
// are open to it during the call (as they are to root), and get their mode back at the
// call's exit stop, when the scratch context holding the node is released.
void open_permissions(Tracee *tracee, const FakeIdentity *identity, const char *host_path,
                      bool is_final)
{
    if (!is_privileged(identity))
        return;
    struct stat status;
    // Only the owner may change the mode.
    if (stat(host_path, &status) < 0 || status.st_uid != getuid())
        return;
    mode_t wanted = (status.st_mode & 0177) | (S_ISDIR(status.st_mode) ? 0700 : 0600);
    if (wanted == (status.st_mode & 0777))
        return;

    mode_t restored = status.st_mode & 07777;
    if (is_final) {
        Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
        if (is_inspecting(sysnum))
            return;
        // The mode the call is about to set is the one to keep.
        if (sysnum == PR_chmod)
            restored = original_arg(tracee, SYSARG_2) & 07777;
        else if (sysnum == PR_fchmodat || sysnum == PR_fchmodat2)
            restored = original_arg(tracee, SYSARG_3) & 07777;
    }

    ModifiedNode *node = new_zeroed<ModifiedNode>(tracee->ctx, "ModifiedNode");
    if (node == nullptr)
        return;
    node->path = dup_string(node, host_path, "$path");
    node->mode = restored;
    if (node->path == nullptr || fchmodat(AT_FDCWD, host_path, wanted, 0) < 0) {
        talloc_free(node);
        return;
    }
    set_destructor(node, restore_mode);
    // The exit stop must come, even for a call that the tracer's filter lets run without one.
    if (is_at_syscall_entry(tracee))
        tracee->restart_how = RESTART_SYSCALL;
}

// A chroot that the platform refused, as the kernel would have answered it: the errors of the
// path, then the guest root itself only.
int answer_trapped_chroot(Tracee *tracee)
{
    char path[OVRIN_PATH_MAX];
    char host_path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, path, SYSARG_1);
    if (status < 0)
        return status;
    if (path[0] == '\0')
        return -ENOENT;
    status = translate_path(tracee, host_path, AT_FDCWD, path, true);
    if (status < 0)
        return status;
    struct stat directory;
    if (stat(host_path, &directory) < 0)
        return -errno;
    if (!S_ISDIR(directory.st_mode))
        return -ENOTDIR;
    if (host_access(host_path, X_OK) < 0)
        return -errno;
    return is_guest_root(tracee, host_path) ? 0 : -EPERM;
}

// The privileged calls that the platform refused, answered as for a privileged guest (what
// their exit handlers make of the kernel's refusal); 1 when done, 0 for another call.
int answer_trapped_privileged_call(Tracee *tracee, FakeIdentity *identity, Sysnum sysnum)
{
    switch (sysnum) {
    case PR_sethostname:
    case PR_setdomainname:
        return is_privileged(identity) ? 1 : -EPERM;
    case PR_setgroups:
    case PR_setgroups32: {
        if (!is_privileged(identity))
            return -EPERM;
        int status = check_group_list(tracee, peek_reg(tracee, CURRENT, SYSARG_1),
                                      peek_reg(tracee, CURRENT, SYSARG_2));
        return status < 0 ? status : 1;
    }
    case PR_chroot: {
        if (!is_privileged(identity))
            return -EPERM;
        int status = answer_trapped_chroot(tracee);
        return status < 0 ? status : 1;
    }
    default:
        return 0;
    }
}

// The calls trapped by a platform's seccomp filter are answered like the cancelled ones.
int answer_seccomp_trap(Tracee *tracee, FakeIdentity *identity)
{
    Sysnum sysnum = get_sysnum(tracee, CURRENT);
    int privileged = answer_trapped_privileged_call(tracee, identity, sysnum);
    if (privileged != 0)
        return privileged;
    const IdentityRow *row = find_identity_row(sysnum);
    if (row == nullptr ||
        (row->op != IdOp::SET && row->op != IdOp::SET_RE && row->op != IdOp::SET_RES))
        return 0;
    const word_t args[3] = {peek_reg(tracee, CURRENT, SYSARG_1),
                            peek_reg(tracee, CURRENT, SYSARG_2),
                            peek_reg(tracee, CURRENT, SYSARG_3)};
    long result = change_identity(identity, *row, args);
    if (result < 0)
        return static_cast<int>(result);
    set_result(tracee, 0);
    return 1;
}

// A uid or gid of the option's text; a text that is not one gives the tracer's own.
int32_t parse_id(const char *text, const char *end, uint32_t fallback)
{
    if (text == end)
        return static_cast<int32_t>(fallback);
    char *stop;
    errno = 0;
    long long value = strtoll(text, &stop, 10);
    // -1 is no ID: the kernel reads it as "unchanged".
    if (errno != 0 || stop != end || value < 0 || value >= UINT32_MAX)
        return static_cast<int32_t>(fallback);
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

int initialize(Extension *extension, const char *text)
{
    if (text == nullptr)
        text = "";
    const char *colon = strchr(text, ':');
    const char *uid_end = colon != nullptr ? colon : text + strlen(text);
    int32_t uid = parse_id(text, uid_end, getuid());
    int32_t gid = colon != nullptr ? parse_id(colon + 1, colon + 1 + strlen(colon + 1), getgid())
                                   : static_cast<int32_t>(getgid());

    auto *identity = new_zeroed<FakeIdentity>(extension, "Config");
    if (identity == nullptr)
        return -1;
    identity->user = {uid, uid, uid, uid};
    identity->group = {gid, gid, gid, gid};
    set_default_owner(static_cast<uint32_t>(uid), static_cast<uint32_t>(gid));
    extension->config = identity;
    extension->filtered_sysnums = FILTERED_SYSNUMS.data();
    // Unlisted calls see it only in their translation, where it opens permissions until the
    // scratch context goes: the supervisor's answer releases it too.
    extension->leaves_unlisted_calls = true;
    return 0;
}

// Each process has its own identity from its creation on.
int inherit(Extension *extension, const Extension *parent)
{
    if (parent->config == nullptr)
        return 0;
    const auto *parent_identity = fetch_named<FakeIdentity>(parent->config, "Config");
    auto *identity = new_zeroed<FakeIdentity>(extension, "Config");
    if (identity == nullptr) {
        note(extension_tracee(extension), WARNING, INTERNAL,
             "can't copy the fake identity: the new process runs with the real one");
        return 0;
    }
    *identity = *parent_identity;
    identity->pending = {};
    extension->config = identity;
    return 0;
}

} // namespace

const SysnumFilterEntry *const fake_id0_sysnums = FILTERED_SYSNUMS.data();

const FakeIdentity *get_fake_identity(const Tracee *tracee)
{
    const Extension *extension = get_extension(tracee, fake_id0_callback);
    if (extension == nullptr || extension->config == nullptr)
        return nullptr;
    return fetch_named<FakeIdentity>(extension->config, "Config");
}

int fake_id0_callback(Extension *extension, ExtEvent event, word_t data1, word_t data2)
{
    switch (event) {
    case EXTENSION_INIT:
        return initialize(extension, reinterpret_cast<const char *>(data1));
    case INHERIT_ASK_PARENT:
        return 1;
    case INHERIT_SET_CHILD:
        return inherit(extension, reinterpret_cast<const Extension *>(data1));
    case EXTENSION_REMOVED:
        // A process that ends is a safe point: no call of it is half done.
        save_fake_state_if_due();
        return 0;
    case CANON_HOST_COMPONENT:
    case SYSENTER_END:
    case SYSEXIT_START:
    case SYSEXIT_END:
    case SECCOMP_SIGSYS:
        break;
    default:
        return 0;
    }
    if (extension->config == nullptr)
        return 0;
    auto *identity = fetch_named<FakeIdentity>(extension->config, "Config");
    Tracee *tracee = extension_tracee(extension);

    switch (event) {
    case CANON_HOST_COMPONENT:
        open_permissions(tracee, identity, reinterpret_cast<const char *>(data1), data2 != 0);
        return 0;
    case SECCOMP_SIGSYS:
        return answer_seccomp_trap(tracee, identity);
    default:
        break;
    }

    const Handling &handling = handling_of(get_sysnum(tracee, ORIGINAL));
    CallHandler handler = event == SYSENTER_END    ? handling.enter_end
                          : event == SYSEXIT_START ? handling.exit_start
                                                   : handling.exit_end;
    return handler == nullptr ? 0 : handler(tracee, identity);
}
