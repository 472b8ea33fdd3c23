#include "dispatch/dispatch.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sys/ptrace.h>

#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "dispatch/rules.h"
#include "execve/exit.h"
#include "syscall/chain.h"
#include "tracee/extension.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"

// A new call starts with an empty record.
static void forget_call(Tracee *tracee)
{
    for (char *&path : tracee->call.host_paths)
        talloc_free(path);
    talloc_free(tracee->call.message_addresses);
    talloc_free(tracee->call.bound_guest_name);
    talloc_free(tracee->call.bound_host_name);
    talloc_free(tracee->call.substitute_file);
    tracee->call = CallRecord{};
}

// A call that nobody would translate: one the rules refuse, one the list doesn't know, and one
// made through another ABI (whose numbers and arguments mean other calls). Under the tracer's
// own seccomp filter the filter has refused those already.
static bool is_refused_at_entry(const Tracee *tracee)
{
    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    if (is_refused_native_sysnum(sysnums, peek_reg(tracee, ORIGINAL, SYSARG_NUM)))
        return true;
    return tracee->seccomp != SECCOMP_ENABLED && !syscall_uses_native_abi(tracee);
}

// Returns the entry status to keep for the renumbering workaround: that of a call with no exit
// stop to come, 0 otherwise. *done is set when the stop needs no more work (0 is returned then).
static int translate_entry(Tracee *tracee, bool *done)
{
    tracee->restore_original_regs = false;
    print_current_regs(tracee, 3, "sysenter start");

    if (tracee->pokedata_workaround_relaunched_syscall) {
        tracee->pokedata_workaround_relaunched_syscall = false;
        tracee->syscall_phase = IN_TRANSLATED_SYSCALL;
        tracee->restart_how = RESTART_SYSCALL;
        *done = true;
        return 0;
    }

    int status;
    if (tracee->chain.syscalls != nullptr) {
        status = tracee->chain.sysnum_workaround_state == SYSNUM_WORKAROUND_REPLACEMENT_CALL
                     ? 0
                     : broadcast_event(tracee, CHAINED_SYSENTER, 0, 0);
        tracee->restart_how = RESTART_SYSCALL;
    } else {
        forget_call(tracee);
        save_current_regs(tracee, ORIGINAL);
        begin_tracee_data(tracee);
        status = is_refused_at_entry(tracee) ? -ENOSYS
                 : is_loader_open(tracee)    ? 0
                                             : translate_syscall_enter(tracee);
        if (map_scratch_area_first(tracee))
            status = 0;
        save_current_regs(tracee, MODIFIED);
    }

    if (status < 0) {
        set_sysnum(tracee, PR_void);
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(status));
    }
    set_phase_after_entry(tracee, status);

    // The store stub used up the kernel's pending call: issue it again, already translated.
    if (tracee->pokedata_workaround_used) {
        tracee->pokedata_workaround_used = false;
        tracee->pokedata_workaround_relaunched_syscall = true;
        tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
        tracee->restart_how = RESTART_SYSCALL;
        rewind_syscall_instruction(tracee);
        push_specific_regs(tracee, false);
        *done = true;
        return 0;
    }

    // Data below the stack pointer must outlive a signal frame (which skips only the red zone)
    // and a restart of the call: the exit stop puts the stack pointer back.
    if (tracee->restart_how == RESTART_CONT && tracee->scratch.stack_low != 0)
        tracee->restart_how = RESTART_SYSCALL;
    if (tracee->restart_how == RESTART_CONT) {
        // No exit stop will come to put the stack pointer back.
        tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
        poke_reg(tracee, STACK_POINTER, peek_reg(tracee, ORIGINAL, STACK_POINTER));
        return status;
    }
    return 0;
}

static void translate_exit(Tracee *tracee, bool *done)
{
    tracee->restore_original_regs = true;
    if (tracee->pokedata_workaround_relaunched_syscall) {
        *done = true;
        return;
    }
    print_current_regs(tracee, 5, "sysexit start");

    if (tracee->chain.syscalls == nullptr && relaunch_with_scratch_area(tracee))
        return;

    if (tracee->chain.syscalls == nullptr) {
        tracee->chain.sysnum_workaround_state = SYSNUM_WORKAROUND_INACTIVE;
        translate_syscall_exit(tracee);
    } else {
        switch (tracee->chain.sysnum_workaround_state) {
        case SYSNUM_WORKAROUND_FAULTY_CALL:
            tracee->chain.sysnum_workaround_state = SYSNUM_WORKAROUND_REPLACEMENT_CALL;
            break;
        case SYSNUM_WORKAROUND_REPLACEMENT_CALL:
            tracee->chain.sysnum_workaround_state = SYSNUM_WORKAROUND_INACTIVE;
            translate_syscall_exit(tracee);
            break;
        case SYSNUM_WORKAROUND_INACTIVE:
            broadcast_event(tracee, CHAINED_SYSEXIT, 0, 0);
            break;
        }
    }

    tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
    tracee->pokedata_workaround_used = false;
    if (tracee->chain.syscalls != nullptr)
        chain_next_syscall(tracee);
}

// The kernel would not take the new number: let the tracee's own call fail harmlessly and
// run the intended one as a chained call, or force the result of a cancelled one.
static void work_around_refused_sysnum(Tracee *tracee, int entry_status)
{
    word_t original = peek_reg(tracee, ORIGINAL, SYSARG_NUM);
    word_t current = peek_reg(tracee, CURRENT, SYSARG_NUM);
    print_current_regs(tracee, 4, "pre_push");
    if (original == current)
        return;

    if (current != static_cast<word_t>(-1)) {
        restart_current_syscall_as_chained(tracee);
    } else if (entry_status != 0) {
        set_phase_after_entry(tracee, entry_status);
        tracee->restart_how = RESTART_SYSCALL;
    } else if (tracee->restart_how == RESTART_CONT) {
        // The result set at the entry is lost with the call that runs instead: the exit rule
        // gives it again.
        tracee->syscall_phase = IN_TRANSLATED_SYSCALL;
        tracee->restart_how = RESTART_SYSCALL;
    }

    for (Reg reg : {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6})
        poke_reg(tracee, reg, static_cast<word_t>(-1));
    // A brk of 0 only queries the break.
    if (get_sysnum(tracee, ORIGINAL) == PR_brk)
        poke_reg(tracee, SYSARG_1, 0);

    int status = push_specific_regs(tracee, false);
    if (status < 0 && status != -ESRCH)
        note(tracee, WARNING, SYSTEM, "can't set tracee registers in workaround");
}

void translate_syscall(Tracee *tracee)
{
    OVRIN_ASSERT(tracee->exe != NULL);

    bool is_entry = is_at_syscall_entry(tracee);
    forget_descriptor_links();
    if (!tracee->regs_prefetched && fetch_regs(tracee) < 0)
        return;
    tracee->regs_prefetched = false;

    bool done = false;
    int entry_status = 0;
    if (is_entry)
        entry_status = translate_entry(tracee, &done);
    else
        translate_exit(tracee, &done);
    if (done)
        return;

    bool including_sysnum = is_entry && tracee->chain.syscalls == nullptr;
    // A tracee gone meanwhile (ESRCH) is no refused number: its end comes with the next wait.
    if (push_specific_regs(tracee, including_sysnum) == -EINVAL && including_sysnum)
        work_around_refused_sysnum(tracee, entry_status);

    if (is_entry)
        print_current_regs(tracee, 5, "sysenter end");
    else
        print_current_regs(tracee, 4, "sysexit end");
}
