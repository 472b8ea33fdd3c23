#include "syscall/seccomp_rewrite.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "arch/sysnum_rows.h"
#include "common/fd.h"
#include "common/talloc.h"
#include "path/path.h"
#include "syscall/syscall.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"

namespace
{

// Where an argument of the replacement comes from: one of the refused call's, or a constant
// (the arguments a row leaves out are zero).
enum Arg : uint8_t { ZERO, A1, A2, A3, A4, A5, A6, FDCWD, NOFOLLOW, REMOVEDIR, CREAT_FLAGS };

constexpr word_t constant_of(Arg arg)
{
    switch (arg) {
    case FDCWD:
        return static_cast<word_t>(AT_FDCWD);
    case NOFOLLOW:
        return AT_SYMLINK_NOFOLLOW;
    case REMOVEDIR:
        return AT_REMOVEDIR;
    case CREAT_FLAGS:
        return O_CREAT | O_WRONLY | O_TRUNC;
    default:
        return 0;
    }
}

constexpr Reg ARG_REGS[6] = {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6};

struct Replacement {
    Sysnum sysnum;
    word_t args[6];
};

// Adjusts the replacement before it is issued; a negative answer is the refused call's error.
using Prepare = int (*)(Tracee *tracee, Replacement *replacement);
// The tracer's own answer to a refused call that has no replacement.
using Complete = word_t (*)(Tracee *tracee);
// Turns the replacement's result, at its exit, into the refused call's.
using Finish = void (*)(Tracee *tracee);

struct TrapRow {
    Sysnum calls[4];    // the refused calls, up to the first PR_void
    Sysnum replacement; // PR_void: `complete` answers
    Arg args[6];
    Prepare prepare;
    Complete complete;
    Finish finish;
};

constexpr TrapRow rewrite(std::array<Sysnum, 4> refused, Sysnum replacement,
                          std::array<Arg, 6> args, Prepare prepare = nullptr,
                          Finish finish = nullptr)
{
    return {{refused[0], refused[1], refused[2], refused[3]},
            replacement,
            {args[0], args[1], args[2], args[3], args[4], args[5]},
            prepare,
            nullptr,
            finish};
}

constexpr TrapRow complete(std::array<Sysnum, 4> refused, Complete answer)
{
    return {
        {refused[0], refused[1], refused[2], refused[3]}, PR_void, {}, nullptr, answer, nullptr};
}

word_t refused_arg(const Tracee *tracee, Reg reg)
{
    return peek_reg(tracee, ORIGINAL_SECCOMP_REWRITE, reg);
}

// Completions.

word_t answer_zero(Tracee *)
{
    return 0;
}

word_t answer_process_group(Tracee *tracee)
{
    return static_cast<word_t>(getpgid(tracee->pid));
}

// The host answers statfs on the translated path, in the native layout; through a descriptor,
// since the filter that refused the guest's statfs refuses the tracer's.
word_t answer_statfs(Tracee *tracee)
{
    char path[OVRIN_PATH_MAX];
    char host_path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, path, SYSARG_1);
    if (status < 0)
        return static_cast<word_t>(status);
    if (path[0] == '\0')
        return static_cast<word_t>(-ENOENT);
    status = translate_path(tracee, host_path, AT_FDCWD, path, true);
    if (status < 0)
        return static_cast<word_t>(status);
    UniqueFd fd(open(host_path, O_PATH | O_CLOEXEC));
    if (!fd.valid())
        return static_cast<word_t>(-errno);
    struct statfs answer;
    if (fstatfs(fd.get(), &answer) < 0)
        return static_cast<word_t>(-errno);
    status = write_data(tracee, peek_reg(tracee, CURRENT, SYSARG_2), &answer, sizeof(answer));
    return static_cast<word_t>(status);
}

// Preparations.

// The time pairs of utime (seconds), utimes and futimesat (seconds, microseconds) as utimensat's
// timespec structures, in a fresh copy.
int convert_times(Tracee *tracee, Replacement *replacement, Reg times_reg, bool microseconds)
{
    word_t address = peek_reg(tracee, CURRENT, times_reg);
    if (address == 0)
        return 0;
    word_t input[4] = {};
    int status = read_data(tracee, input, address, microseconds ? 32 : 16);
    if (status < 0)
        return status;
    word_t times[4];
    if (microseconds) {
        constexpr word_t PER_SECOND = 1000000;
        // As the kernel checks them; scaled, a bad count could look good.
        if (input[1] >= PER_SECOND || input[3] >= PER_SECOND)
            return -EINVAL;
        times[0] = input[0];
        times[1] = input[1] * 1000;
        times[2] = input[2];
        times[3] = input[3] * 1000;
    } else {
        times[0] = input[0];
        times[1] = 0;
        times[2] = input[1];
        times[3] = 0;
    }
    return write_to_new_room(tracee, times, sizeof(times), &replacement->args[2]);
}

