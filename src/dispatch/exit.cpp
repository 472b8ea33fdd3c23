#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "arch/sysnum_rows.h"
#include "common/talloc.h"
#include "dispatch/dispatch.h"
#include "dispatch/prctl_flags.h"
#include "dispatch/rules.h"
#include "execve/exit.h"
#include "execve/heap.h"
#include "path/path.h"
#include "ptrace/ptrace.h"
#include "ptrace/wait.h"
#include "syscall/chain.h"
#include "syscall/seccomp_rewrite.h"
#include "syscall/seccomp_traps.h"
#include "syscall/socket.h"
#include "syscall/stack_limit.h"
#include "syscall/syscall.h"
#include "tracee/extension.h"
#include "tracee/guest_filters.h"
#include "tracee/hooks.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

namespace
{

using Result = std::optional<long>;

long kernel_result(const Tracee *tracee)
{
    return static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
}

// The host path that path argument `index` was translated to at the entry. An empty path was
// not translated: the call worked on the descriptor argument `dir_fd` itself.
int get_translated_path(const Tracee *tracee, unsigned index, Reg dir_fd, char path[OVRIN_PATH_MAX])
{
    const char *kept = get_kept_host_path(tracee, index);
    if (kept != nullptr) {
        strcpy(path, kept);
        return 0;
    }
    if (dir_fd == NO_REG)
        return -ENOENT;
    return readlink_proc_pid_fd(tracee->pid, static_cast<int>(peek_reg(tracee, ORIGINAL, dir_fd)),
                                path);
}

// The kernel moved the tracee: the guest path of its new working directory is that of the
// host path it was given.
Result exit_chdir(Tracee *tracee)
{
    if (kernel_result(tracee) < 0)
        return {};

    char path[OVRIN_PATH_MAX];
    int status = get_translated_path(
        tracee, 0, get_sysnum(tracee, ORIGINAL) == PR_chdir ? NO_REG : SYSARG_1, path);
    // Through a descriptor's link the kernel went to the descriptor's directory, which its own
    // link of the working directory names.
    if (status == 0 && strncmp(path, "/proc/", 6) == 0)
        status = readlink_proc_pid_cwd(tracee->pid, path);
    if (status == 0)
        status = detranslate_path(tracee, path, nullptr);
    if (status >= 0) {
        chop_finality(path);
        status = set_guest_cwd(tracee, path);
    }
    // The kernel's answer stands; where the tracer lost track, the kernel tells it later.
    if (status < 0 && tracee->fs->cwd != nullptr)
        tracee->fs->cwd_identity.lost = true;
    return {};
}

Result exit_getcwd(Tracee *tracee)
{
    word_t size = peek_reg(tracee, ORIGINAL, SYSARG_2);
    int status = update_guest_cwd(tracee);
    if (status < 0)
        return status;
    // As the kernel says of a removed directory.
    if (tracee->fs->cwd == nullptr || tracee->fs->cwd_identity.lost)
        return -ENOENT;

    size_t length = strlen(tracee->fs->cwd);
    if (size < length + 1)
        return -ERANGE;
    // A bad buffer is the guest's mistake, answered as the kernel does, without a message.
    word_t buffer = peek_reg(tracee, ORIGINAL, SYSARG_1);
    for (word_t end : {buffer, buffer + length}) {
        peek_word(tracee, end & ~(word_t{sizeof(word_t)} - 1));
        if (errno != 0)
            return -EFAULT;
    }
    status = write_data(tracee, buffer, tracee->fs->cwd, length + 1);
    if (status < 0)
        return status;
    return static_cast<long>(length + 1);
}

Result exit_readlink(Tracee *tracee)
{
    bool at = get_sysnum(tracee, ORIGINAL) == PR_readlinkat;
    word_t buffer = peek_reg(tracee, ORIGINAL, at ? SYSARG_3 : SYSARG_2);
    // The kernel reads the size as an int; so must the tracer, which writes up to it.
    int requested = static_cast<int>(peek_reg(tracee, ORIGINAL, at ? SYSARG_4 : SYSARG_3));

    // Answered at the entry (the program's own exe link), whose result a kernel that ran
    // another call instead may have lost.
    if (get_sysnum(tracee, MODIFIED) == PR_void && tracee->exe != nullptr && requested > 0)
        return static_cast<long>(std::min(strlen(tracee->exe), static_cast<size_t>(requested)));

    long result = kernel_result(tracee);
    if (result < 0)
        return {};
    if (requested <= 0)
        return -EINVAL;
    word_t size = static_cast<word_t>(requested) < OVRIN_PATH_MAX ? static_cast<word_t>(requested)
                                                                  : OVRIN_PATH_MAX;

    // readlinkat(fd, "") reads the link that an O_PATH descriptor stands for.
    char link[OVRIN_PATH_MAX];
    int status = get_translated_path(tracee, 0, at ? SYSARG_1 : NO_REG, link);
    if (status < 0)
        return status;

    // One more byte than a path holds, so that an unterminated content reads as too long.
    char content[OVRIN_PATH_MAX + 1];
    word_t length = static_cast<word_t>(result) < size ? static_cast<word_t>(result) : size;
    // A full buffer may hold the start of a host path only: the detranslation needs it whole.
    ssize_t whole = -1;
    if (length == size && compare_paths("/proc", link) != PATH1_IS_PREFIX)
        whole = readlinkat(AT_FDCWD, link, content, OVRIN_PATH_MAX);
    if (whole >= 0) {
        content[whole] = '\0';
    } else {
        status = read_data(tracee, content, buffer, length);
        if (status < 0)
            return status;
        content[length] = '\0';
    }

    status = detranslate_path(tracee, content, link);
    if (status < 0)
        return status;
    if (status == 0)
        return {};

    // No more than the buffer holds, and no terminating byte, as the kernel; but what is left of
    // a longer host path is cleared, for it is no business of the guest's.
    word_t new_length = strlen(content);
    if (new_length > size)
        new_length = size;
    word_t written = new_length > length ? new_length : length;
    memset(content + new_length, 0, written - new_length);
    status = write_data(tracee, buffer, content, written);
    if (status < 0)
        return status;
    return static_cast<long>(new_length);
}

bool is_accept(Sysnum call)
{
    return call == PR_accept || call == PR_accept4;
}

// The socket address that the kernel returned for the buffer that the entry recorded, in
// guest terms.
Result exit_returned_address(Tracee *tracee)
{
    const CallRecord &call = tracee->call;
    if (kernel_result(tracee) < 0)
        return {};
    int status = 0;
    if (call.message_copy != 0)
        status = detranslate_message_copy(tracee);
    else if (call.address_room != 0)
        status = detranslate_returned_address(tracee);
    else if (call.address_buffer != 0)
        status = translate_socketcall_exit(tracee, call.address_buffer, call.address_length,
                                           call.address_capacity);
    if (status < 0 && is_accept(get_sysnum(tracee, ORIGINAL))) {
        // The kernel gives no descriptor when it can't hand on the address: the new one goes.
        if (register_chained_syscall(tracee, PR_close, static_cast<word_t>(kernel_result(tracee)),
                                     0, 0, 0, 0, 0) == 0) {
            force_chain_final_result(tracee, static_cast<word_t>(status));
            return {};
        }
    }
    if (status < 0)
        return status;
    return {};
}

Result exit_bind(Tracee *tracee)
{
    if (kernel_result(tracee) == 0)
        remember_bound_name(tracee);
    return {};
}

Result exit_recvmmsg(Tracee *tracee)
{
    int status = detranslate_message_addresses(tracee, kernel_result(tracee));
    if (status < 0)
        return status;
    return {};
}

Result exit_sendmmsg(Tracee *tracee)
{
    long sent = kernel_result(tracee);
    if (sent <= 0 || tracee->call.messages_copy == 0)
        return {};
    int status = translate_sendmmsg_exit(tracee, peek_reg(tracee, ORIGINAL, SYSARG_2),
                                         tracee->call.messages_copy, sent);
    if (status < 0)
        return status;
    return {};
}

Result exit_socketcall(Tracee *tracee)
{
    word_t call = peek_reg(tracee, ORIGINAL, SYSARG_1);
    word_t block = peek_reg(tracee, ORIGINAL, SYSARG_2);
    long result = kernel_result(tracee);

    switch (call) {
    case SOCKETCALL_BIND:
    case SOCKETCALL_CONNECT: {
        const word_t guest_args[2] = {peek_reg(tracee, MODIFIED, SYSARG_5),
                                      peek_reg(tracee, MODIFIED, SYSARG_6)};
        int status = write_data(tracee, block + sizeof(word_t), guest_args, sizeof(guest_args));
        if (status < 0 && result >= 0)
            return status;
        return exit_bind(tracee);
    }
    default:
        return exit_returned_address(tracee);
    }
}

Result exit_setrlimit(Tracee *tracee)
{
    if (kernel_result(tracee) < 0)
        return {};
    int status = translate_setrlimit_exit(tracee, get_sysnum(tracee, ORIGINAL) == PR_prlimit64);
    if (status < 0)
        return status;
    return {};
}

// A kernel without utime: the call is issued again as utimensat, as if a filter had refused it.
Result exit_utime(Tracee *tracee)
{
    if (kernel_result(tracee) == -ENOSYS)
        fix_and_restart_enosys_syscall(tracee);
    return {};
}

// The guest's clone3 structure gets its own flags back.
Result exit_clone3(Tracee *tracee)
{
    word_t address = tracee->call.clone3_flags_address;
    if (address == 0)
        return {};
    // A child may exist already: whatever happens here, the result stays the kernel's.
    word_t flags = tracee->call.clone_flags | CLONE_UNTRACED;
    write_data(tracee, address, &flags, sizeof(flags));
    return {};
}

struct ExitRow {
    Sysnum calls[4]; // up to the first PR_void
    ExitHandler handler;
    ExitStop stop;
    TraceCondition traced_when;
};

Result exit_execve(Tracee *tracee)
{
    translate_execve_exit(tracee);
    return {};
}

Result exit_brk(Tracee *tracee)
{
    translate_brk_exit(tracee);
    return {};
}

Result exit_ptrace(Tracee *tracee)
{
    return translate_ptrace_exit(tracee);
}

// A child whose continuation the kernel reports runs by the time its parent learns of it.
void resume_reported_child(Tracee *tracee)
{
    auto pid = static_cast<pid_t>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
    word_t status_address = peek_reg(tracee, ORIGINAL, SYSARG_2);
    int status = 0;
    if (pid <= 0 || status_address == 0 ||
        read_data(tracee, &status, status_address, sizeof(status)) < 0 || !WIFCONTINUED(status))
        return;
    Tracee *child = get_tracee(tracee, pid, false);
    if (child != nullptr)
        resume_continued_tracee(child);
}

// Only a wait that the tracer emulates has a result of the tracer's. A wait that the kernel
// answered is over: a later TRACEME of a child must not interrupt the parent for it.
Result exit_wait(Tracee *tracee)
{
    if (tracee->as_ptracer.waits_in != WAITS_IN_OVRIN) {
        tracee->as_ptracer.waits_in = WAITS_IN_NONE;
        resume_reported_child(tracee);
        return {};
    }
    return translate_wait_exit(tracee);
}

// A filter that the kernel took joins the task's chain; TSYNC's failure names a thread instead.
Result exit_seccomp(Tracee *tracee)
{
    long result = static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
    word_t flags = peek_reg(tracee, ORIGINAL, SYSARG_2);
    bool taken = result == 0 || (result > 0 && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0);
    if (taken)
        commit_guest_filter(tracee, (flags & SECCOMP_FILTER_FLAG_TSYNC) != 0);
    talloc_free(tracee->pending_guest_filter);
    tracee->pending_guest_filter = nullptr;
    return {};
}

constexpr ExitRow EXIT_ROWS[] = {
    // execveat reaches the kernel as an execve of the loader (see its entry).
    {{PR_execve, PR_execveat}, exit_execve},
    {{PR_brk}, exit_brk, EXIT_STOP_WHEN_ASKED},
    {{PR_prctl}, translate_prctl_exit, EXIT_STOP_WHEN_ASKED, PRCTL_OPTIONS_WITH_WORK},
    {{PR_seccomp},
     exit_seccomp,
     EXIT_STOP_WHEN_ASKED,
     traced_if_one_of(SYSARG_1, {SECCOMP_SET_MODE_FILTER})},
    {{PR_chdir, PR_fchdir}, exit_chdir},
    {{PR_getcwd}, exit_getcwd},
    {{PR_readlink, PR_readlinkat}, exit_readlink, EXIT_STOP_WHEN_ASKED},
    {{PR_bind}, exit_bind},
    {{PR_accept, PR_accept4, PR_getsockname, PR_getpeername}, exit_returned_address},
    {{PR_recvfrom, PR_recvmsg}, exit_returned_address},
    {{PR_sendmmsg}, exit_sendmmsg},
    {{PR_recvmmsg}, exit_recvmmsg},
    {{PR_socketcall}, exit_socketcall},
    // A prlimit64 that only asks leaves the limits alone.
    {{PR_prlimit64}, exit_setrlimit, EXIT_STOP_ALWAYS, {TRACED_IF_NOT_ZERO, SYSARG_3}},
    {{PR_setrlimit}, exit_setrlimit},
    {{PR_utime}, exit_utime},
    {{PR_ptrace}, exit_ptrace},
    {{PR_wait4, PR_waitpid}, exit_wait, EXIT_STOP_WHEN_ASKED, WAIT_WITH_WORK},
    {{PR_clone3}, exit_clone3},
};

static_assert(each_call_in_one_row(EXIT_ROWS));
constexpr RowIndex EXIT_INDEX = index_rows(EXIT_ROWS);

const ExitRow *find_exit_row(Sysnum sysnum)
{
    return find_row(EXIT_INDEX, EXIT_ROWS, sysnum);
}

void apply_exit_rule(Tracee *tracee)
{
    ExitHandler handler = find_exit_rule(get_sysnum(tracee, ORIGINAL));
    if (handler == nullptr)
        return;
    Result result = handler(tracee);
    if (result.has_value())
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(*result));
}

} // namespace

ExitHandler find_exit_rule(Sysnum sysnum)
{
    const ExitRow *row = find_exit_row(sysnum);
    return row != nullptr ? row->handler : nullptr;
}

ExitStop find_exit_stop(Sysnum sysnum)
{
    const ExitRow *row = find_exit_row(sysnum);
    return row != nullptr ? row->stop : EXIT_STOP_ALWAYS;
}

TraceCondition find_exit_condition(Sysnum sysnum)
{
    const ExitRow *row = find_exit_row(sysnum);
    return row != nullptr ? row->traced_when : TraceCondition{};
}

void translate_syscall_exit(Tracee *tracee)
{
    int status = broadcast_event(tracee, SYSEXIT_START, 0, 0);
    if (status > 0)
        return;
    if (status < 0)
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(status));
    else if (tracee->syscall_phase == IN_CANCELLED_SYSCALL)
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(tracee->cancelled_result));
    else
        apply_exit_rule(tracee);

    int answer = broadcast_event(tracee, SYSEXIT_END, 0, 0);
    if (answer < 0)
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(answer));
    finish_refused_call(tracee);
}
