#include "ptrace/ptrace.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "ptrace/wait.h"
#include "tracee/hooks.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"
#include "tracee/stop.h"

namespace
{

// How a request is carried out.
enum RequestKind : uint8_t {
    UNSUPPORTED = 0,
    TRACEME,
    ATTACH,
    SEIZE,                 // ATTACH without a stop, the options given at once
    INTERRUPT,             // a trap of a running or listened-to ptracee
    LISTEN,                // stays in its group-stop, out of sight of wait, until an event
    PEEK,                  // the word read is stored at `data`
    POKE,                  // real request with the same address and data
    RESUME,                // resumes with the signal in `data`, after its own effect
    KILL,                  // real PTRACE_KILL, then resumes with the tracer's own signal
    DETACH,                // the emulated relation only: the tracer goes on tracing
    GET_BLOCK,             // real request into a buffer of `size`, copied to `data`
    SET_BLOCK,             // `size` bytes copied from `data`, then the real request
    SETOPTIONS,            // kept for the wait emulation; no real request
    GETEVENTMSG,           // the message word is stored at `data`
    GETREGSET,             // `data` is the caller's iovec
    SETREGSET,             // the same
    SYSCALL_INFO,          // `addr` is the size of the caller's buffer at `data`
    UNSUPPORTED_WARN_ONCE, // unsupported, with a warning only the first time any of them is asked
    UNKNOWN,
};

// Sizes of the blocks that GET_BLOCK and SET_BLOCK copy.
enum BlockSize : uint8_t { NO_BLOCK = 0, REGS_BLOCK, FPREGS_BLOCK, SIGINFO_BLOCK, SIGMASK_BLOCK };

// The kernel's sigset_t (not the C library's, which is larger).
constexpr word_t KERNEL_SIGSET_SIZE = 8;

// What RESUME does to the ptracee before it restarts.
enum ResumeEffect : uint8_t { NO_EFFECT = 0, HIDE_SYSCALLS, SHOW_SYSCALLS, RESTART_AS_REQUEST };

struct RequestRow {
    word_t request;
    const char *name;
    RequestKind kind;
    BlockSize block = NO_BLOCK;
    ResumeEffect effect = NO_EFFECT;
};

constexpr word_t PTRACE_GET_SYSCALL_INFO_REQUEST = 0x420e;

constexpr RequestRow REQUESTS[] = {
    {0, "PTRACE_TRACEME", TRACEME},
    {1, "PTRACE_PEEKTEXT", PEEK},
    {2, "PTRACE_PEEKDATA", PEEK},
    {3, "PTRACE_PEEKUSER", PEEK},
    {4, "PTRACE_POKETEXT", POKE},
    {5, "PTRACE_POKEDATA", POKE},
    {6, "PTRACE_POKEUSER", POKE},
    {7, "PTRACE_CONT", RESUME, NO_BLOCK, HIDE_SYSCALLS},
    {8, "PTRACE_KILL", KILL},
    {9, "PTRACE_SINGLESTEP", RESUME, NO_BLOCK, RESTART_AS_REQUEST},
    {12, "PTRACE_GETREGS", GET_BLOCK, REGS_BLOCK},
    {13, "PTRACE_SETREGS", SET_BLOCK, REGS_BLOCK},
    {14, "PTRACE_GETFPREGS", GET_BLOCK, FPREGS_BLOCK},
    {15, "PTRACE_SETFPREGS", SET_BLOCK, FPREGS_BLOCK},
    {16, "PTRACE_ATTACH", ATTACH},
    {17, "PTRACE_DETACH", DETACH},
    {18, "PTRACE_GETFPXREGS", UNSUPPORTED_WARN_ONCE},
    {19, "PTRACE_SETFPXREGS", UNSUPPORTED},
    {23, "PTRACE_SET_SYSCALL", POKE},
    {24, "PTRACE_SYSCALL", RESUME, NO_BLOCK, SHOW_SYSCALLS},
    {25, "PTRACE_GET_THREAD_AREA", UNSUPPORTED},
    {26, "PTRACE_SET_THREAD_AREA", UNSUPPORTED},
    {27, "PTRACE_GETVFPREGS", UNSUPPORTED_WARN_ONCE},
    {30, "PTRACE_ARCH_PRCTL", UNSUPPORTED},
    {31, "PTRACE_SYSEMU", UNSUPPORTED},
    {32, "PTRACE_SYSEMU_SINGLESTEP", UNSUPPORTED},
    {33, "PTRACE_SINGLEBLOCK", RESUME, NO_BLOCK, RESTART_AS_REQUEST},
    {0x4200, "PTRACE_SETOPTIONS", SETOPTIONS},
    {0x4201, "PTRACE_GETEVENTMSG", GETEVENTMSG},
    {0x4202, "PTRACE_GETSIGINFO", GET_BLOCK, SIGINFO_BLOCK},
    {0x4203, "PTRACE_SETSIGINFO", SET_BLOCK, SIGINFO_BLOCK},
    {0x4204, "PTRACE_GETREGSET", GETREGSET},
    {0x4205, "PTRACE_SETREGSET", SETREGSET},
    {0x4206, "PTRACE_SEIZE", SEIZE},
    {0x4207, "PTRACE_INTERRUPT", INTERRUPT},
    {0x4208, "PTRACE_LISTEN", LISTEN},
    {0x4209, "PTRACE_PEEKSIGINFO", UNSUPPORTED},
    {0x420a, "PTRACE_GETSIGMASK", GET_BLOCK, SIGMASK_BLOCK},
    {0x420b, "PTRACE_SETSIGMASK", SET_BLOCK, SIGMASK_BLOCK},
    {0x420c, "PTRACE_SECCOMP_GET_FILTER", UNSUPPORTED},
    {0x420d, "PTRACE_SECCOMP_GET_METADATA", UNSUPPORTED},
    // Tracers use it when the kernel has it, and the kernel's answer for the tracer's own stop
    // is the right one: the ptracer sees entries before, and exits after, their translation.
    {PTRACE_GET_SYSCALL_INFO_REQUEST, "PTRACE_GET_SYSCALL_INFO", SYSCALL_INFO},
    {0x420f, "PTRACE_GET_RSEQ_CONFIGURATION", UNSUPPORTED},
    {0x4210, "PTRACE_SET_SYSCALL_USER_DISPATCH_CONFIG", UNSUPPORTED},
    {0x4211, "PTRACE_GET_SYSCALL_USER_DISPATCH_CONFIG", UNSUPPORTED},
};

// A value that no kernel knows: the kernel's answer, once the pid is found a ptracee.
constexpr RequestRow UNKNOWN_REQUEST = {~word_t{0}, "PTRACE_???", UNKNOWN};

const RequestRow &find_request(word_t request)
{
    for (const RequestRow &row : REQUESTS) {
        if (row.request == request)
            return row;
    }
    return UNKNOWN_REQUEST;
}

word_t block_size(BlockSize block)
{
    switch (block) {
    case REGS_BLOCK:
        return native_arch.ptrace_regs_size;
    case FPREGS_BLOCK:
        return native_arch.ptrace_fpregs_size;
    case SIGINFO_BLOCK:
        return sizeof(siginfo_t);
    case SIGMASK_BLOCK:
        return KERNEL_SIGSET_SIZE;
    case NO_BLOCK:
        break;
    }
    return 0;
}

// A register set is a few KiB at most; a larger length from the caller is clamped by the
// kernel anyway.
constexpr word_t MAX_REGSET_SIZE = 64 * 1024;

// The kernel refuses a larger signal number before it resumes anything.
constexpr word_t MAX_SIGNAL = 64;

bool warned_unexpected_ptracee = false;
bool warned_unsupported_once = false;

long real_ptrace(word_t request, pid_t pid, word_t addr, word_t data)
{
    return ptrace(static_cast<__ptrace_request>(request), pid, reinterpret_cast<void *>(addr),
                  reinterpret_cast<void *>(data));
}

long trace_me(Tracee *tracee)
{
    Tracee *parent = tracee->parent;
    if (parent == nullptr || parent == tracee || tracee->as_ptracee.ptracer != nullptr)
        return -EPERM;
    attach_to_ptracer(tracee, parent);

    // A real wait of the parent would never see this new ptracee: interrupt it, and answer it.
    // The interrupt, unlike a signal, reaches no one but the tracer. A running parent may be in
    // a wait that the filter let pass unseen: interrupted, the wait starts again, traced. One
    // stopped by job control waits for nothing now, and must stay stopped.
    bool waits = parent->as_ptracer.waits_in == WAITS_IN_KERNEL;
    bool may_wait_unseen =
        parent->running && !parent->listening && parent->seccomp != SECCOMP_DISABLED;
    if (waits || may_wait_unseen) {
        if (ptrace(PTRACE_INTERRUPT, parent->pid, nullptr, nullptr) < 0)
            note(tracee, WARNING, INTERNAL, "can't wake ptracer %d", parent->pid);
        else if (waits)
            parent->as_ptracer.waits_in = WAITS_IN_OVRIN;
    }

    // A ptracer may want to see every system call.
    if (tracee->seccomp == SECCOMP_ENABLED)
        tracee->seccomp = SECCOMP_DISABLING;
    return 0;
}

// The tracee that an attach names, or null.
Tracee *find_attachable(Tracee *ptracer, pid_t pid)
{
    Tracee *ptracee = get_tracee(ptracer, pid, false);
    // A process whose creation the tracer has not seen yet is no one's to attach.
    return ptracee == nullptr || ptracee->exe == nullptr ? nullptr : ptracee;
}

// Attaches `ptracee` to `ptracer`, or gives the kernel's error when it can't be attached.
long attach_if_allowed(Tracee *ptracee, Tracee *ptracer)
{
    if (ptracee == ptracer || ptracee->as_ptracee.ptracer != nullptr)
        return -EPERM;
    attach_to_ptracer(ptracee, ptracer);
    stop_seccomp_acceleration(ptracee);
    return 0;
}

// 0 when the kernel takes these options, else its error (`unknown_error` for an unknown bit).
long check_options(word_t options, long unknown_error)
{
    if ((options & ~static_cast<word_t>(PTRACE_O_MASK)) != 0)
        return unknown_error;
    // Reserved to privileged checkpointing tools, which the guest is not.
    if ((options & PTRACE_O_SUSPEND_SECCOMP) != 0)
        return -EPERM;
    return 0;
}

long attach(Tracee *ptracer, pid_t pid)
{
    Tracee *ptracee = find_attachable(ptracer, pid);
    if (ptracee == nullptr)
        return -ESRCH;
    long status = attach_if_allowed(ptracee, ptracer);
    if (status < 0)
        return status;
    // A new process is about to stop with the SIGSTOP that starts every tracee: that one is
    // the attach's, or the process would see a second.
    if (ptracee->sigstop != SIGSTOP_IGNORED)
        kill(pid, SIGSTOP);
    return 0;
}

long seize(Tracee *ptracer, pid_t pid, word_t addr, word_t options)
{
    Tracee *ptracee = find_attachable(ptracer, pid);
    if (ptracee == nullptr)
        return -ESRCH;
    if (addr != 0)
        return -EIO;
    long status = check_options(options, -EIO);
    if (status == 0)
        status = attach_if_allowed(ptracee, ptracer);
    if (status < 0)
        return status;
    auto &as_ptracee = ptracee->as_ptracee;
    as_ptracee.seized = true;
    as_ptracee.options = options;
    // It goes on as it ran, its system calls unseen, and every later event is shown.
    as_ptracee.tracing_started = true;
    as_ptracee.ignore_syscalls = true;
    // Seized in a group-stop that the tracer listens to, a process traps at once to show it.
    if (ptracee->listening)
        ptrace(PTRACE_INTERRUPT, ptracee->pid, nullptr, nullptr);
    return 0;
}

// Unlike the other requests, it takes a ptracee that runs.
long interrupt(Tracee *ptracer, pid_t pid)
{
    Tracee *ptracee = get_tracee(ptracer, pid, false);
    if (ptracee == nullptr || ptracee->as_ptracee.ptracer != ptracer)
        return -ESRCH;
    if (!ptracee->as_ptracee.seized)
        return -EIO;
    // The kernel's trap is the one the ptracer expects: stopped at an event, or in a
    // group-stop, or at the exit of the call it was blocked in.
    if (ptrace(PTRACE_INTERRUPT, ptracee->pid, nullptr, nullptr) < 0)
        return -errno;
    ptracee->as_ptracee.interrupt_pending = true;
    return 0;
}

// Only from an event stop (a group-stop or a trap), which the tracer's real tracing shares.
long listen_in_group_stop(Tracee *ptracee)
{
    auto &as_ptracee = ptracee->as_ptracee;
    if (!as_ptracee.seized || (as_ptracee.event_for_ptracer.value >> 16) != PTRACE_EVENT_STOP)
        return -EIO;
    if (as_ptracee.event_for_tracer.pending)
        handle_tracee_event(ptracee, as_ptracee.event_for_tracer.value);
    as_ptracee.event_for_tracer.pending = false;
    ptracee->restart_how = RESTART_LISTEN;
    restart_tracee(ptracee, 0);
    return 0;
}

// Whether the ptracee is restarted into a system call: from its entry stop, or at its
// instruction.
bool is_before_syscall(const Tracee *ptracee)
{
    const KeptEvent &kept = ptracee->as_ptracee.event_for_tracer;
    if (kept.pending && classify_stop(kept.value) == STOP_SYSCALL && is_at_syscall_entry(ptracee))
        return true;
    // The ptracer may have moved the instruction pointer: the tracer's copy is not asked.
    RegBlock regs;
    struct iovec local = {regs.words, native_arch.reg_words * sizeof(word_t)};
    if (ptrace(PTRACE_GETREGSET, ptracee->pid, NT_PRSTATUS, &local) < 0)
        return false;
    uint8_t instruction[sizeof(native_arch.syscall_instr)];
    unsigned length = native_arch.syscall_instr_length;
    return read_data(ptracee, instruction, *reg_slot(regs, INSTR_POINTER), length) == 0 &&
           memcmp(instruction, native_arch.syscall_instr, length) == 0;
}

// A step leaves a system call untranslated, as the kernel makes no system-call stop in it:
// the tracer steps over a call with those stops instead.
void restart_as_step(Tracee *ptracee, int request)
{
    ptracee->as_ptracee.step_over_syscall = is_before_syscall(ptracee);
    ptracee->restart_how = ptracee->as_ptracee.step_over_syscall
                               ? RESTART_SYSCALL
                               : static_cast<RestartRequest>(request);
}

// The ptracee of `ptracer` that a request names, or null.
Tracee *find_ptracee(Tracee *ptracer, pid_t pid)
{
    Tracee *ptracee = get_stopped_ptracee(ptracer, pid, false, __WALL);
    if (ptracee == nullptr) {
        const Tracee *unknown = get_tracee(ptracer, pid, false);
        if (unknown != nullptr && unknown->exe == nullptr && !warned_unexpected_ptracee) {
            warned_unexpected_ptracee = true;
            note(ptracer, WARNING, INTERNAL, "ptrace request to an unexpected ptracee");
        }
        return nullptr;
    }
    if (ptracee->as_ptracee.is_zombie || pid == -1 || ptracee->as_ptracee.ptracer != ptracer)
        return nullptr;
    // Held by the tracer (a stop not handled yet, an emulated wait), it runs for the ptracer.
    if (!ptracee->as_ptracee.stop_shown)
        return nullptr;
    return ptracee;
}

// Restarts the ptracee, first doing the tracer's own processing of the stop it held back.
void resume(Tracee *ptracee, long requested_signal)
{
    ptracee->as_ptracee.seccomp_stop_follows = false;
    ptracee->as_ptracee.shows_seccomp_stop = false;
    KeptEvent &kept = ptracee->as_ptracee.event_for_tracer;
    int signal = kept.value;
    if (kept.pending && classify_stop(kept.value) == STOP_GROUP) {
        // Resumed by any request but PTRACE_LISTEN, a process leaves its group-stop.
        kept.pending = false;
        signal = 0;
        if (ptracee->restart_how == NO_RESTART)
            ptracee->restart_how = RESTART_SYSCALL;
    } else if (kept.pending) {
        signal = handle_tracee_event(ptracee, kept.value);
    }
    if (requested_signal != -1)
        signal = static_cast<int>(requested_signal);
    restart_tracee(ptracee, signal);
}

long store_word(Tracee *ptracer, word_t address, word_t value)
{
    poke_word(ptracer, address, value);
    return errno != 0 ? -errno : 0;
}

long peek(Tracee *ptracer, const Tracee *ptracee, word_t request, word_t addr, word_t data)
{
    errno = 0;
    word_t word = static_cast<word_t>(real_ptrace(request, ptracee->pid, addr, 0));
    if (errno != 0)
        return -errno;
    return store_word(ptracer, data, word);
}

// `addr` goes to the kernel as the caller gave it: the signal-mask requests take their size
// there, which must be the kernel's, and the other requests ignore it.
long get_block(Tracee *ptracer, const Tracee *ptracee, word_t request, word_t size, word_t addr,
               word_t data)
{
    void *buffer = new_zeroed_array<unsigned char>(ptracer->ctx, size, "ptrace buffer");
    if (buffer == nullptr)
        return -ENOMEM;
    if (real_ptrace(request, ptracee->pid, addr, reinterpret_cast<word_t>(buffer)) < 0)
        return -errno;
    return write_data(ptracer, data, buffer, size);
}

long set_block(Tracee *ptracer, const Tracee *ptracee, word_t request, word_t size, word_t addr,
               word_t data)
{
    void *buffer = new_zeroed_array<unsigned char>(ptracer->ctx, size, "ptrace buffer");
    if (buffer == nullptr)
        return -ENOMEM;
    int status = read_data(ptracer, buffer, data, size);
    if (status < 0)
        return status;
    if (real_ptrace(request, ptracee->pid, addr, reinterpret_cast<word_t>(buffer)) < 0)
        return -errno;
    return 0;
}

// The caller's iovec at `data` (its base, and its length in *length), and a local buffer of
// that length, clamped. The buffer's size is in *size; 0 or a negative errno value.
long read_iovec(Tracee *ptracer, word_t data, word_t *base, word_t *length, void **buffer,
                word_t *size)
{
    *base = peek_word(ptracer, data);
    if (errno != 0)
        return -errno;
    *length = peek_word(ptracer, data + sizeof(word_t));
    if (errno != 0)
        return -errno;
    *size = *length < MAX_REGSET_SIZE ? *length : MAX_REGSET_SIZE;
    *buffer = new_zeroed_array<unsigned char>(ptracer->ctx, *size, "ptrace buffer");
    if (*buffer == nullptr)
        return -ENOMEM;
    return 0;
}

long get_regset(Tracee *ptracer, const Tracee *ptracee, word_t type, word_t data)
{
    word_t base = 0, length = 0, size = 0;
    void *buffer = nullptr;
    long status = read_iovec(ptracer, data, &base, &length, &buffer, &size);
    if (status < 0)
        return status;
    struct iovec local = {buffer, size};
    if (real_ptrace(PTRACE_GETREGSET, ptracee->pid, type, reinterpret_cast<word_t>(&local)) < 0)
        return -errno;

    word_t copied = length < local.iov_len ? length : local.iov_len;
    struct iovec piece = {buffer, copied};
    status = writev_data(ptracer, base, &piece, 1);
    if (status < 0)
        return status;
    return store_word(ptracer, data + sizeof(word_t), copied);
}

long set_regset(Tracee *ptracer, const Tracee *ptracee, word_t type, word_t data)
{
    word_t base = 0, length = 0, size = 0;
    void *buffer = nullptr;
    long status = read_iovec(ptracer, data, &base, &length, &buffer, &size);
    if (status < 0)
        return status;
    status = read_data(ptracer, buffer, base, size);
    if (status < 0)
        return status;
    struct iovec local = {buffer, size};
    if (real_ptrace(PTRACE_SETREGSET, ptracee->pid, type, reinterpret_cast<word_t>(&local)) < 0)
        return -errno;
    return 0;
}

// The kernel answers with the size of the whole record and fills at most `size` bytes of it.
long get_syscall_info(Tracee *ptracer, const Tracee *ptracee, word_t size, word_t data)
{
    constexpr word_t MAX_INFO_SIZE = 4096;
    word_t local_size = size < MAX_INFO_SIZE ? size : MAX_INFO_SIZE;
    void *buffer = new_zeroed_array<unsigned char>(ptracer->ctx, MAX_INFO_SIZE, "ptrace buffer");
    if (buffer == nullptr)
        return -ENOMEM;
    long full_size = real_ptrace(PTRACE_GET_SYSCALL_INFO_REQUEST, ptracee->pid, local_size,
                                 reinterpret_cast<word_t>(buffer));
    if (full_size < 0)
        return -errno;
    // The kernel's entry is the seccomp stop's but for its kind and the filter's data.
    auto *info = static_cast<__ptrace_syscall_info *>(buffer);
    if (ptracee->as_ptracee.shows_seccomp_stop && info->op == PTRACE_SYSCALL_INFO_ENTRY) {
        info->op = PTRACE_SYSCALL_INFO_SECCOMP;
        info->seccomp.ret_data = static_cast<uint32_t>(ptracee->as_ptracee.seccomp_data);
        full_size = static_cast<long>(offsetof(__ptrace_syscall_info, seccomp.ret_data) +
                                      sizeof(info->seccomp.ret_data));
    }
    word_t copied = static_cast<word_t>(full_size) < local_size ? full_size : local_size;
    int status = write_data(ptracer, data, buffer, copied);
    if (status < 0)
        return status;
    return full_size;
}

long unsupported(Tracee *ptracer, const RequestRow &row)
{
    if (row.kind != UNSUPPORTED_WARN_ONCE || !warned_unsupported_once)
        note(ptracer, WARNING, INTERNAL, "ptrace request '%s' not supported yet", row.name);
    if (row.kind == UNSUPPORTED_WARN_ONCE)
        warned_unsupported_once = true;
    return -ENOTSUP;
}

} // namespace

