#include "ptrace/ptrace.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include "tracee/hooks.h"
#include "tracee/reg.h"

// The ptracer of `ptracee` is gone: the process is killed if the ptracer asked for it, else the
// stop it kept is processed by the tracer and the process goes on. A stop signal meant for the
// ptracer's eyes (that of an attach) would leave it stopped for good.
static void release_ptracee(Tracee *ptracee)
{
    auto &as_ptracee = ptracee->as_ptracee;
    as_ptracee.ptracer = nullptr;
    if ((as_ptracee.options & PTRACE_O_EXITKILL) != 0)
        kill(ptracee->pid, SIGKILL);
    int signal = -1;
    if (as_ptracee.event_for_tracer.pending)
        signal = handle_tracee_event(ptracee, as_ptracee.event_for_tracer.value);
    else if (as_ptracee.stop_shown)
        // Processed by the tracer first; seen by the ptracer or not, it stays stopped for it.
        signal = as_ptracee.event_for_tracer.value;
    if (signal == SIGSTOP)
        signal = 0;
    if (signal != -1 && !ptracee->running)
        restart_tracee(ptracee, signal);
    memset(&as_ptracee, 0, sizeof(as_ptracee));
}

// A dying ptracee: its end stays visible to its ptracer until collected, as a zombie record.
static void leave_ptracer(Tracee *ptracee)
{
    Tracee *ptracer = ptracee->as_ptracee.ptracer;
    const KeptEvent &event = ptracee->as_ptracee.event_for_ptracer;
    if (event.pending && (WIFEXITED(event.value) || WIFSIGNALED(event.value))) {
        Tracee *zombie = new_zombie(ptracer);
        if (zombie != nullptr) {
            zombie->parent = ptracee->parent;
            zombie->created_as_thread = ptracee->created_as_thread;
            zombie->pid = ptracee->pid;
            int status = event.value;
            detach_from_ptracer(ptracee);
            attach_to_ptracer(zombie, ptracer);
            zombie->as_ptracee.event_for_ptracer = {status, true};
            zombie->as_ptracee.is_zombie = true;
            return;
        }
    }

    detach_from_ptracer(ptracee);
    // A ptracer blocked in a wait for nothing that can still come: the wait fails.
    if (ptracer->as_ptracer.nb_ptracees == 0 && ptracer->as_ptracer.wait_pid != 0) {
        poke_reg(ptracer, SYSARG_RESULT, static_cast<word_t>(-ECHILD));
        push_specific_regs(ptracer, false);
        ptracer->as_ptracer.wait_pid = 0;
        restart_tracee(ptracer, 0);
    }
}

void forget_ptrace_relations(Tracee *tracee)
{
    for (Tracee *other = tracees; other != nullptr; other = other->link.next) {
        if (other->as_ptracee.ptracer == tracee)
            release_ptracee(other);
    }
    if (tracee->as_ptracee.ptracer != nullptr)
        leave_ptracer(tracee);
}
