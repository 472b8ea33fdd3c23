#include "syscall/seccomp_traps.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <linux/seccomp.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "common/note.h"
#include "common/proc_status.h"
#include "syscall/seccomp_rewrite.h"
#include "tracee/extension.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"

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
    if (emulate_refused_call(tracee, sysnum, &result) == TrapAction::COMPLETE) {
        poke_reg(tracee, SYSARG_RESULT, result);
    } else {
        tracee->restore_original_regs_after_seccomp_event = true;
        tracee->restart_how = RESTART_SYSCALL;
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
    tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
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
    if (is_at_syscall_entry(tracee) || fetch_regs(tracee) < 0)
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
                 static_cast<unsigned long>(tracee->serial));
        undo_entry_translation(tracee);
        tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
        return SIGSYS;
    }
    tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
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