int prepare_utime(Tracee *tracee, Replacement *replacement)
{
    return convert_times(tracee, replacement, SYSARG_2, false);
}

int prepare_utimes(Tracee *tracee, Replacement *replacement)
{
    return convert_times(tracee, replacement, SYSARG_2, true);
}

int prepare_futimesat(Tracee *tracee, Replacement *replacement)
{
    return convert_times(tracee, replacement, SYSARG_3, true);
}

// dup3 refuses one descriptor twice, which dup2 answers with the descriptor when it is open.
int prepare_dup2(Tracee *tracee, Replacement *replacement)
{
    word_t old_fd = peek_reg(tracee, CURRENT, SYSARG_1);
    if (static_cast<unsigned>(old_fd) == static_cast<unsigned>(peek_reg(tracee, CURRENT, SYSARG_2)))
        *replacement = {PR_fcntl, {old_fd, F_GETFD}};
    return 0;
}

void finish_dup2(Tracee *tracee)
{
    word_t old_fd = refused_arg(tracee, SYSARG_1);
    if (static_cast<unsigned>(old_fd) == static_cast<unsigned>(refused_arg(tracee, SYSARG_2)) &&
        static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) >= 0)
        poke_reg(tracee, SYSARG_RESULT, static_cast<unsigned>(old_fd));
}

// epoll_create1 has no size, which epoll_create checks and then ignores.
int prepare_epoll_create(Tracee *tracee, Replacement *)
{
    return static_cast<int>(peek_reg(tracee, CURRENT, SYSARG_1)) <= 0 ? -EINVAL : 0;
}

// poll's timeout in milliseconds as the struct timespec of ppoll; a negative one waits forever.
int prepare_poll(Tracee *tracee, Replacement *replacement)
{
    int timeout = static_cast<int>(peek_reg(tracee, CURRENT, SYSARG_3));
    if (timeout < 0) {
        replacement->args[2] = 0;
        return 0;
    }
    const word_t time[2] = {static_cast<word_t>(timeout / 1000),
                            static_cast<word_t>(timeout % 1000) * 1000000};
    return write_to_new_room(tracee, time, sizeof(time), &replacement->args[2]);
}

// getdents64's records in the layout of getdents: the same length for a name, the type moved
// from before the name to the record's last byte.
void finish_getdents(Tracee *tracee)
{
    long size = static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
    if (size <= 0)
        return;
    word_t address = refused_arg(tracee, SYSARG_2);
    auto *records = static_cast<unsigned char *>(talloc_size(tracee->ctx, size));
    if (records == nullptr || read_data(tracee, records, address, size) < 0) {
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(-EFAULT));
        return;
    }
    constexpr size_t RECLEN = 16; // both layouts: inode, offset, then the record's length
    constexpr size_t TYPE64 = 18, NAME64 = 19, NAME = 18;
    for (long at = 0; at + static_cast<long>(NAME64) < size;) {
        unsigned char *record = records + at;
        uint16_t length;
        memcpy(&length, record + RECLEN, sizeof(length));
        if (length <= NAME64 || at + length > size)
            break;
        unsigned char type = record[TYPE64];
        memmove(record + NAME, record + NAME64, length - NAME64);
        record[length - 1] = type;
        at += length;
    }
    if (write_data(tracee, address, records, size) < 0)
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(-EFAULT));
}

