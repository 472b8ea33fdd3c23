#include "notify/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "arch/native.h"
#include "common/fd.h"
#include "common/note.h"
#include "common/proc_status.h"
#include "common/talloc.h"
#include "notify/answer.h"
#include "tracee/guest_filters.h"
#include "tracee/hooks.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"

// Linux 6.6: the caller is woken on the supervisor's processor, as a synchronous call would be,
// which spares a wake-up through another processor at every answer.
#ifndef SECCOMP_IOCTL_NOTIF_SET_FLAGS
#define SECCOMP_IOCTL_NOTIF_SET_FLAGS SECCOMP_IOW(4, __u64)
#endif
#ifndef SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP
#define SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP (1UL << 0)
#endif

namespace
{

// The listener, once the first child handed it over; before that, the tracer's end of the
// sockets it comes through.
int listener = -1;
int handover[2] = {-1, -1};

// The namespaces that the tracer resolves paths and checks rights in.
struct NamespaceIds {
    dev_t dev[2];
    ino_t ino[2];
    bool known;
};

NamespaceIds namespace_ids(const char *process)
{
    NamespaceIds ids = {};
    const char *kinds[] = {"user", "mnt"};
    ids.known = true;
    for (int i = 0; i < 2; i++) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%s/ns/%s", process, kinds[i]);
        struct stat status;
        if (stat(path, &status) < 0) {
            ids.known = false;
            return ids;
        }
        ids.dev[i] = status.st_dev;
        ids.ino[i] = status.st_ino;
    }
    return ids;
}

// A task in a user or mount namespace of its own has rights or paths that the tracer lacks: its
// calls are the kernel's to make, on the ptrace path. Looked at once per record, and again
// after it calls unshare or setns.
bool has_own_namespaces(Tracee *tracee)
{
    if (tracee->notify.namespaces_known)
        return tracee->notify.own_namespaces;
    static const NamespaceIds tracer = namespace_ids("self");
    char pid[16];
    snprintf(pid, sizeof(pid), "%d", tracee->pid);
    NamespaceIds ids = namespace_ids(pid);
    bool same = tracer.known && ids.known;
    for (int i = 0; same && i < 2; i++)
        same = ids.dev[i] == tracer.dev[i] && ids.ino[i] == tracer.ino[i];
    tracee->notify.namespaces_known = true;
    tracee->notify.own_namespaces = !same;
    return !same;
}

bool must_send_back(Tracee *tracee)
{
    // Switching to full tracing, or traced by a guest debugger: its calls must show as stops.
    return tracee->seccomp != SECCOMP_ENABLED || tracee->as_ptracee.ptracer != nullptr ||
           tracee->exe == nullptr || has_own_namespaces(tracee);
}

// False when the caller no longer waits (interrupted or killed): its call is made again.
bool send_response(__u64 id, long result, __u32 flags)
{
    seccomp_notif_resp response = {};
    response.id = id;
    response.flags = flags;
    if (result < 0)
        response.error = static_cast<__s32>(result);
    else
        response.val = result;
    int sent;
    do
        sent = ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    while (sent < 0 && errno == EINTR);
    return sent == 0;
}

// Whether a signal that the task does not block waits for it: one that came as the answer
// was sent may have ended the caller's wait first, and the answer is then lost.
bool has_signal_pending(pid_t pid)
{
    unsigned long long pending = 0;
    unsigned long long shared = 0;
    unsigned long long blocked = 0;
    if (read_proc_status_number(pid, "SigPnd", 16, &pending) < 0 ||
        read_proc_status_number(pid, "ShdPnd", 16, &shared) < 0 ||
        read_proc_status_number(pid, "SigBlk", 16, &blocked) < 0)
        return true;
    return ((pending | shared) & ~blocked) != 0;
}

