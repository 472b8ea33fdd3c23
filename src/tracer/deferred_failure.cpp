#include "tracer/deferred_failure.h"

#include <linux/seccomp.h>
#include <sys/ptrace.h>

#include "arch/sysnum.h"
#include "dispatch/dispatch.h"
#include "tracee/guest_filters.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"
#include "tracer/filter.h"

namespace
{

// Whether the tracer's own filter stops the call of the original registers or hands it to the
// supervisor (or, without a listener, stops it by the fallback): its program run as the kernel
// will run it. A call it refuses or lets run is not deferred.
bool own_filter_traces(const Tracee *tracee)
{
    const std::vector<sock_filter> &program = prepared_syscall_filter();
    uint32_t verdict =
        run_seccomp_program(program.data(), program.size(), call_data(tracee, ORIGINAL));
    uint32_t action = verdict & SECCOMP_RET_ACTION_FULL;
    return action == SECCOMP_RET_TRACE || action == SECCOMP_RET_USER_NOTIF;
}

} // namespace

void defer_entry_failure(Tracee *tracee)
{
    if (tracee->syscall_phase != IN_CANCELLED_SYSCALL || get_sysnum(tracee, CURRENT) != PR_void ||
        tracee->chain.syscalls != nullptr || tracee->restart_how != RESTART_SYSCALL ||
        tracee->pokedata_workaround_relaunched_syscall || !seccomp_facts.after_ptrace_enter ||
        !own_filter_detected() || !guest_filters_possible() || guest_filters_may_pass_on() ||
        !syscall_uses_native_abi(tracee) || !own_filter_traces(tracee))
        return;
    tracee->regs[CURRENT] = tracee->regs[ORIGINAL];
    if (push_specific_regs(tracee, true) == 0)
        tracee->call.deferred_failure = FAILURE_DEFERRED;
}

void void_deferred_call(Tracee *tracee)
{
    if (tracee->call.deferred_failure != FAILURE_DEFERRED)
        return;
    if (!tracee->regs_prefetched && fetch_regs(tracee) < 0)
        return;
    tracee->regs_prefetched = true;
    set_sysnum(tracee, PR_void);
    poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(tracee->cancelled_result));
    if (push_specific_regs(tracee, true) == 0)
        tracee->call.deferred_failure = DEFERRED_VOIDED;
}

void translate_exit_of_deferred(Tracee *tracee)
{
    if (tracee->call.deferred_failure != FAILURE_DEFERRED) {
        translate_syscall(tracee);
        return;
    }
    tracee->call.deferred_failure = NOT_DEFERRED;
    if (!tracee->regs_prefetched && fetch_regs(tracee) < 0)
        return;
    tracee->regs_prefetched = true;
    word_t result = peek_reg(tracee, CURRENT, SYSARG_RESULT);
    translate_syscall(tracee);
    poke_reg(tracee, SYSARG_RESULT, result);
    push_specific_regs(tracee, false);
}
