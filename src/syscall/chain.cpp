/*
 * Queues extra system calls for a tracee and feeds them to it one by one. The queue hangs off the
 * tracee from the first request until chain_next_syscall finds it empty. Requests join at the end,
 * except a restart of the current call, which goes to the front. Each step loads one call into the
 * registers and rewinds the tracee onto its syscall instruction; the step that finds none left
 * frees the queue and may impose a fixed result.
 */
#include "syscall/chain.h"

#include <cerrno>
#include <sys/ptrace.h>

#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "tracee/reg.h"

static ChainedSyscalls *get_or_create_queue(Tracee *tracee)
{
    if (tracee->chain.syscalls == nullptr) {
        ChainedSyscalls *queue = new_zeroed<ChainedSyscalls>(tracee, "struct chained_syscalls");
        if (queue == nullptr)
            return nullptr;
        // The tail is the address of the link to fill next, so appending to an empty queue needs
        // no special case.
        queue->tail = &queue->first;
        tracee->chain.syscalls = queue;
    }
    return tracee->chain.syscalls;
}

static ChainedSyscall *new_call(ChainedSyscalls *queue, Sysnum sysnum, const word_t args[6])
{
    ChainedSyscall *call = new_zeroed<ChainedSyscall>(queue, "struct chained_syscall");
    if (call == nullptr)
        return nullptr;
    call->sysnum = sysnum;
    for (int i = 0; i < 6; i++)
        call->args[i] = args[i];
    return call;
}

static int append_call(Tracee *tracee, Sysnum sysnum, const word_t args[6])
{
    bool had_queue = tracee->chain.syscalls != nullptr;
    ChainedSyscalls *queue = get_or_create_queue(tracee);
    if (queue == nullptr)
        return -ENOMEM;
    ChainedSyscall *call = new_call(queue, sysnum, args);
    if (call == nullptr) {
        // On failure, a queue created just for this call goes away again; one that was already
        // there keeps its calls.
        if (!had_queue) {
            talloc_free(queue);
            tracee->chain.syscalls = nullptr;
        }
        return -ENOMEM;
    }
    *queue->tail = call;
    queue->tail = &call->next;
    return 0;
}

int register_chained_syscall(Tracee *tracee, Sysnum sysnum, word_t arg1, word_t arg2, word_t arg3,
                             word_t arg4, word_t arg5, word_t arg6)
{
    const word_t args[6] = {arg1, arg2, arg3, arg4, arg5, arg6};
    return append_call(tracee, sysnum, args);
}

static void read_args(const Tracee *tracee, RegVersion version, word_t args[6])
{
    const Reg regs[6] = {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6};
    for (int i = 0; i < 6; i++)
        args[i] = peek_reg(tracee, version, regs[i]);
}

// Takes the registers saved as ORIGINAL, and runs after the calls already queued.
int restart_original_syscall(Tracee *tracee)
{
    word_t args[6];
    read_args(tracee, ORIGINAL, args);
    return append_call(tracee, get_sysnum(tracee, ORIGINAL), args);
}

int restart_current_syscall_as_chained(Tracee *tracee)
{
    OVRIN_ASSERT(tracee->chain.sysnum_workaround_state == SYSNUM_WORKAROUND_INACTIVE);
    tracee->chain.sysnum_workaround_state = SYSNUM_WORKAROUND_FAULTY_CALL;

    ChainedSyscalls *queue = get_or_create_queue(tracee);
    if (queue == nullptr)
        return -ENOMEM;
    word_t args[6];
    read_args(tracee, CURRENT, args);
    ChainedSyscall *call = new_call(queue, get_sysnum(tracee, CURRENT), args);
    if (call == nullptr)
        return -ENOMEM;
    call->next = queue->first;
    queue->first = call;
    // On an empty queue the tail still points at `first`; left there, the next append would
    // overwrite `first` and lose this call.
    if (queue->tail == &queue->first)
        queue->tail = &call->next;
    return 0;
}

// The value is only stored here; it reaches the result register when the chain ends, over the last
// call's own result.
void force_chain_final_result(Tracee *tracee, word_t value)
{
    tracee->chain.force_final_result = true;
    tracee->chain.final_result = value;
}

void chain_next_syscall(Tracee *tracee)
{
    OVRIN_ASSERT(tracee->chain.syscalls != NULL);
    ChainedSyscalls *queue = tracee->chain.syscalls;

    if (queue->first != nullptr) {
        if (tracee->verbose > 1)
            note(tracee, INFO, INTERNAL, "chain_next_syscall continue");
        // The loaded arguments must not be overwritten by the saved ones at the push.
        tracee->restore_original_regs = false;

        ChainedSyscall *call = queue->first;
        queue->first = call->next;
        // The tail pointed into the call that is freed below.
        if (queue->first == nullptr)
            queue->tail = &queue->first;

        const Reg regs[6] = {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6};
        for (int i = 0; i < 6; i++)
            poke_reg(tracee, regs[i], call->args[i]);
        poke_reg(tracee, SYSARG_NUM, detranslate_sysnum(ABI_NATIVE, call->sysnum));
        rewind_syscall_instruction(tracee);
        tracee->restart_how = RESTART_SYSCALL;
        talloc_free(call);
        return;
    }

    // The emptied queue outlives its last call by one step: with one call queued, the first step
    // loads it and the second ends the chain here.
    talloc_free(queue);
    tracee->chain.syscalls = nullptr;
    if (tracee->chain.force_final_result)
        poke_reg(tracee, SYSARG_RESULT, tracee->chain.final_result);
    // Cleared so that a later chain does not inherit this result.
    tracee->chain.force_final_result = false;
    tracee->chain.final_result = 0;
    if (tracee->verbose > 1)
        note(tracee, INFO, INTERNAL, "chain_next_syscall finish");
}