// The kernel makes the call itself from here. One that may block (translated at its entry stop,
// as a FIFO's open sent back) is the kernel's to interrupt as natively, unless a signal may have
// ended the wait for this answer instead: taken for the kernel's, it would fail with EINTR a call
// that natively never waits; held, it is given back once the call is made again.
bool continue_call(Tracee *tracee, const seccomp_notif &notification, bool may_block)
{
    tracee->notify.continued_nr = notification.data.nr;
    tracee->notify.continued_address = notification.data.instruction_pointer;
    bool sent = send_response(notification.id, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
    tracee->notify.continued = sent && may_block && !has_signal_pending(tracee->pid);
    return sent;
}

// The kernel installs the descriptor as the lowest free number of the caller, within its
// RLIMIT_NOFILE, and answers with it in the same step, so that no interrupted caller is left with
// a descriptor it never got.
void install_descriptor(__u64 id, int fd, unsigned flags)
{
    seccomp_notif_addfd addfd = {};
    addfd.id = id;
    addfd.flags = SECCOMP_ADDFD_FLAG_SEND;
    addfd.srcfd = static_cast<__u32>(fd);
    addfd.newfd_flags = flags;
    int installed;
    do
        installed = ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &addfd);
    while (installed < 0 && errno == EINTR);
    // EMFILE and the like are the caller's answer; ENOENT, a caller gone meanwhile.
    if (installed < 0 && errno != ENOENT)
        send_response(id, -errno, 0);
}

// The call restarts on the ptrace path: interrupted in its wait, the caller stops, and resumed
// with PTRACE_SYSCALL it makes the call again, translated at its entry stop; the notification
// that follows is then answered with CONTINUE.
void send_back(Tracee *tracee)
{
    if (ptrace(PTRACE_INTERRUPT, tracee->pid, nullptr, nullptr) == 0)
        tracee->notify.sent_back = true;
    if (tracee->verbose >= 3)
        note(tracee, INFO, INTERNAL, "vpid %lu: notified call sent back",
             static_cast<unsigned long>(tracee->serial));
}

// The kernel's code for a call interrupted by a signal, restarted unless the handler lacks
// SA_RESTART; user space never sees it.
constexpr long KERNEL_ERESTARTSYS = 512;
constexpr long KERNEL_ERESTART_RESTARTBLOCK = 516;
// A tracee holds no more signals than this at once; any beyond is delivered at once.
constexpr size_t MAX_HELD_PER_TRACEE = 8;

// A signal that reached a caller waiting for its answer. Natively these calls are not
// interrupted (the file system answers them at once), but a wait for a notification is, and a
// handler without SA_RESTART would see EINTR. The signal is held back and blocked, so that no
// other one interrupts the call again, the call is made again on the ptrace path, and at its
// exit stop (or an interrupt after one that may wait in the kernel) the mask is put back and the
// signal sent again, to be delivered with its own information.
struct HeldSignal {
    const Tracee *tracee;
    siginfo_t info;
    bool raised;
    // Raised for a call sent back to the ptrace path, which it interrupts as natively: held
    // again, it would send the call back again for ever.
    bool delivered_as_raised;
};
std::vector<HeldSignal> held_signals;

uint64_t signal_bit(int signal)
{
    return uint64_t{1} << (signal - 1);
}

// Whether the call that this signal stop interrupted is one that the supervisor answers.
bool interrupts_answered_call(Tracee *tracee)
{
    // Most signal stops come between calls, or after one that ended: where the restart code
    // shows, that one word rules them out before the whole block is fetched.
    word_t result = 0;
    if (!native_arch.rewinds_before_signal_stop &&
        fetch_one_reg(tracee, SYSARG_RESULT, &result) == 0 &&
        static_cast<long>(result) != -KERNEL_ERESTARTSYS)
        return false;
    if (fetch_regs(tracee) < 0 || !is_answered_call(get_sysnum(tracee, CURRENT)))
        return false;
    // The call that the kernel made for it (a FIFO's open, sent back) is interrupted as natively.
    word_t after = peek_reg(tracee, CURRENT, INSTR_POINTER) +
                   (native_arch.rewinds_before_signal_stop ? native_arch.syscall_instr_length : 0);
    if (tracee->notify.continued && after == tracee->notify.continued_address &&
        static_cast<word_t>(tracee->notify.continued_nr) == peek_reg(tracee, CURRENT, SYSARG_NUM))
        return false;
    if (!native_arch.rewinds_before_signal_stop)
        return static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) == -KERNEL_ERESTARTSYS;
    // The number register and the instruction tell a call about to be made again from one that
    // was about to be made for the first time: both are made before the signal's delivery.
    unsigned char instruction[sizeof(native_arch.syscall_instr)];
    word_t address = peek_reg(tracee, CURRENT, INSTR_POINTER);
    return read_data(tracee, instruction, address, native_arch.syscall_instr_length) == 0 &&
           memcmp(instruction, native_arch.syscall_instr, native_arch.syscall_instr_length) == 0;
}

