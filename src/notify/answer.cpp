#include "notify/answer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/fd.h"
#include "dispatch/dispatch.h"
#include "dispatch/rules.h"
#include "execve/exit.h"
#include "execve/text_busy.h"
#include "path/binding.h"
#include "path/path.h"
#include "syscall/syscall.h"
#include "tracee/extension.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

namespace
{

enum OutputKind : uint8_t {
    NO_OUTPUT = 0,
    // A structure of `size` bytes, written when the call succeeds.
    FIXED_OUTPUT,
    // A link's content, as long as the buffer of `size_arg` bytes takes.
    LINK_OUTPUT,
    // As many bytes as the call returns, in a buffer of `size_arg` bytes (with 0 the call only
    // says how many it would write).
    SIZED_OUTPUT,
    // A descriptor, opened by the tracer and installed in the guest.
    OPENED_FD,
};

// What makes an open create or truncate; O_TMPFILE's own bit (the rest of it is O_DIRECTORY).
constexpr word_t OPEN_EFFECTS = O_CREAT | O_TRUNC | 020000000;

struct AnsweredRow {
    Sysnum calls[3]; // up to the first PR_void
    Reg output = NO_REG;
    OutputKind kind = NO_OUTPUT;
    size_t size = 0;
    Reg size_arg = NO_REG;
    // A string argument besides the path (an attribute's name), given as the tracer's copy.
    Reg name = NO_REG;
};

// Calls that only look: a notification interrupted before its answer is made again, and no call
// runs twice with an effect. Their paths, descriptors and flags are those of their entry rules.
constexpr AnsweredRow ANSWERED_ROWS[] = {
    // AArch64's call of that number is named fstatat64, with the same structure.
    {{PR_newfstatat, PR_fstatat64}, SYSARG_3, FIXED_OUTPUT, sizeof(struct stat)},
    {{PR_statx}, SYSARG_5, FIXED_OUTPUT, sizeof(struct statx)},
    {{PR_faccessat, PR_faccessat2, PR_access}},
    {{PR_readlinkat}, SYSARG_3, LINK_OUTPUT, 0, SYSARG_4},
    {{PR_readlink}, SYSARG_2, LINK_OUTPUT, 0, SYSARG_3},
    {{PR_getxattr, PR_lgetxattr}, SYSARG_3, SIZED_OUTPUT, 0, SYSARG_4, SYSARG_2},
    {{PR_listxattr, PR_llistxattr}, SYSARG_2, SIZED_OUTPUT, 0, SYSARG_3},
    {{PR_openat, PR_open}, NO_REG, OPENED_FD},
};

// The longest attribute name, and the most that one attribute or a list of them holds: the
// kernel takes no more from a larger buffer.
constexpr size_t XATTR_NAME_LIMIT = 255;
static_assert(MAX_ANSWER_OUTPUT == 65536);

const AnsweredRow *find_answered_row(Sysnum sysnum)
{
    for (const AnsweredRow &row : ANSWERED_ROWS)
        for (Sysnum call : row.calls)
            if (call == sysnum && call != PR_void)
                return &row;
    return nullptr;
}

// The arguments of the notification stand in the tracee's register copies while it is answered,
// so that the path and flags are read by the same code as at an entry stop.
struct SavedRegs {
    RegBlock current;
    RegBlock original;
};

void load_notified_regs(Tracee *tracee, const seccomp_data &data, SavedRegs *saved)
{
    saved->current = tracee->regs[CURRENT];
    saved->original = tracee->regs[ORIGINAL];
    RegBlock &block = tracee->regs[CURRENT];
    *reg_slot(block, SYSARG_NUM) = static_cast<word_t>(data.nr);
    for (int i = 0; i < 6; i++)
        *reg_slot(block, static_cast<Reg>(SYSARG_1 + i)) = data.args[i];
    *reg_slot(block, INSTR_POINTER) = data.instruction_pointer;
    tracee->regs[ORIGINAL] = block;
}

void restore_regs(Tracee *tracee, const SavedRegs &saved)
{
    tracee->regs[CURRENT] = saved.current;
    tracee->regs[ORIGINAL] = saved.original;
}

// What the kernel makes of a string it can't read, found by giving it one it can't read either.
const char *unreadable_string_like(int status)
{
    static char too_long[OVRIN_PATH_MAX + 1];
    if (status != -ENAMETOOLONG)
        return reinterpret_cast<const char *>(1); // never mapped
    if (too_long[0] == '\0')
        memset(too_long, 'a', OVRIN_PATH_MAX);
    return too_long;
}

// The tracer's copy of a string argument, or one the kernel refuses as it would the guest's.
const char *read_name_arg(const Tracee *tracee, word_t address, char name[XATTR_NAME_LIMIT + 2])
{
    int size = read_string(tracee, name, address, XATTR_NAME_LIMIT + 2);
    if (size < 0)
        return unreadable_string_like(size);
    if (size > static_cast<int>(XATTR_NAME_LIMIT + 1))
        return unreadable_string_like(-ENAMETOOLONG);
    return name;
}

// The guest's descriptor (or working directory) itself, for a call on an empty or null path.
int open_guest_descriptor(pid_t pid, int dir_fd)
{
    char link[64];
    if (dir_fd == AT_FDCWD)
        snprintf(link, sizeof(link), "/proc/%d/cwd", pid);
    else
        snprintf(link, sizeof(link), "/proc/%d/fd/%d", pid, dir_fd);
    int fd = open(link, O_PATH | O_CLOEXEC);
    // No such descriptor: one the kernel refuses as the guest's.
    return fd >= 0 ? fd : -1;
}

// The guest's link content in guest terms, as the exit of a traced readlink gives it.
void finish_link_output(Tracee *tracee, const AnsweredRow &row, const char *referrer,
                        Answer *answer)
{
    int requested = static_cast<int>(peek_reg(tracee, CURRENT, row.size_arg));
    char *content = reinterpret_cast<char *>(answer->output);
    content[answer->result] = '\0';
    int status = detranslate_path(tracee, content, referrer);
    if (status < 0) {
        answer->result = status;
        return;
    }
    size_t length = std::min(strlen(content), static_cast<size_t>(requested));
    answer->result = static_cast<long>(length);
    answer->output_size = length;
}

// A regular file or a directory is opened at once: the type looked at on an O_PATH descriptor,
// which never blocks, then opened again through it with the guest's flags. Any other type (a
// FIFO waiting for its writer, a device, a terminal) is the kernel's to open, for the caller.
void answer_open(Tracee *tracee, const char *host_path, word_t flags, Answer *answer)
{
    int status = refuse_writing_running_program(get_sysnum(tracee, ORIGINAL), flags, host_path);
    if (status < 0) {
        answer->result = status;
        return;
    }
    auto guest_flags = static_cast<int>(flags);
    UniqueFd probe(
        open(host_path, O_PATH | O_CLOEXEC | (guest_flags & (O_NOFOLLOW | O_DIRECTORY))));
    struct stat status_of;
    if (!probe.valid() || fstat(probe.get(), &status_of) < 0) {
        answer->result = -errno;
        return;
    }
    answer->install_flags = (guest_flags & O_CLOEXEC) != 0 ? O_CLOEXEC : 0;
    // The kernel installs no O_PATH descriptor in another process.
    if ((guest_flags & O_PATH) != 0) {
        answer->send_back = true;
        return;
    }
    // Only O_NOFOLLOW leaves a link there.
    if (S_ISLNK(status_of.st_mode)) {
        answer->result = -ELOOP;
        return;
    }
    if (!S_ISREG(status_of.st_mode) && !S_ISDIR(status_of.st_mode)) {
        answer->send_back = true;
        return;
    }
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", probe.get());
    int opened = open(link, (guest_flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (opened < 0)
        answer->result = -errno;
    else
        answer->install_fd = opened;
}

// The kernel reaches the host path from the guest's own string (`alike`, or a name relative to a
// descriptor that it resolves alike), which nobody else may change before the kernel reads it:
// the kernel makes the call as the tracer would. Not a link's content (detranslated), nor an
// open that may block (a signal would then end a wait that the tracer can't tell from the
// caller's next one; a directory's or an O_PATH open never waits), nor under an extension (what
// it opened for the translation is closed before the kernel's turn).
bool no_extension(const Tracee *tracee)
{
    return tracee->extensions == nullptr || tracee->extensions->first == nullptr;
}

bool never_waits(const AnsweredRow &row, word_t flags)
{
    return row.kind != OPENED_FD || (flags & (O_DIRECTORY | O_PATH)) != 0;
}

bool may_continue(const Tracee *tracee, const AnsweredRow &row, word_t flags)
{
    return no_extension(tracee) && row.kind != LINK_OUTPUT && never_waits(row, flags) &&
           !shares_address_space(tracee);
}

bool reaches_kernel_as_written(const Tracee *tracee, const AnsweredRow &row, int dir_fd,
                               const char *path, const char *host_path, bool alike, word_t flags)
{
    return may_continue(tracee, row, flags) &&
           (alike || kernel_reaches_alike(tracee, dir_fd, path, host_path));
}

// The kernel makes the call from the guest's own arguments; an open refused as the translation
// would refuse it is answered so.
void continue_as_written(const Tracee *tracee, const AnsweredRow &row, word_t flags,
                         const char *host_path, Answer *answer)
{
    if (row.kind == OPENED_FD)
        answer->result =
            refuse_writing_running_program(get_sysnum(tracee, ORIGINAL), flags, host_path);
    answer->continue_call = answer->result == 0;
}

// A name under a guest's directory descriptor that the call does not follow: the kernel finds in
// that directory what the translation would, when the directory has the same path on both sides
// and nothing is bound at or below the name. Looked at before a translation, which would also
// check that the descriptor is a directory: the kernel tells that itself.
bool kernel_finds_name_under(Tracee *tracee, int dir_fd, const char *name, FinalName final,
                             char kernel_path[OVRIN_PATH_MAX])
{
    if (dir_fd < 0 || final == FOLLOW_LINK || strchr(name, '/') != nullptr ||
        strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    char base[OVRIN_PATH_MAX];
    if (readlink_proc_pid_fd(tracee->pid, dir_fd, base) < 0 || base[0] != '/')
        return false;
    Comparison under_proc = compare_paths("/proc", base);
    if (under_proc == PATHS_ARE_EQUAL || under_proc == PATH1_IS_PREFIX)
        return false;
    constexpr char DELETED[] = " (deleted)";
    size_t length = strlen(base);
    if (length >= sizeof(DELETED) - 1 &&
        strcmp(base + length - (sizeof(DELETED) - 1), DELETED) == 0)
        return false;
    char guest_dir[OVRIN_PATH_MAX];
    char guest_path[OVRIN_PATH_MAX];
    strcpy(guest_dir, base);
    if (detranslate_path(tracee, guest_dir, nullptr) < 0 ||
        join_paths(2, guest_path, guest_dir, name) < 0 ||
        join_paths(2, kernel_path, base, name) < 0 || has_binding_below(tracee, guest_path) ||
        substitute_binding(tracee, GUEST, guest_path) < 0)
        return false;
    return strcmp(guest_path, kernel_path) == 0;
}

} // namespace

bool kernel_at_least(int major, int minor)
{
    utsname name;
    int got_major = 0;
    int got_minor = 0;
    if (uname(&name) < 0 || sscanf(name.release, "%d.%d", &got_major, &got_minor) != 2)
        return false;
    return got_major > major || (got_major == major && got_minor >= minor);
}

bool kernel_sends_added_fds()
{
    static int answer = -1;
    if (answer < 0)
        answer = kernel_at_least(5, 14);
    return answer == 1;
}

NotifyCondition notify_condition(Sysnum sysnum)
{
    const AnsweredRow *row = find_answered_row(sysnum);
    if (row != nullptr && row->kind == OPENED_FD)
        return {find_entry_rule(sysnum)->args[0].flags, OPEN_EFFECTS};
    return {NO_REG, 0};
}

bool is_answered_call(Sysnum sysnum)
{
    const AnsweredRow *row = find_answered_row(sysnum);
    return row != nullptr && (row->kind != OPENED_FD || kernel_sends_added_fds());
}

bool may_wait_in_kernel(Sysnum sysnum)
{
    const AnsweredRow *row = find_answered_row(sysnum);
    return row == nullptr || row->kind == OPENED_FD;
}

void answer_call(Tracee *tracee, const seccomp_data &data, Answer *answer)
{
    answer->send_back = false;
    answer->continue_call = false;
    answer->result = 0;
    answer->output_address = 0;
    answer->output_size = 0;
    answer->install_fd = -1;
    answer->install_flags = 0;

    SavedRegs saved;
    load_notified_regs(tracee, data, &saved);
    Sysnum sysnum = get_sysnum(tracee, CURRENT);
    const AnsweredRow *row = find_answered_row(sysnum);
    const EntryRule *rule = find_entry_rule(sysnum);
    if (row == nullptr || rule == nullptr) {
        answer->send_back = true;
        restore_regs(tracee, saved);
        return;
    }
    const PathArgRule &arg = rule->args[0];
    word_t args[6];
    for (int i = 0; i < 6; i++)
        args[i] = data.args[i];
    auto set_arg = [&args](Reg reg, word_t value) {
        if (reg != NO_REG)
            args[reg - SYSARG_1] = value;
    };

    // The kernel refuses a buffer size below 1 before it reads the path.
    if (row->kind == LINK_OUTPUT &&
        static_cast<int>(peek_reg(tracee, CURRENT, row->size_arg)) <= 0) {
        answer->result = -EINVAL;
        restore_regs(tracee, saved);
        return;
    }

    forget_descriptor_links();
    int dir_fd =
        arg.dir_fd == NO_REG ? AT_FDCWD : static_cast<int>(peek_reg(tracee, CURRENT, arg.dir_fd));
    char path[OVRIN_PATH_MAX];
    char host_path[OVRIN_PATH_MAX];
    char referrer[OVRIN_PATH_MAX];
    referrer[0] = '\0';
    int referrer_status = 0;
    UniqueFd guest_fd;
    bool null_path = peek_reg(tracee, CURRENT, arg.path) == 0;
    int status = get_sysarg_path(tracee, path, arg.path);
    if (status < 0) {
        set_arg(arg.path, reinterpret_cast<word_t>(unreadable_string_like(status)));
        set_arg(arg.dir_fd, static_cast<word_t>(AT_FDCWD));
    } else if (path[0] == '\0') {
        // The descriptor itself (AT_EMPTY_PATH, or a link's O_PATH descriptor), or an error of
        // the kernel's whose order it alone knows: made by the kernel itself while nobody can
        // change the string, but a link's content, which is detranslated.
        if (row->kind != LINK_OUTPUT && !shares_address_space(tracee)) {
            answer->continue_call = true;
            restore_regs(tracee, saved);
            return;
        }
        if (arg.dir_fd != NO_REG && (dir_fd >= 0 || dir_fd == AT_FDCWD))
            guest_fd = UniqueFd(open_guest_descriptor(tracee->pid, dir_fd));
        // A number that the tracer's own table may hold is never passed on: -1 is refused as
        // any descriptor that the guest lacks.
        int local_fd = guest_fd.valid() ? guest_fd.get() : dir_fd == AT_FDCWD ? -1 : dir_fd;
        if (local_fd >= 0 && !guest_fd.valid())
            local_fd = -1;
        set_arg(arg.dir_fd, static_cast<word_t>(local_fd));
        set_arg(arg.path, null_path ? 0 : reinterpret_cast<word_t>(""));
        if (row->kind == LINK_OUTPUT && dir_fd >= 0)
            referrer_status = readlink_proc_pid_fd(tracee->pid, dir_fd, referrer);
    } else {
        word_t flags = arg.flags == NO_REG ? 0 : peek_reg(tracee, CURRENT, arg.flags);
        // The loader's opens name host paths already, from its script.
        if (row->kind == OPENED_FD && is_loader_open(tracee)) {
            answer->continue_call = !shares_address_space(tracee);
            if (!answer->continue_call)
                answer_open(tracee, path, flags, answer);
            restore_regs(tracee, saved);
            return;
        }
        if (may_continue(tracee, *row, flags) &&
            kernel_finds_name_under(tracee, dir_fd, path, final_name(arg, flags), host_path)) {
            continue_as_written(tracee, *row, flags, host_path, answer);
            restore_regs(tracee, saved);
            return;
        }
        bool plain_own_link = row->kind == LINK_OUTPUT && is_plain_own_exe_link(tracee, path);
        bool alike = false;
        status = plain_own_link ? 0
                                : translate_path(tracee, host_path, dir_fd, path,
                                                 final_name(arg, flags), &alike);
        if (status < 0) {
            answer->result = status;
            restore_regs(tracee, saved);
            return;
        }
        // The program's own link: the kernel would name the loader.
        char own_link[32];
        snprintf(own_link, sizeof(own_link), "/proc/%d/exe", tracee->pid);
        if (row->kind == LINK_OUTPUT && tracee->exe != nullptr &&
            (plain_own_link || strcmp(host_path, own_link) == 0)) {
            int requested = static_cast<int>(peek_reg(tracee, CURRENT, row->size_arg));
            size_t length = std::min(strlen(tracee->exe), static_cast<size_t>(requested));
            memcpy(answer->output, tracee->exe, length);
            answer->output_address = peek_reg(tracee, CURRENT, row->output);
            answer->output_size = length;
            answer->result = static_cast<long>(length);
            restore_regs(tracee, saved);
            return;
        }
        // Under /proc a name means another thing to the tracer than to the caller ("self", the
        // tracer's own entries, the rights of one process over another): the kernel resolves it
        // for the caller.
        if (compare_paths("/proc", host_path) == PATH1_IS_PREFIX) {
            answer->send_back = true;
            restore_regs(tracee, saved);
            return;
        }
        if (reaches_kernel_as_written(tracee, *row, dir_fd, path, host_path, alike, flags)) {
            continue_as_written(tracee, *row, flags, host_path, answer);
            restore_regs(tracee, saved);
            return;
        }
        if (row->kind == OPENED_FD) {
            answer_open(tracee, host_path, flags, answer);
            restore_regs(tracee, saved);
            return;
        }
        set_arg(arg.path, reinterpret_cast<word_t>(host_path));
        set_arg(arg.dir_fd, static_cast<word_t>(AT_FDCWD));
        strcpy(referrer, host_path);
    }

    answer->output_address = row->output == NO_REG ? 0 : peek_reg(tracee, CURRENT, row->output);
    set_arg(row->output, reinterpret_cast<word_t>(answer->output));
    // The whole content, for a host path must be detranslated whole.
    if (row->kind == LINK_OUTPUT)
        set_arg(row->size_arg, OVRIN_PATH_MAX - 1);
    word_t capacity = row->size_arg == NO_REG ? 0 : peek_reg(tracee, CURRENT, row->size_arg);
    if (row->kind == SIZED_OUTPUT)
        set_arg(row->size_arg, std::min<word_t>(capacity, MAX_ANSWER_OUTPUT));
    char name[XATTR_NAME_LIMIT + 2];
    if (row->name != NO_REG)
        set_arg(row->name, reinterpret_cast<word_t>(
                               read_name_arg(tracee, peek_reg(tracee, CURRENT, row->name), name)));

    long result =
        syscall(static_cast<long>(data.nr), args[0], args[1], args[2], args[3], args[4], args[5]);
    answer->result = result < 0 ? -errno : result;
    // An open of an empty or unreadable path fails; were it ever to succeed, it is the kernel's.
    if (row->kind == OPENED_FD && result >= 0) {
        close(static_cast<int>(result));
        answer->send_back = true;
    }
    if (answer->result >= 0) {
        if (row->kind == FIXED_OUTPUT)
            answer->output_size = row->size;
        else if (row->kind == SIZED_OUTPUT)
            answer->output_size = capacity == 0 ? 0 : static_cast<size_t>(answer->result);
        else if (row->kind == LINK_OUTPUT && referrer_status < 0)
            answer->result = referrer_status;
        else if (row->kind == LINK_OUTPUT)
            finish_link_output(tracee, *row, referrer[0] != '\0' ? referrer : nullptr, answer);
    }
    restore_regs(tracee, saved);
}

int write_answer_output(const Tracee *tracee, const Answer &answer)
{
    if (answer.output_size == 0)
        return 0;
    iovec local = {const_cast<unsigned char *>(answer.output), answer.output_size};
    iovec remote = {reinterpret_cast<void *>(answer.output_address), answer.output_size};
    ssize_t written = process_vm_writev(tracee->pid, &local, 1, &remote, 1, 0);
    return written == static_cast<ssize_t>(answer.output_size) ? 0 : -EFAULT;
}
