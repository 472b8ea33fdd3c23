#include "syscall/seccomp_traps.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <initializer_list>
#include <linux/seccomp.h>
#include <sys/ptrace.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "common/fd.h"
#include "common/note.h"
#include "common/proc_status.h"
#include "path/path.h"
#include "syscall/syscall.h"
#include "tracee/extension.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"

// A refused call becomes another, allowed call with the same effect.
static void rewrite_as(Tracee *tracee, Sysnum sysnum, word_t arg1, word_t arg2, word_t arg3,
                       word_t arg4, word_t arg5)
{
    set_sysnum(tracee, sysnum);
    const Reg regs[5] = {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5};
    const word_t values[5] = {arg1, arg2, arg3, arg4, arg5};
    for (int i = 0; i < 5; i++)
        poke_reg(tracee, regs[i], values[i]);
}

constexpr word_t AT_FDCWD_WORD = static_cast<word_t>(AT_FDCWD);

// utime/utimes times (seconds, and microseconds for utimes) as utimensat's timespecs.
static int convert_times(Tracee *tracee, bool with_microseconds)
{
    word_t address = peek_reg(tracee, CURRENT, SYSARG_2);
    if (address == 0)
        return 0;
    word_t input[4] = {};
    int status = read_data(tracee, input, address, with_microseconds ? 32 : 16);
    if (status < 0)
        return status;
    word_t times[4];
    if (with_microseconds) {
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
    return set_sysarg_data(tracee, times, sizeof(times), SYSARG_2);
}

// The host answers statfs on the translated path; 64-bit callers get the native layout.
static word_t complete_statfs(Tracee *tracee)
{
    char path[OVRIN_PATH_MAX];
    char host_path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, path, SYSARG_1);
    if (status < 0)
        return static_cast<word_t>(status);
    status = translate_path(tracee, host_path, AT_FDCWD, path, true);
    if (status < 0)
        return static_cast<word_t>(status);
    // Through a descriptor: the filter that refused the guest's statfs refuses the tracer's.
    UniqueFd fd(open(host_path, O_PATH | O_CLOEXEC));
    if (!fd.valid())
        return static_cast<word_t>(-errno);
    struct statfs answer;
    if (fstatfs(fd.get(), &answer) < 0)
        return static_cast<word_t>(-errno);
    status = write_data(tracee, peek_reg(tracee, CURRENT, SYSARG_2), &answer, sizeof(answer));
    return static_cast<word_t>(status);
}

enum class Action { COMPLETE, REWRITE };

static Action emulate(Tracee *tracee, Sysnum sysnum, word_t *result)
{
    auto arg = [tracee](Reg reg) { return peek_reg(tracee, CURRENT, reg); };
    switch (sysnum) {
    case PR_accept:
        rewrite_as(tracee, PR_accept4, arg(SYSARG_1), arg(SYSARG_2), arg(SYSARG_3), 0,
                   arg(SYSARG_5));
        return Action::REWRITE;
    case PR_setgroups:
    case PR_setgroups32:
        *result = 0;
        return Action::COMPLETE;
    case PR_statfs:
        *result = complete_statfs(tracee);
        return Action::COMPLETE;
    case PR_chmod:
        rewrite_as(tracee, PR_fchmodat, AT_FDCWD_WORD, arg(SYSARG_1), arg(SYSARG_2), 0, 0);
        return Action::REWRITE;
    case PR_chown:
    case PR_chown32:
    case PR_lchown:
    case PR_lchown32: {
        word_t flags = sysnum == PR_lchown || sysnum == PR_lchown32 ? AT_SYMLINK_NOFOLLOW : 0;
        rewrite_as(tracee, PR_fchownat, AT_FDCWD_WORD, arg(SYSARG_1), arg(SYSARG_2), arg(SYSARG_3),
                   flags);
        return Action::REWRITE;
    }
    case PR_getpgrp:
        *result = static_cast<word_t>(getpgid(tracee->pid));
        return Action::COMPLETE;
    case PR_link:
        rewrite_as(tracee, PR_linkat, AT_FDCWD_WORD, arg(SYSARG_1), AT_FDCWD_WORD, arg(SYSARG_2),
                   0);
        return Action::REWRITE;
    case PR_open:
        rewrite_as(tracee, PR_openat, AT_FDCWD_WORD, arg(SYSARG_1), arg(SYSARG_2), arg(SYSARG_3),
                   0);
        return Action::REWRITE;
    case PR_recv:
        rewrite_as(tracee, PR_recvfrom, arg(SYSARG_1), arg(SYSARG_2), arg(SYSARG_3), arg(SYSARG_4),
                   0);
        poke_reg(tracee, SYSARG_6, 0);
        return Action::REWRITE;
    case PR_send:
        rewrite_as(tracee, PR_sendto, arg(SYSARG_1), arg(SYSARG_2), arg(SYSARG_3), arg(SYSARG_4),
                   0);
        poke_reg(tracee, SYSARG_6, 0);
        return Action::REWRITE;
    case PR_rmdir:
        rewrite_as(tracee, PR_unlinkat, AT_FDCWD_WORD, arg(SYSARG_1), AT_REMOVEDIR, 0, 0);
        return Action::REWRITE;
    case PR_symlink:
        rewrite_as(tracee, PR_symlinkat, arg(SYSARG_1), AT_FDCWD_WORD, arg(SYSARG_2), 0, 0);
        return Action::REWRITE;
    case PR_utime:
    case PR_utimes: {
        int status = convert_times(tracee, sysnum == PR_utimes);
        if (status < 0) {
            *result = static_cast<word_t>(status);
            return Action::COMPLETE;
        }
        rewrite_as(tracee, PR_utimensat, AT_FDCWD_WORD, arg(SYSARG_1), arg(SYSARG_2), 0, 0);
        return Action::REWRITE;
    }
    default:
        *result = static_cast<word_t>(-ENOSYS);
        return Action::COMPLETE;
    }
}