// After an answer: a tracee that holds signals stops once more, where they are given back.
void ask_for_unblock(Tracee *tracee)
{
    if (!tracee->notify.sigmask_changed || tracee->notify.unblock_pending)
        return;
    if (ptrace(PTRACE_INTERRUPT, tracee->pid, nullptr, nullptr) == 0)
        tracee->notify.unblock_pending = true;
}

void give_back_held_signals(Tracee *tracee, bool for_sent_back_call)
{
    tracee->notify.unblock_pending = false;
    if (!tracee->notify.sigmask_changed)
        return;
    tracee->notify.sigmask_changed = false;
    // Only what the supervisor blocked is unblocked: a mask written back whole could undo what
    // a handler's return or the tracee's own call changed since.
    uint64_t mask = 0;
    if (ptrace(PTRACE_GETSIGMASK, tracee->pid, sizeof(mask), &mask) == 0) {
        mask &= ~tracee->notify.held_sigmask;
        ptrace(PTRACE_SETSIGMASK, tracee->pid, sizeof(mask), &mask);
    }
    tracee->notify.held_sigmask = 0;
    for (HeldSignal &held : held_signals) {
        if (held.tracee != tracee || held.raised)
            continue;
        held.raised = true;
        held.delivered_as_raised = for_sent_back_call;
        syscall(SYS_tkill, tracee->pid, held.info.si_signo);
    }
}

// The synchronous wake-up puts the caller on the supervisor's processor: worth it while one
// caller's answered calls come one after another (a loop of stats), a loss when it has work of
// its own to do there (a program starting, beside a tracer that polls: fork+exec took a fifth
// longer). It is asked for after a few answers to one caller close together with no stop
// between them; older kernels refuse it, and their callers are woken as any sleeper.
constexpr int64_t CLOSE_ANSWERS_NS = 200'000;
constexpr int CLOSE_ANSWERS_FOR_SYNC = 2;
bool sync_wake_up = false;
bool sync_wake_up_refused = false;
// The last notification was served with the synchronous wake-up on: a tracer that polled next
// would keep its caller from running (gcc in a Debian root took a sixth longer so).
bool woke_here = false;
int64_t last_answer_ns = 0;
pid_t last_answered = 0;
int close_answers = 0;

int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void choose_wake_up(pid_t caller)
{
    int64_t now = monotonic_ns();
    bool close = caller == last_answered && now - last_answer_ns < CLOSE_ANSWERS_NS;
    close_answers = close ? close_answers + 1 : 0;
    last_answer_ns = now;
    last_answered = caller;
    bool wanted = close_answers >= CLOSE_ANSWERS_FOR_SYNC;
    if (wanted == sync_wake_up || sync_wake_up_refused)
        return;
    __u64 flags = wanted ? SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP : 0;
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SET_FLAGS, flags) < 0)
        sync_wake_up_refused = true;
    else
        sync_wake_up = wanted;
}

void take_listener()
{
    char byte = 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got;
    do
        got = recvmsg(handover[0], &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    cmsghdr *header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
        memcpy(&listener, CMSG_DATA(header), sizeof(int));
    if (listener < 0)
        set_listener_program({});
    close(handover[0]);
    handover[0] = -1;
}

} // namespace

bool user_notif_available()
{
    if (getenv("OVRIN_NO_USER_NOTIF") != nullptr || getenv("OVRIN_NO_SECCOMP") != nullptr)
        return false;
    __u32 action = SECCOMP_RET_USER_NOTIF;
    return kernel_at_least(5, 9) && process_vm_available() &&
           syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
}

bool prepare_listener_handover()
{
    for (int &end : handover) {
        if (end >= 0)
            close(end);
        end = -1;
    }
    return socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, handover) == 0;
}

