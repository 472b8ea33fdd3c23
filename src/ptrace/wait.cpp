#include "ptrace/wait.h"

#include <cerrno>
#include <csignal>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/talloc.h"
#include "ptrace/ptrace.h"
#include "ptrace/shown_stop.h"
#include "syscall/chain.h"
#include "tracee/guest_filters.h"
#include "tracee/hooks.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"

namespace
{

bool has_ended(int status)
{
    return WIFEXITED(status) || WIFSIGNALED(status);
}

// A seccomp stop that a guest's own filter asked for: the tracer's filter marks its own data.
bool is_guest_seccomp_stop(const Tracee *ptracee)
{
    if (own_filter_detected() && !guest_filters_possible())
        return false;
    unsigned long data = 0;
    return ptrace(PTRACE_GETEVENTMSG, ptracee->pid, nullptr, &data) == 0 &&
           !is_own_filter_data(data);
}

// A seccomp stop that the ptracer is not shown: in a call of the loader's, after the execve that
// started it (whose own stops, its entry translated already, are the ptracer's), or in a call
// that the tracer cancelled at its entry, which the guest's filter judged by the number of no
// call.
bool is_hidden_seccomp_stop(Tracee *ptracee)
{
    Sysnum sysnum = get_sysnum(ptracee, ORIGINAL);
    if (ptracee->as_ptracee.ignore_loader_syscalls &&
        (is_at_syscall_entry(ptracee) || (sysnum != PR_execve && sysnum != PR_execveat)))
        return true;
    if (fetch_regs(ptracee) < 0)
        return true;
    ptracee->regs_prefetched = true;
    return get_sysnum(ptracee, CURRENT) == PR_void;
}

bool waits_for(const Tracee *ptracer, const Tracee *ptracee)
{
    pid_t wait_pid = ptracer->as_ptracer.wait_pid;
    return wait_pid != 0 && (wait_pid == -1 || wait_pid == ptracee->pid) &&
           passes_clone_filter(ptracee, ptracer->as_ptracer.wait_options);
}

// A pid that names no ptracee of this ptracer (a plain child, a process group) is the kernel's.
bool is_kernel_wait(const Tracee *ptracer, pid_t pid)
{
    return ptracer->as_ptracer.nb_ptracees == 0 ||
           (pid != -1 && !has_ptracees(ptracer, pid, __WALL));
}

} // namespace

int translate_wait_enter(Tracee *tracee)
{
    tracee->as_ptracer.waits_in = WAITS_IN_KERNEL;
    if ((peek_reg(tracee, ORIGINAL, SYSARG_3) & WNOHANG) != 0)
        collect_pending_events();
    auto pid = static_cast<pid_t>(peek_reg(tracee, ORIGINAL, SYSARG_1));
    if (is_kernel_wait(tracee, pid))
        return 0;
    set_sysnum(tracee, PR_void);
    tracee->as_ptracer.waits_in = WAITS_IN_OVRIN;
    return 0;
}

int translate_waitid_enter(Tracee *tracee)
{
    if ((peek_reg(tracee, ORIGINAL, SYSARG_4) & WNOHANG) != 0)
        collect_pending_events();
    return 0;
}

long translate_wait_exit(Tracee *ptracer)
{
    OVRIN_ASSERT(ptracer->as_ptracer.waits_in == WAITS_IN_OVRIN);
    ptracer->as_ptracer.waits_in = WAITS_IN_NONE;

    auto pid = static_cast<pid_t>(peek_reg(ptracer, ORIGINAL, SYSARG_1));
    word_t options = peek_reg(ptracer, ORIGINAL, SYSARG_3);

    Tracee *ptracee = get_stopped_ptracee(ptracer, pid, true, options);
    if (ptracee != nullptr)
        return update_wait_status(ptracer, ptracee);

    if (ptracer->as_ptracer.nb_ptracees == 0)
        return -ECHILD;
    // A wait interrupted by a new ptracee may have named a plain child: the kernel answers it.
    if (is_kernel_wait(ptracer, pid)) {
        restart_original_syscall(ptracer);
        return 0;
    }
    if ((options & WNOHANG) != 0)
        return has_ptracees(ptracer, pid, options) ? 0 : -ECHILD;

    // The event loop leaves the ptracer stopped until an event of its ptracees answers it.
    ptracer->as_ptracer.wait_pid = pid;
    ptracer->as_ptracer.wait_options = options;
    return 0;
}

long update_wait_status(Tracee *ptracer, Tracee *ptracee)
{
    int status = ptracee->as_ptracee.event_for_ptracer.value;
    bool is_zombie = ptracee->as_ptracee.is_zombie;

    // The parent collects the real end of its child from the kernel.
    if (ptracee->parent == ptracer && has_ended(status)) {
        restart_original_syscall(ptracer);
        detach_from_ptracer(ptracee);
        if (is_zombie)
            talloc_free(ptracee);
        return 0;
    }

    word_t address = peek_reg(ptracer, ORIGINAL, SYSARG_2);
    int written = 0;
    if (address != 0) {
        int32_t value = status;
        written = write_data(ptracer, address, &value, sizeof(value));
    }
    // The usage of the process as the tracer's own wait received it with this stop.
    word_t usage =
        get_sysnum(ptracer, ORIGINAL) == PR_wait4 ? peek_reg(ptracer, ORIGINAL, SYSARG_4) : 0;
    if (written == 0 && usage != 0)
        written = write_data(ptracer, usage, &ptracee->as_ptracee.usage,
                             sizeof(ptracee->as_ptracee.usage));
    if (written < 0) {
        errno = -written;
        return written;
    }

    ptracee->as_ptracee.event_for_ptracer.pending = false;
    pid_t pid = ptracee->pid;
    if (is_zombie) {
        detach_from_ptracer(ptracee);
        talloc_free(ptracee);
    }
    return pid;
}

