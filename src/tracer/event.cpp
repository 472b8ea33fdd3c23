#include "tracer/event.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/fd.h"
#include "common/note.h"
#include "common/proc_status.h"
#include "common/talloc.h"
#include "dispatch/dispatch.h"
#include "execve/enter.h"
#include "execve/exit.h"
#include "notify/supervisor.h"
#include "path/binding.h"
#include "path/path.h"
#include "path/temp.h"
#include "ptrace/wait.h"
#include "syscall/seccomp_traps.h"
#include "syscall/syscall.h"
#include "tracee/extension.h"
#include "tracee/hooks.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"
#include "tracee/stop.h"
#include "tracer/deferred_failure.h"
#include "tracer/filter.h"
#include "tracer/lifecycle.h"
#include "tracer/notify_wait.h"
#include "tracer/poll_wait.h"
#include "tracer/signals.h"

// The first guest process decides the system's exit status, as a command run by chroot would.
static pid_t first_pid = 0;
static int first_exit_status = -1;

// Exit and vfork-done events stop only the ptracees whose guest ptracer asked for them: the
// tracer itself has no work there.
constexpr int ALL_TRACE_OPTIONS = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                                  PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC;
constexpr int PTRACER_ONLY_OPTIONS = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEVFORKDONE;
// The options that the kernel took at the launch.
static int launch_options = 0;

// Seizes the forked child, which waits for the byte that says it is traced, and stops it
// before it runs anything that needs translation. Tracees die with the tracer where the kernel
// can do it (EXITKILL), so that none goes on untraced when the tracer is killed.
static int seize_child(Tracee *tracee, pid_t pid, int go)
{
    const int option_sets[] = {
        ALL_TRACE_OPTIONS | PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL,
        ALL_TRACE_OPTIONS | PTRACE_O_TRACESECCOMP,
        ALL_TRACE_OPTIONS,
    };
    long status = -1;
    for (int options : option_sets) {
        status = ptrace(PTRACE_SEIZE, pid, nullptr, options);
        launch_options = options;
        if (status == 0 || errno != EINVAL)
            break;
    }
    if (status < 0 || ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) < 0) {
        note(tracee, ERROR, SYSTEM, "ptrace(SEIZE)");
        int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
        return -error;
    }
    char byte = 1;
    if (write(go, &byte, 1) != 1) {
        note(tracee, ERROR, SYSTEM, "write()");
        int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, __WALL);
        return -error;
    }
    return 0;
}