void hand_over_listener(int fd)
{
    char byte = fd >= 0 ? 1 : 0;
    iovec data = {&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    // The socket keeps the listener alive for the tracer from here on.
    sendmsg(handover[1], &message, 0);
    close(handover[1]);
    if (fd >= 0)
        close(fd);
}

void close_handover_child_end()
{
    if (handover[1] >= 0)
        close(handover[1]);
    handover[1] = -1;
}

int supervisor_fd()
{
    return listener >= 0 ? listener : handover[0];
}

void serve_supervisor()
{
    woke_here = false;
    if (listener < 0) {
        take_listener();
        return;
    }
    seccomp_notif notification = {};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) < 0)
        return; // the caller is gone already, or a signal came
    choose_wake_up(static_cast<pid_t>(notification.pid));
    woke_here = sync_wake_up;
    Tracee *tracee = find_tracee(static_cast<pid_t>(notification.pid));
    // Every guest task is traced before it runs: no call comes from an unknown one.
    if (tracee == nullptr) {
        send_response(notification.id, -ENOSYS, 0);
        return;
    }
    // Its entry stop came first and failed the call, which went on to the filters as it was
    // made: the entry's error is the answer.
    if (!is_at_syscall_entry(tracee) && tracee->call.deferred_failure == FAILURE_DEFERRED) {
        tracee->call.deferred_failure = DEFERRED_VOIDED;
        send_response(notification.id, tracee->cancelled_result, 0);
        ask_for_unblock(tracee);
        return;
    }
    // Its entry stop came first and translated the call: the kernel makes it. The signals held
    // for one that can't wait are given back at its exit stop, where it is over; an interrupt
    // there could land in the wait of the next answered call instead.
    if (!is_at_syscall_entry(tracee)) {
        bool may_wait = may_wait_in_kernel(get_sysnum(tracee, ORIGINAL));
        continue_call(tracee, notification, may_wait);
        if (may_wait)
            ask_for_unblock(tracee);
        return;
    }
    if (must_send_back(tracee)) {
        send_back(tracee);
        return;
    }

    tracee->notify.continued = false;
    talloc_free_children(tracee->ctx);
    static Answer answer;
    // A loader's open answered for a caller that no longer waits is made again.
    LoaderOpens loader_opens = tracee->loader_opens;
    RestartRequest restart_how = tracee->restart_how;
    answer_call(tracee, notification.data, &answer);
    // What an extension opened for the time of the call (a fake root's permissions) is closed
    // with the scratch context, as at an exit stop; it asks for that stop, which is none here.
    talloc_free_children(tracee->ctx);
    tracee->restart_how = restart_how;
    UniqueFd opened(answer.install_fd);
    if (answer.send_back) {
        tracee->loader_opens = loader_opens;
        send_back(tracee);
        return;
    }
    if (answer.continue_call) {
        if (!continue_call(tracee, notification, false))
            tracee->loader_opens = loader_opens;
        ask_for_unblock(tracee);
        return;
    }
    // Nothing is written for a caller that no longer waits: its call is made again. A bare
    // result needs no such look, for the kernel refuses it for such a caller.
    bool writes = opened.valid() || (answer.result >= 0 && answer.output_size > 0);
    if (writes && ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &notification.id) < 0) {
        tracee->loader_opens = loader_opens;
        return;
    }
    if (opened.valid()) {
        install_descriptor(notification.id, opened.get(), answer.install_flags);
        ask_for_unblock(tracee);
        return;
    }
    if (answer.result >= 0 && write_answer_output(tracee, answer) < 0)
        answer.result = -EFAULT;
    if (tracee->verbose >= 3)
        note(tracee, INFO, INTERNAL, "vpid %lu: notified call %d answered: %ld",
             static_cast<unsigned long>(tracee->serial), notification.data.nr, answer.result);
    if (!send_response(notification.id, answer.result, 0))
        tracee->loader_opens = loader_opens;
    ask_for_unblock(tracee);
}

namespace
{

// A call sent back keeps its signals blocked until the kernel has it: given back at the
// interrupt, they would find it still to be restarted and end it with EINTR, where natively a
// call that does not block never sees them. At the exit of the call made again, it is over: a
// later call at the same address is no longer the kernel's, and the signals held for one that
// never reached the listener (its entry stop made it another call) are given back. One that the
// kernel is to restart keeps them, as it comes to the listener again.
void end_call_made_again(Tracee *tracee)
{
    __ptrace_syscall_info info = {};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tracee->pid, sizeof(info), &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_EXIT)
        return;
    if (info.exit.is_error != 0 && -info.exit.rval >= KERNEL_ERESTARTSYS &&
        -info.exit.rval <= KERNEL_ERESTART_RESTARTBLOCK)
        return;
    if (!tracee->notify.unblock_pending)
        give_back_held_signals(tracee, true);
    tracee->notify.continued = false;
}

} // namespace