void attach_to_ptracer(Tracee *ptracee, Tracee *ptracer)
{
    memset(&ptracee->as_ptracee, 0, sizeof(ptracee->as_ptracee));
    ptracee->as_ptracee.ptracer = ptracer;
    ptracer->as_ptracer.nb_ptracees++;
    // Its waits now need the tracer, and the filter lets most of them run unseen.
    stop_seccomp_acceleration(ptracer);
}

void detach_from_ptracer(Tracee *ptracee)
{
    Tracee *ptracer = ptracee->as_ptracee.ptracer;
    ptracee->as_ptracee.ptracer = nullptr;
    if (ptracer == nullptr)
        return;
    OVRIN_ASSERT(ptracer->as_ptracer.nb_ptracees > 0);
    ptracer->as_ptracer.nb_ptracees--;
}

int translate_ptrace_enter(Tracee *tracee)
{
    set_sysnum(tracee, PR_void);
    return 0;
}

long translate_ptrace_exit(Tracee *ptracer)
{
    word_t request = peek_reg(ptracer, ORIGINAL, SYSARG_1);
    // The kernel reads the pid as an int.
    auto pid = static_cast<pid_t>(peek_reg(ptracer, ORIGINAL, SYSARG_2));
    word_t addr = peek_reg(ptracer, ORIGINAL, SYSARG_3);
    word_t data = peek_reg(ptracer, ORIGINAL, SYSARG_4);
    const RequestRow &row = find_request(request);

    switch (row.kind) {
    case TRACEME:
        return trace_me(ptracer);
    case ATTACH:
        return attach(ptracer, pid);
    case SEIZE:
        return seize(ptracer, pid, addr, data);
    case INTERRUPT:
        return interrupt(ptracer, pid);
    case UNSUPPORTED:
    case UNSUPPORTED_WARN_ONCE:
        return unsupported(ptracer, row);
    default:
        break;
    }

    Tracee *ptracee = find_ptracee(ptracer, pid);
    if (ptracee == nullptr)
        return -ESRCH;

    switch (row.kind) {
    case PEEK:
        return peek(ptracer, ptracee, request, addr, data);
    case POKE:
        if (real_ptrace(request, ptracee->pid, addr, data) < 0)
            return -errno;
        return 0;
    case RESUME:
        if (data > MAX_SIGNAL)
            return -EIO;
        switch (row.effect) {
        case HIDE_SYSCALLS:
            ptracee->as_ptracee.ignore_syscalls = true;
            break;
        case SHOW_SYSCALLS:
            ptracee->as_ptracee.ignore_syscalls = false;
            break;
        case RESTART_AS_REQUEST:
            restart_as_step(ptracee, static_cast<int>(request));
            break;
        case NO_EFFECT:
            break;
        }
        // From the entry stop of a call whose filter's trace the listener outranked, the
        // seccomp stop comes first, as it would have natively.
        if (ptracee->as_ptracee.seccomp_stop_follows) {
            ptracee->as_ptracee.seccomp_stop_follows = false;
            ptracee->as_ptracee.shows_seccomp_stop = true;
            show_to_ptracer(ptracee, SECCOMP_STOP_STATUS, true);
            return 0;
        }
        resume(ptracee, static_cast<long>(data));
        return 0;
    case KILL: {
        long status = real_ptrace(PTRACE_KILL, ptracee->pid, 0, 0);
        long result = status < 0 ? -errno : status;
        resume(ptracee, -1);
        return result;
    }
    case DETACH:
        if (data > MAX_SIGNAL)
            return -EIO;
        detach_from_ptracer(ptracee);
        // As the kernel does, the signal in data is delivered, and only that one: a SIGSTOP
        // of the attach that the ptracer has seen must not stop the process again.
        resume(ptracee, static_cast<long>(data));
        return 0;
    case GET_BLOCK:
    case SET_BLOCK:
        // The kernel checks the size of a mask before it copies anything.
        if (row.block == SIGMASK_BLOCK && addr != KERNEL_SIGSET_SIZE)
            return -EINVAL;
        if (row.kind == GET_BLOCK)
            return get_block(ptracer, ptracee, request, block_size(row.block), addr, data);
        return set_block(ptracer, ptracee, request, block_size(row.block), addr, data);
    case SETOPTIONS: {
        long status = check_options(data, -EINVAL);
        if (status == 0)
            ptracee->as_ptracee.options = data;
        return status;
    }
    case LISTEN:
        return listen_in_group_stop(ptracee);
    case GETEVENTMSG: {
        unsigned long message = ptracee->as_ptracee.seccomp_data;
        if (!ptracee->as_ptracee.shows_seccomp_stop &&
            real_ptrace(PTRACE_GETEVENTMSG, ptracee->pid, 0, reinterpret_cast<word_t>(&message)) <
                0)
            return -errno;
        return store_word(ptracer, data, message);
    }
    case GETREGSET:
        return get_regset(ptracer, ptracee, addr, data);
    case SETREGSET:
        return set_regset(ptracer, ptracee, addr, data);
    case SYSCALL_INFO:
        return get_syscall_info(ptracer, ptracee, addr, data);
    case UNKNOWN:
        return -EIO;
    case TRACEME:
    case ATTACH:
    case SEIZE:
    case INTERRUPT:
    case UNSUPPORTED:
    case UNSUPPORTED_WARN_ONCE:
        break;
    }
    return unsupported(ptracer, row);
}