// The stops of a system call that the ptracer steps over are the tracer's alone; after the
// call, and the tracer's own calls that follow it, the step ends with its SIGTRAP.
static bool step_over_syscall(Tracee *ptracee, int status)
{
    if (is_at_syscall_entry(ptracee))
        return false;
    int signal = handle_tracee_event(ptracee, status);
    if (ptracee->chain.syscalls == nullptr && is_at_syscall_entry(ptracee)) {
        ptracee->as_ptracee.step_over_syscall = false;
        // A new program shows its own start instead.
        if (!ptracee->as_ptracee.ignore_loader_syscalls)
            syscall(SYS_tkill, ptracee->pid, SIGTRAP);
    }
    restart_tracee(ptracee, signal);
    return true;
}

// Hands the stop over to the ptracer: its wait, if it waits for this ptracee, is answered now.
bool show_to_ptracer(Tracee *ptracee, int reported, bool keep_stopped)
{
    Tracee *ptracer = ptracee->as_ptracee.ptracer;
    auto &as_ptracee = ptracee->as_ptracee;
    as_ptracee.event_for_ptracer = {reported, true};
    as_ptracee.interrupt_pending = false;
    as_ptracee.stop_shown = keep_stopped;
    kill(ptracer->pid, SIGCHLD);

    if (!waits_for(ptracer, ptracee))
        return keep_stopped;

    long result = update_wait_status(ptracer, ptracee);
    if (result != 0)
        poke_reg(ptracer, SYSARG_RESULT, static_cast<word_t>(result));
    else
        chain_next_syscall(ptracer);
    // The ptracer is at the exit of its wait: its number register needs no separate push.
    push_specific_regs(ptracer, false);
    ptracer->as_ptracer.wait_pid = 0;
    bool restarted = restart_tracee(ptracer, 0);
    return keep_stopped && restarted;
}

static PtraceeStop ptracee_stop(Tracee *ptracee, int status)
{
    const auto &as_ptracee = ptracee->as_ptracee;
    PtraceeStop stop = {
        .status = status,
        .options = as_ptracee.options,
        .seized = as_ptracee.seized,
        .tracing_started = as_ptracee.tracing_started,
        .sigstop_ignored = ptracee->sigstop == SIGSTOP_IGNORED,
        .at_syscall_entry = is_at_syscall_entry(ptracee),
        .tracer_calls_chained = ptracee->chain.syscalls != nullptr,
        .step_over_syscall = as_ptracee.step_over_syscall,
        .ignore_syscalls = as_ptracee.ignore_syscalls,
        .ignore_loader_syscalls = as_ptracee.ignore_loader_syscalls,
        .guest_filter_stop = false,
        .listener_hides_guest_trace = false,
    };
    if (guest_filter_stop_matters(status, stop.options))
        stop.guest_filter_stop = !is_hidden_seccomp_stop(ptracee) && is_guest_seccomp_stop(ptracee);
    if (listener_trace_matters(stop))
        stop.listener_hides_guest_trace =
            listener_hides_guest_trace(ptracee, &ptracee->as_ptracee.seccomp_data);
    return stop;
}

// The work of handle_ptracee_event, which adds only the renewal of a pending interrupt: whether
// the ptracer is shown this stop of its ptracee, which then stays stopped for it.
static bool offer_ptracee_event(Tracee *ptracee, int status)
{
    OVRIN_ASSERT(ptracee->as_ptracee.ptracer != nullptr);
    auto &as_ptracee = ptracee->as_ptracee;
    as_ptracee.event_for_tracer = {status, true};
    as_ptracee.stop_shown = false;

    PtraceeStop stop = ptracee_stop(ptracee, status);
    // One that follows every call sees the seccomp stop when it restarts the entry.
    if (stop.listener_hides_guest_trace)
        as_ptracee.seccomp_stop_follows = !as_ptracee.ignore_syscalls;
    PtracerDecision decision = decide_ptracer_view(stop);
    if (decision.shows_seccomp_stop)
        as_ptracee.shows_seccomp_stop = true;
    if (decision.view == VIEW_STEP_OVER)
        return step_over_syscall(ptracee, status);
    if (decision.view == VIEW_HIDDEN)
        return false;
    if (decision.starts_tracing)
        as_ptracee.tracing_started = true;

    int reported = decision.reported;
    if (decision.tracer_first) {
        int signal = handle_tracee_event(ptracee, status);
        as_ptracee.event_for_tracer.value = signal;
        // The exit of a call after which the tracer runs calls of its own.
        if (ptracee->chain.syscalls != nullptr) {
            restart_tracee(ptracee, signal);
            return true;
        }
        if (decision.sigsys && signal == 0) {
            // An emulated system call: shown as one, or not at all.
            if (!seccomp_event_happens_after_enter_sigtrap() || as_ptracee.ignore_syscalls) {
                restart_tracee(ptracee, 0);
                return true;
            }
            reported = syscall_stop_status(as_ptracee.options);
        }
    }
    return show_to_ptracer(ptracee, reported, decision.keep_stopped);
}

bool handle_ptracee_event(Tracee *ptracee, int status)
{
    bool kept = offer_ptracee_event(ptracee, status);
    // Any stop takes the place of the kernel's trap of an interrupt, one that the ptracer is
    // not shown too (the tracer's own stops at system calls): it is asked for again.
    if (ptracee->as_ptracee.interrupt_pending && WIFSTOPPED(status))
        ptrace(PTRACE_INTERRUPT, ptracee->pid, nullptr, nullptr);
    return kept;
}