bool take_supervisor_stop(Tracee *tracee, int status)
{
    bool interrupt = status >> 8 == (SIGTRAP | PTRACE_EVENT_STOP << 8);
    bool awaited = tracee->notify.sent_back || tracee->notify.unblock_pending;
    if (!interrupt && WIFSTOPPED(status)) {
        if (status >> 8 == (SIGTRAP | 0x80) &&
            (tracee->notify.continued || tracee->notify.sigmask_changed))
            end_call_made_again(tracee);
        // Any stop takes the place of the interrupt's trap (the exit of the call it was sent
        // during, most often): it is asked for again. Not in a group-stop, which it would end.
        if (awaited && status >> 16 != PTRACE_EVENT_STOP)
            ptrace(PTRACE_INTERRUPT, tracee->pid, nullptr, nullptr);
    }
    if (!interrupt || !awaited)
        return false;
    bool sent_back = tracee->notify.sent_back;
    tracee->notify.sent_back = false;
    // After a call that the kernel made for the caller, its signals interrupt it as natively.
    if (sent_back)
        tracee->notify.unblock_pending = false;
    else
        give_back_held_signals(tracee, tracee->notify.continued);
    // A guest debugger's own interrupt may have come with it: that stop is its to see.
    if (tracee->as_ptracee.interrupt_pending)
        return false;
    tracee->running = false;
    if (tracee->seccomp == SECCOMP_DISABLING)
        tracee->seccomp = SECCOMP_DISABLED;
    bool needs_sysexit = tracee->sysexit_pending || tracee->chain.syscalls != nullptr;
    tracee->restart_how = sent_back || tracee->seccomp != SECCOMP_ENABLED || needs_sysexit
                              ? RESTART_SYSCALL
                              : RESTART_CONT;
    restart_tracee(tracee, 0);
    return true;
}

bool holds_signal(Tracee *tracee, int signal)
{
    if (listener < 0)
        return false;
    auto raised = std::find_if(held_signals.begin(), held_signals.end(), [&](const HeldSignal &h) {
        return h.tracee == tracee && h.info.si_signo == signal && h.raised;
    });
    // A guest's filter could refuse the call made again, which would then never be answered;
    // SIGKILL and SIGSTOP can't be blocked.
    bool interrupts = (raised == held_signals.end() || !raised->delivered_as_raised) &&
                      signal != SIGSTOP && is_at_syscall_entry(tracee) &&
                      tracee->seccomp == SECCOMP_ENABLED && tracee->as_ptracee.ptracer == nullptr &&
                      !guest_filters_possible() && interrupts_answered_call(tracee);
    if (!interrupts) {
        if (raised == held_signals.end())
            return false;
        // Sent again by the tracer: delivered with what the first one said.
        ptrace(PTRACE_SETSIGINFO, tracee->pid, nullptr, &raised->info);
        held_signals.erase(raised);
        return false;
    }
    siginfo_t info;
    uint64_t mask = 0;
    // Sent again, it came before the tracee's next answered call was: held once more.
    bool again = raised != held_signals.end();
    if ((!again && std::count_if(held_signals.begin(), held_signals.end(),
                                 [&](const HeldSignal &h) { return h.tracee == tracee; }) >=
                       static_cast<long>(MAX_HELD_PER_TRACEE)) ||
        (!again && ptrace(PTRACE_GETSIGINFO, tracee->pid, nullptr, &info) < 0) ||
        ptrace(PTRACE_GETSIGMASK, tracee->pid, sizeof(mask), &mask) < 0)
        return false;
    uint64_t blocked = mask | signal_bit(signal);
    if (ptrace(PTRACE_SETSIGMASK, tracee->pid, sizeof(blocked), &blocked) < 0)
        return false;
    tracee->notify.held_sigmask |= signal_bit(signal) & ~mask;
    tracee->notify.sigmask_changed = true;
    if (again)
        raised->raised = false;
    else
        held_signals.push_back({tracee, info, false, false});
    // Made again on the ptrace path, as a call sent back: its exit stop gives the signals back
    // once it is over, where they arrive as natively after a call that does not wait.
    tracee->restart_how = RESTART_SYSCALL;
    return true;
}

void forget_held_signals(const Tracee *tracee)
{
    std::erase_if(held_signals, [tracee](const HeldSignal &held) { return held.tracee == tracee; });
}

void note_stop_served()
{
    last_answered = 0;
    woke_here = false;
}

bool answer_woke_caller_here()
{
    return woke_here;
}