int launch_process(Tracee *tracee, char *const argv[])
{
    mem_prepare_before_first_execve(tracee);
    // The child starts with the tracer's own (setarch -R ovrin ...).
    tracee->personality = static_cast<unsigned int>(personality(0xffffffff));
    if (tracee->verbose >= 1)
        list_open_fd(tracee);
    note_platform_filters();
    // Built here: every call the child makes before its execve is traced already.
    bool filtering = getenv("OVRIN_NO_SECCOMP") == nullptr && prepare_syscall_filter(tracee) == 0;

    int go[2];
    if (pipe2(go, O_CLOEXEC) < 0) {
        note(tracee, ERROR, SYSTEM, "pipe()");
        return -errno;
    }
    // The kernel's working directory follows the guest's from the start. The tracer steps in
    // and back out around the fork: a chdir of the child would be translated as the guest's.
    UniqueFd tracer_cwd(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int entered = enter_guest_cwd(tracee);
    if (entered < 0) {
        errno = -entered;
        note(tracee, WARNING, SYSTEM, "can't enter the working directory \"%s\"", tracee->fs->cwd);
    }
    pid_t pid = fork();
    if (pid != 0)
        close_handover_child_end();
    if (pid != 0 && tracer_cwd.valid() && fchdir(tracer_cwd.get()) < 0)
        note(tracee, WARNING, SYSTEM, "can't return to the tracer's working directory");
    if (pid < 0) {
        note(tracee, ERROR, SYSTEM, "fork()");
        int error = errno;
        close(go[0]);
        close(go[1]);
        return -error;
    }
    if (pid > 0) {
        close(go[0]);
        int status = seize_child(tracee, pid, go[1]);
        close(go[1]);
        if (status < 0)
            return status;
        tracee->pid = pid;
        tracee->kernel_options = launch_options;
        first_pid = pid;
        // Guests run as the same user: without this they could open the tracer's memory and
        // descriptors (/proc/PID/mem, pidfd_getfd). The child forked before, so it stays
        // dumpable and traceable.
        if (prctl(PR_SET_DUMPABLE, 0) < 0)
            note(tracee, WARNING, SYSTEM, "prctl(PR_SET_DUMPABLE)");
        if (tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL,
                 "accelerators: process_vm = %s, seccomp_filter = %s, user_notif = %s",
                 process_vm_available() ? "on" : "off",
                 filtering && syscall_filter_available() ? "on" : "off",
                 filtering && prepared_filter_notifies() ? "on" : "off");
        return 0;
    }

    // Nothing runs untraced: without the tracer's byte the child goes no further.
    close(go[1]);
    char byte = 0;
    ssize_t got;
    do
        got = read(go[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    close(go[0]);
    if (got != 1)
        _exit(EXIT_FAILURE);
    // Without the filter every call stops, as it would with OVRIN_NO_SECCOMP.
    if (filtering)
        enable_syscall_filtering(tracee);

    static char login_shell[] = "-sh";
    static char *const default_argv[] = {login_shell, nullptr};
    execvp(tracee->exe, argv[0] != nullptr ? argv : default_argv);
    return -errno;
}

// Exit and vfork-done events for the ptracees whose ptracer wants them; set while the tracee is
// stopped.
static void update_kernel_options(Tracee *tracee)
{
    int options = launch_options;
    if (tracee->as_ptracee.ptracer != nullptr)
        options |= static_cast<int>(tracee->as_ptracee.options) & PTRACER_ONLY_OPTIONS;
    if (options == tracee->kernel_options)
        return;
    if (ptrace(PTRACE_SETOPTIONS, tracee->pid, nullptr, options) == 0)
        tracee->kernel_options = options;
}

static bool restart_stopped_tracee(Tracee *tracee, int signal)
{
    if (signal == -1 || tracee->as_ptracer.wait_pid != 0)
        return false;
    OVRIN_ASSERT(tracee->restart_how != NO_RESTART);
    update_kernel_options(tracee);
    tracee->regs_prefetched = false;
    if (ptrace(static_cast<__ptrace_request>(tracee->restart_how), tracee->pid, nullptr,
               reinterpret_cast<void *>(static_cast<long>(signal))) < 0)
        return false;
    tracee->running = true;
    tracee->listening = tracee->restart_how == RESTART_LISTEN;
    // A listened group-stop resumes as the tracee ran before it.
    if (tracee->restart_how != RESTART_LISTEN)
        tracee->last_restart_how = tracee->restart_how;
    tracee->restart_how = NO_RESTART;
    return true;
}

// Full tracing from this stop on. Only at a stop after which the next system-call stop is
// known to be an entry or an exit as syscall_phase says: not inside a call whose entry was
// handled without waiting for its exit.
static void finish_seccomp_disabling(Tracee *tracee)
{
    if (tracee->seccomp != SECCOMP_DISABLING)
        return;
    tracee->seccomp = SECCOMP_DISABLED;
    tracee->restart_how = RESTART_SYSCALL;
}

// A system-call stop: entry or exit, translated unless the tracee is not configured yet.
static int handle_syscall_stop(Tracee *tracee)
{
    if (tracee->exe == nullptr) {
        tracee->restart_how = RESTART_CONT;
        return 0;
    }

    finish_seccomp_disabling(tracee);
    if (tracee->seccomp == SECCOMP_ENABLED) {
        // Stops at an entry come only with a restart that asked for them: the exit is wanted.
        if (is_at_syscall_entry(tracee)) {
            tracee->restart_how = RESTART_SYSCALL;
            tracee->sysexit_pending = true;
        } else {
            tracee->restart_how = RESTART_CONT;
            tracee->sysexit_pending = false;
        }
    }

    int signal = 0;
    if (tracee->skip_next_sysenter_stop) {
        OVRIN_ASSERT(!is_at_syscall_entry(tracee));
        tracee->skip_next_sysenter_stop = false;
        tracee->restart_how = RESTART_SYSCALL;
    } else {
        bool was_entry = is_at_syscall_entry(tracee);
        if (was_entry) {
            translate_syscall(tracee);
            defer_entry_failure(tracee);
        } else {
            translate_exit_of_deferred(tracee);
        }
        if (was_entry)
            tracee->skip_next_seccomp_signal =
                seccomp_facts.after_ptrace_enter && get_sysnum(tracee, CURRENT) == PR_void;

        if (tracee->chain.suppressed_signal != 0 && tracee->chain.syscalls == nullptr) {
            signal = tracee->chain.suppressed_signal;
            tracee->chain.suppressed_signal = 0;
            if (tracee->verbose >= 6)
                note(tracee, INFO, INTERNAL, "vpid %lu: redelivering suppressed signal %d",
                     static_cast<unsigned long>(tracee->serial), signal);
        }
    }

    // Became a ptracee during this call.
    finish_seccomp_disabling(tracee);
    tracee->as_ptracee.event_for_tracer.pending = false;
    return signal;
}

// Translates, at a seccomp stop that is the entry of its call, a call whose exit needs no stop.
static void translate_entry_only(Tracee *tracee)
{
    tracee->restart_how = RESTART_CONT;
    translate_syscall(tracee);
    // The translator wants the exit after all (a chain, a call issued again).
    if (tracee->restart_how != RESTART_SYSCALL)
        return;
    tracee->sysexit_pending = true;
    finish_seccomp_disabling(tracee);
    // In the old order the entry stop of this same call comes next.
    if (!seccomp_facts.after_ptrace_enter && !is_at_syscall_entry(tracee))
        tracee->skip_next_sysenter_stop = true;
}

// What the tracer's own filter put in the event message of a stop, as its rules say: while no
// other filter can trace, every seccomp stop is its own. False when that can't be told.
static bool own_filter_data(Tracee *tracee, unsigned long *data)
{
    if (!seccomp_facts.own_filter_detected || guest_filters_possible() || has_platform_filters() ||
        fetch_regs(tracee) < 0)
        return false;
    tracee->regs_prefetched = true;
    *data = prepared_filter_data(get_sysnum(tracee, CURRENT));
    return true;
}

// The entry of a call traced by a seccomp filter: the tracer's own, or a guest's.
static int handle_seccomp_stop(Tracee *tracee, bool needs_sysexit)
{
    unsigned long data = 0;
    bool own =
        own_filter_data(tracee, &data) ||
        (ptrace(PTRACE_GETEVENTMSG, tracee->pid, nullptr, &data) == 0 && is_own_filter_data(data));

    // The order is the kernel's, but shows only on a tracee that was to stop at the entry too.
    if (!seccomp_facts.order_observed && tracee->last_restart_how == RESTART_SYSCALL) {
        seccomp_facts.order_observed = true;
        seccomp_facts.after_ptrace_enter = !is_at_syscall_entry(tracee);
    }
    // Only the tracer's own filter makes the calls between its stops harmless: the first tracee
    // has it from its launch, and every other tracee inherits the mode at its creation.
    if (own && !seccomp_facts.own_filter_detected) {
        seccomp_facts.own_filter_detected = true;
        tracee->seccomp = SECCOMP_ENABLED;
        if (tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL,
                 "ptrace acceleration (seccomp mode 2, %s syscall order) enabled",
                 seccomp_facts.after_ptrace_enter ? "new" : "old");
    }
    tracee->skip_next_seccomp_signal = false;

    if (tracee->exe == nullptr) {
        tracee->restart_how = RESTART_CONT;
        return 0;
    }
    // The entry stop of this call came first (new order) and was translated there.
    if (!is_at_syscall_entry(tracee)) {
        void_deferred_call(tracee);
        tracee->restart_how = tracee->last_restart_how;
        finish_seccomp_disabling(tracee);
        return 0;
    }
    // Fully traced: the entry stop follows (old order).
    if (tracee->seccomp == SECCOMP_DISABLED)
        return 0;

    bool exit_wanted = !own || (data & FILTER_NEEDS_SYSEXIT) != 0 || needs_sysexit ||
                       tracee->seccomp == SECCOMP_DISABLING;
    if (!exit_wanted) {
        translate_entry_only(tracee);
        return 0;
    }

    // A guest's filter gets the same: its call is handled as any entry. Event stops on the way
    // (a clone's child) must not lose the exit stop.
    tracee->restart_how = RESTART_SYSCALL;
    tracee->sysexit_pending = true;
    // In the old order the entry stop that follows is translated as usual.
    if (seccomp_facts.after_ptrace_enter)
        translate_syscall(tracee);
    tracee->restart_how = RESTART_SYSCALL;
    finish_seccomp_disabling(tracee);
    return 0;
}

static int handle_sigsys_stop(Tracee *tracee)
{
    siginfo_t info = {};
    ptrace(PTRACE_GETSIGINFO, tracee->pid, nullptr, &info);
    if (info.si_code == 1 /* SYS_SECCOMP */) {
        // Only the trap of the voided number itself: a filter that lets it pass leaves the flag
        // set until the next call that it refuses, which must be answered.
        bool of_void_call =
            info.si_syscall == static_cast<int>(detranslate_sysnum(ABI_NATIVE, PR_void));
        if (tracee->skip_next_seccomp_signal && of_void_call) {
            tracee->skip_next_seccomp_signal = false;
            if (tracee->verbose >= 4)
                note(tracee, INFO, INTERNAL, "suppressed SIGSYS after void syscall");
            return 0;
        }
        tracee->skip_next_seccomp_signal = false;
        return handle_seccomp_event(tracee);
    }
    if (tracee->verbose >= 1)
        note(tracee, INFO, INTERNAL, "non-seccomp SIGSYS");
    return SIGSYS;
}

// A stop signal that the kernel would have discarded: a SIGCONT was sent after it was dequeued
// (typically while the tracer itself was stopped with the same process group).
static bool is_overtaken_by_sigcont(pid_t pid)
{
    for (const char *field : {"SigPnd", "ShdPnd"}) {
        unsigned long long mask = 0;
        if (read_proc_status_number(pid, field, 16, &mask) == 0 &&
            (mask & (1ULL << (SIGCONT - 1))) != 0)
            return true;
    }
    return false;
}

static bool is_stop_signal(int signal)
{
    return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// A signal about to be delivered.
static int handle_signal_stop(Tracee *tracee, int signal)
{
    // A signal stop lies between calls.
    finish_seccomp_disabling(tracee);
    if (signal == SIGSYS)
        return handle_sigsys_stop(tracee);
    if (holds_signal(tracee, signal))
        return 0;
    if (is_stop_signal(signal) && is_overtaken_by_sigcont(tracee->pid))
        return 0;
    if (tracee->chain.syscalls == nullptr)
        return signal;
    // Held back while the tracer's own calls run; delivered after them.
    if (tracee->verbose >= 5)
        note(tracee, INFO, INTERNAL,
             "vpid %lu: suppressing signal during chain signal=%d, prev suppressed_signal=%d",
             static_cast<unsigned long>(tracee->serial), signal, tracee->chain.suppressed_signal);
    tracee->chain.suppressed_signal = signal;
    return 0;
}

// A stop that is no signal and no system call: a new child's first stop, or the end of a
// group-stop that the tracer listened to.
static int handle_trap_stop(Tracee *tracee)
{
    if (tracee->exe == nullptr) {
        // Kept stopped until the parent's creation event configures it.
        tracee->sigstop = SIGSTOP_PENDING;
        return -1;
    }
    finish_seccomp_disabling(tracee);
    if (tracee->sigstop == SIGSTOP_IGNORED)
        tracee->sigstop = SIGSTOP_ALLOWED;
    return 0;
}

static int handle_event_stop(Tracee *tracee, int status, bool needs_sysexit)
{
    switch (status >> 16) {
    // The flags of the call that each event stands for, until the registers tell more.
    case PTRACE_EVENT_FORK:
        new_child(tracee, SIGCHLD);
        return 0;

    case PTRACE_EVENT_CLONE:
        new_child(tracee, 0);
        return 0;

    case PTRACE_EVENT_VFORK:
        new_child(tracee, CLONE_VM | CLONE_VFORK);
        return 0;

    case PTRACE_EVENT_EXEC:
        if (tracee->exe != nullptr && translate_exec_event(tracee))
            return 0;
        if (tracee->last_restart_how != NO_RESTART)
            tracee->restart_how = tracee->last_restart_how;
        return 0;

    case PTRACE_EVENT_VFORK_DONE:
    case PTRACE_EVENT_EXIT:
        if (tracee->last_restart_how != NO_RESTART)
            tracee->restart_how = tracee->last_restart_how;
        return 0;

    case PTRACE_EVENT_SECCOMP:
    case PTRACE_EVENT_SECCOMP + 1: // the number of older kernels
        return handle_seccomp_stop(tracee, needs_sysexit);

    default:
        return 0;
    }
}

static int handle_stop(Tracee *tracee, int status, bool needs_sysexit)
{
    switch (classify_stop(status)) {
    case STOP_SYSCALL:
        return handle_syscall_stop(tracee);
    case STOP_SIGNAL:
        return handle_signal_stop(tracee, WSTOPSIG(status));
    case STOP_GROUP:
        // Stays stopped, as natively, until a SIGCONT; the kernel reports that end.
        tracee->restart_how = RESTART_LISTEN;
        return 0;
    case STOP_TRAP:
        return handle_trap_stop(tracee);
    case STOP_EVENT:
        return handle_event_stop(tracee, status, needs_sysexit);
    case STOP_NONE:
        break;
    }
    return 0;
}

static int handle_event(Tracee *tracee, int status)
{
    if (!seccomp_facts.order_checked) {
        seccomp_facts.after_ptrace_enter = getenv("OVRIN_ASSUME_NEW_SECCOMP") != nullptr;
        seccomp_facts.order_checked = true;
    }

    // A kernel wait whose exit made no stop is over by any later stop between calls (or it is
    // issued again, and its entry says so again).
    if (is_at_syscall_entry(tracee) && tracee->as_ptracer.waits_in == WAITS_IN_KERNEL)
        tracee->as_ptracer.waits_in = WAITS_IN_NONE;

    bool needs_sysexit = tracee->sysexit_pending || tracee->chain.syscalls != nullptr ||
                         tracee->restore_original_regs_after_seccomp_event;
    // A tracee becoming a ptracee keeps running as before until a stop where the change is safe.
    if (tracee->restart_how == NO_RESTART)
        tracee->restart_how =
            tracee->seccomp != SECCOMP_DISABLED && !needs_sysexit ? RESTART_CONT : RESTART_SYSCALL;

    if (WIFEXITED(status)) {
        if (tracee->pid == first_pid)
            first_exit_status = WEXITSTATUS(status);
        if (tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL, "vpid %lu: exited with status %d",
                 static_cast<unsigned long>(tracee->serial), WEXITSTATUS(status));
        terminate_tracee(tracee);
        tracee->as_ptracee.event_for_tracer.pending = false;
        return 0;
    }
    if (WIFSIGNALED(status)) {
        if (tracee->verbose >= (tracee->pid == first_pid ? 0 : 1))
            note(tracee, INFO, INTERNAL, "vpid %lu: terminated with signal %d",
                 static_cast<unsigned long>(tracee->serial), WTERMSIG(status));
        terminate_tracee(tracee);
        tracee->as_ptracee.event_for_tracer.pending = false;
        return 0;
    }
    if (!WIFSTOPPED(status))
        return 0;

    int signal = handle_stop(tracee, status, needs_sysexit);
    // System-call stops clear the kept event themselves (or keep it, for unconfigured tracees).
    if (classify_stop(status) != STOP_SYSCALL)
        tracee->as_ptracee.event_for_tracer.pending = false;
    return signal;
}

// Hands one event of the kernel to its tracee and restarts it.
static void dispatch_event(pid_t pid, int status, const struct rusage &usage)
{
    Tracee *tracee = get_tracee(nullptr, pid, true);
    OVRIN_ASSERT(tracee != NULL);
    // Only a thread's execve makes the kernel report it under another pid.
    if (status >> 8 == (SIGTRAP | PTRACE_EVENT_EXEC << 8) && live_thread_tracees() > 0) {
        unsigned long former_pid = 0;
        if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &former_pid) == 0)
            tracee = take_over_after_exec(tracee, static_cast<pid_t>(former_pid));
    }
    tracee->running = false;
    tracee->listening = false;
    if (take_supervisor_stop(tracee, status))
        return;

    if (broadcast_event(tracee, TRACEE_STATUS, static_cast<word_t>(status), 0) != 0)
        return;

    if (tracee->as_ptracee.ptracer != nullptr) {
        tracee->as_ptracee.usage = usage;
        if (handle_ptracee_event(tracee, status))
            return;
    }

    int signal = handle_event(tracee, status);
    // An ended process has nothing to restart.
    if (WIFSTOPPED(status))
        restart_stopped_tracee(tracee, signal);
}

// Events taken early, that are not yet handled.
struct HeldEvent {
    pid_t pid;
    int status;
    struct rusage usage;
};
static std::vector<HeldEvent> held_events;

// The kernel lets a parent reap a traced child, and tells it of the child's end, only once the
// tracer has collected that end; a pidfd polls readable before. So a wait that must not block
// could miss a child that has ended: the tracer takes every event the kernel has for it first
// (they are handled afterwards, in their order).
static void collect_events()
{
    while (true) {
        HeldEvent event = {};
        event.pid = wait4(-1, &event.status, __WALL | WNOHANG, &event.usage);
        if (event.pid < 0 && errno == EINTR)
            continue;
        if (event.pid <= 0)
            return;
        held_events.push_back(event);
    }
}

// The next event of `pid`: one held already, or one from the kernel (0 when none is there).
static pid_t take_event_of(pid_t pid, HeldEvent *event)
{
    for (auto held = held_events.begin(); held != held_events.end(); ++held) {
        if (held->pid != pid)
            continue;
        *event = *held;
        held_events.erase(held);
        return pid;
    }
    event->pid = wait4(pid, &event->status, __WALL | WNOHANG, &event->usage);
    return event->pid;
}

// Whether the SIGCONT that ended a group-stop is still to be delivered: a traced child stops
// once more for it.
static bool awaits_sigcont_delivery(pid_t pid)
{
    unsigned long long blocked = 0;
    if (read_proc_status_number(pid, "SigBlk", 16, &blocked) != 0 ||
        (blocked & (1ULL << (SIGCONT - 1))) != 0)
        return false;
    return is_overtaken_by_sigcont(pid);
}

// The kernel tells a parent that its child was continued before the listened child reaches the
// tracer (and again at the SIGCONT's delivery), so the parent could still see it stopped: the
// child is restarted past both first.
static void resume_continued(Tracee *tracee)
{
    if (!tracee->listening || tracee->as_ptracee.ptracer != nullptr)
        return;
    pid_t child = tracee->pid;
    bool trapped = false;
    // Both are on their way, but a tracer never hangs on them.
    for (int tries = 0; tries < 20000; tries++) {
        HeldEvent event = {};
        pid_t pid = take_event_of(child, &event);
        int status = event.status;
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            return;
        if (pid == 0) {
            usleep(50);
            continue;
        }
        StopKind kind = classify_stop(status);
        if (!trapped && kind == STOP_TRAP) {
            // Told while the child is stopped, before it can take the signal.
            bool delivery_follows = awaits_sigcont_delivery(child);
            dispatch_event(pid, status, event.usage);
            trapped = true;
            if (!delivery_follows)
                return;
            continue;
        }
        if (trapped && kind == STOP_SIGNAL && WSTOPSIG(status) == SIGCONT)
            dispatch_event(pid, status, event.usage);
        else
            held_events.push_back(event);
        return;
    }
}

// The sweep reads the whole temporary directory, a millisecond or more when it is large: it
// waits for a moment when no tracee needs the tracer, or for the end.
static bool stale_temp_files_swept = false;

static pid_t wait_for_event(int *status, struct rusage *usage)
{
    if (!stale_temp_files_swept) {
        pid_t pid = wait4(-1, status, __WALL | WNOHANG, usage);
        if (pid != 0)
            return pid;
        remove_stale_temp_files();
        stale_temp_files_swept = true;
    }
    int notice_fd = supervisor_fd();
    return notice_fd < 0
               ? wait_for_tracee(status, usage)
               : wait_for_tracee_or_notice(status, usage, notice_fd, !answer_woke_caller_here());
}

int event_loop()
{
    if (atexit(kill_all_tracees) != 0)
        note(nullptr, WARNING, INTERNAL, "atexit() failed");
    install_signal_handlers();

    while (true) {
        free_terminated_tracees();

        if (!held_events.empty()) {
            HeldEvent event = held_events.front();
            held_events.erase(held_events.begin());
            dispatch_event(event.pid, event.status, event.usage);
            continue;
        }

        int status;
        struct rusage usage;
        pid_t pid;
        do
            pid = wait_for_event(&status, &usage);
        while (pid < 0 && errno == EINTR);
        if (pid < 0)
            break;
        if (pid == 0) {
            serve_supervisor();
        } else {
            note_stop_served();
            dispatch_event(pid, status, usage);
        }
    }

    int error = errno;
    if (!stale_temp_files_swept)
        remove_stale_temp_files();
    errno = error;

    if (errno == ECHILD)
        return first_exit_status < 0 ? 255 : first_exit_status;
    note(nullptr, ERROR, SYSTEM, "waitpid()");
    return EXIT_FAILURE;
}

void install_tracer_hooks()
{
    tracer_hooks = {handle_event, restart_stopped_tracee, resume_continued, forget_tracee,
                    collect_events};
}