// The rows. Calls with no native number on a processor never reach it.
constexpr TrapRow TRAP_ROWS[] = {
    rewrite({PR_accept}, PR_accept4, {A1, A2, A3, ZERO}),
    complete({PR_setgroups, PR_setgroups32}, answer_zero),
    complete({PR_statfs}, answer_statfs),
    complete({PR_getpgrp}, answer_process_group),
    rewrite({PR_chmod}, PR_fchmodat, {FDCWD, A1, A2, ZERO}),
    rewrite({PR_chown, PR_chown32}, PR_fchownat, {FDCWD, A1, A2, A3, ZERO}),
    rewrite({PR_lchown, PR_lchown32}, PR_fchownat, {FDCWD, A1, A2, A3, NOFOLLOW}),
    rewrite({PR_link}, PR_linkat, {FDCWD, A1, FDCWD, A2, ZERO}),
    rewrite({PR_open}, PR_openat, {FDCWD, A1, A2, A3}),
    rewrite({PR_creat}, PR_openat, {FDCWD, A1, CREAT_FLAGS, A2}),
    rewrite({PR_recv}, PR_recvfrom, {A1, A2, A3, A4, ZERO, ZERO}),
    rewrite({PR_send}, PR_sendto, {A1, A2, A3, A4, ZERO, ZERO}),
    rewrite({PR_rmdir}, PR_unlinkat, {FDCWD, A1, REMOVEDIR}),
    rewrite({PR_unlink}, PR_unlinkat, {FDCWD, A1, ZERO}),
    rewrite({PR_mkdir}, PR_mkdirat, {FDCWD, A1, A2}),
    rewrite({PR_mknod}, PR_mknodat, {FDCWD, A1, A2, A3}),
    rewrite({PR_rename}, PR_renameat, {FDCWD, A1, FDCWD, A2}),
    rewrite({PR_symlink}, PR_symlinkat, {A1, FDCWD, A2}),
    rewrite({PR_readlink}, PR_readlinkat, {FDCWD, A1, A2, A3}),
    rewrite({PR_access}, PR_faccessat, {FDCWD, A1, A2}),
    rewrite({PR_stat}, PR_newfstatat, {FDCWD, A1, A2, ZERO}),
    rewrite({PR_lstat}, PR_newfstatat, {FDCWD, A1, A2, NOFOLLOW}),
    rewrite({PR_utime}, PR_utimensat, {FDCWD, A1, A2, ZERO}, prepare_utime),
    rewrite({PR_utimes}, PR_utimensat, {FDCWD, A1, A2, ZERO}, prepare_utimes),
    rewrite({PR_futimesat}, PR_utimensat, {A1, A2, A3, ZERO}, prepare_futimesat),
    rewrite({PR_getdents}, PR_getdents64, {A1, A2, A3}, nullptr, finish_getdents),
    rewrite({PR_dup2}, PR_dup3, {A1, A2, ZERO}, prepare_dup2, finish_dup2),
    rewrite({PR_pipe}, PR_pipe2, {A1, ZERO}),
    rewrite({PR_epoll_create}, PR_epoll_create1, {ZERO}, prepare_epoll_create),
    rewrite({PR_epoll_wait}, PR_epoll_pwait, {A1, A2, A3, A4, ZERO, ZERO}),
    rewrite({PR_inotify_init}, PR_inotify_init1, {ZERO}),
    rewrite({PR_eventfd}, PR_eventfd2, {A1, ZERO}),
    rewrite({PR_signalfd}, PR_signalfd4, {A1, A2, A3, ZERO}),
    rewrite({PR_poll}, PR_ppoll, {A1, A2, A3, ZERO, ZERO}, prepare_poll),
    // Both sleep until a handler has run, and then fail with EINTR.
    rewrite({PR_pause}, PR_ppoll, {ZERO, ZERO, ZERO, ZERO, ZERO}),
};

static_assert(each_call_in_one_row(TRAP_ROWS));
constexpr RowIndex TRAP_INDEX = index_rows(TRAP_ROWS);

const TrapRow *find_trap_row(Sysnum sysnum)
{
    return find_row(TRAP_INDEX, TRAP_ROWS, sysnum);
}

} // namespace

TrapAction emulate_refused_call(Tracee *tracee, Sysnum refused, word_t *result)
{
    const TrapRow *row = find_trap_row(refused);
    if (row == nullptr) {
        *result = static_cast<word_t>(-ENOSYS);
        return TrapAction::COMPLETE;
    }
    if (row->replacement == PR_void) {
        *result = row->complete(tracee);
        return TrapAction::COMPLETE;
    }
    Replacement replacement = {row->replacement, {}};
    for (size_t i = 0; i < 6; i++) {
        Arg arg = row->args[i];
        replacement.args[i] = arg >= A1 && arg <= A6 ? peek_reg(tracee, CURRENT, ARG_REGS[arg - A1])
                                                     : constant_of(arg);
    }
    if (row->prepare != nullptr) {
        int status = row->prepare(tracee, &replacement);
        if (status < 0) {
            *result = static_cast<word_t>(status);
            return TrapAction::COMPLETE;
        }
    }
    set_sysnum(tracee, replacement.sysnum);
    for (size_t i = 0; i < 6; i++)
        poke_reg(tracee, ARG_REGS[i], replacement.args[i]);
    return TrapAction::REWRITE;
}

void finish_refused_call(Tracee *tracee)
{
    if (!tracee->restore_original_regs_after_seccomp_event)
        return;
    const TrapRow *row = find_trap_row(get_sysnum(tracee, ORIGINAL_SECCOMP_REWRITE));
    if (row != nullptr && row->finish != nullptr)
        row->finish(tracee);
}