static void handle_seccomp_event_common(Tracee *tracee)
{
    Sysnum sysnum = get_sysnum(tracee, CURRENT);

    int answer = broadcast_event(tracee, SECCOMP_SIGSYS, 0, 0);
    if (answer < 0 || answer == 1) {
        if (tracee->verbose >= 4)
            note(tracee, INFO, INTERNAL,
                 answer < 0 ? "SIGSYS errored out when being handled by an extension"
                            : "SIGSYS fully handled by an extension");
        poke_reg(tracee, SYSARG_RESULT, answer < 0 ? static_cast<word_t>(answer) : 0);
        push_specific_regs(tracee, false);
        return;
    }

    word_t result = 0;
    if (emulate(tracee, sysnum, &result) == Action::COMPLETE) {
        poke_reg(tracee, SYSARG_RESULT, result);
    } else {
        tracee->restore_original_regs_after_seccomp_event = true;
        tracee->restart_how = PTRACE_SYSCALL;
        rewind_syscall_instruction(tracee);
    }
    push_specific_regs(tracee, false);
}

void fix_and_restart_enosys_syscall(Tracee *tracee)
{
    tracee->regs[CURRENT] = tracee->regs[ORIGINAL];
    tracee->regs_were_changed = true;
    save_current_regs(tracee, ORIGINAL_SECCOMP_REWRITE);
    // The replacement call allocates on the stack as at an entry, and its own exit must put
    // back the registers saved here, not those of this stop's entry.
    tracee->syscall_status = 0;
    tracee->restore_original_regs = false;
    handle_seccomp_event_common(tracee);
}

// The seccomp filters in force in a process ("Seccomp_filters", Linux 5.9 and later; before,
// only whether there is any: 1), or 0.
static int count_filters(pid_t pid)
{
    unsigned long long filters = 0;
    if (read_proc_status_number(pid, "Seccomp_filters", 10, &filters) == 0)
        return static_cast<int>(filters);
    unsigned long long mode = 0;
    return read_proc_status_number(pid, "Seccomp", 10, &mode) == 0 && mode == SECCOMP_MODE_FILTER
               ? 1
               : 0;
}

// The platform's filters: those in force in the tracer before it started the command.
static int platform_filters = -1;

void note_platform_filters()
{
    platform_filters = count_filters(getpid());
}

bool has_platform_filters()
{
    return platform_filters != 0;
}

// The tracer's own filter in a tracee, which never traps.
static int own_filters(const Tracee *tracee)
{
    return tracee->seccomp != SECCOMP_DISABLED ? 1 : 0;
}

// Whether a trap comes from the platform's filter, which the tracer answers for the guest, and
// not from one that the guest installed itself, whose SIGSYS is the guest's business (a sandbox
// inside a program handles it). Once the guest has a filter of its own, its handler gets every
// trap, as it would under that platform without the tracer.
static bool is_platform_trap(const Tracee *tracee)
{
    if (platform_filters <= 0)
        return false;
    return count_filters(tracee->pid) - platform_filters - own_filters(tracee) <= 0;
}

// The guest's SIGSYS finds its registers as the guest made the call, not as translated.
static void undo_entry_translation(Tracee *tracee)
{
    if (IS_IN_SYSENTER(tracee) || fetch_regs(tracee) < 0)
        return;
    for (Reg reg : {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6, STACK_POINTER})
        poke_reg(tracee, reg, peek_reg(tracee, ORIGINAL, reg));
    tracee->restore_original_regs = false;
    push_specific_regs(tracee, false);
}

int handle_seccomp_event(Tracee *tracee)
{
    if (!is_platform_trap(tracee)) {
        if (tracee->verbose >= 2)
            note(tracee, INFO, INTERNAL, "vpid %lu: SIGSYS of the guest's own filter",
                 static_cast<unsigned long>(tracee->vpid));
        undo_entry_translation(tracee);
        tracee->syscall_status = 0;
        return SIGSYS;
    }
    tracee->syscall_status = 0;
    tracee->restore_original_regs = false;
    if (fetch_regs(tracee) < 0) {
        if (tracee->verbose > 0)
            note(tracee, INFO, INTERNAL, "Couldn't fetch regs on seccomp SIGSYS");
        return SIGSYS;
    }
    save_current_regs(tracee, ORIGINAL_SECCOMP_REWRITE);
    print_current_regs(tracee, 3, "seccomp SIGSYS");
    handle_seccomp_event_common(tracee);
    return 0;
}
