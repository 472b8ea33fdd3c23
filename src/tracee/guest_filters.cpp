/*
 * Interprets classic-BPF seccomp programs in the tracer, over copies of those the guest installs.
 * A copy is read at the installing call's entry and waits as pending; committing it makes it the
 * head of the task's chain, linked through prev to the older filters. Threads and children share
 * the same chunks through talloc references, and each chunk's prev is set once, before it is
 * shared. At a call's entry the registers become a seccomp_data, which is run through the
 * listener's program and then through the chain, to tell whether a guest's trace is being
 * outranked.
 */
#include "tracee/guest_filters.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/ptrace.h>

#include "arch/native.h"
#include "common/talloc.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

namespace
{

// Bounds the index of scratch loads and stores alike.
constexpr uint32_t BPF_MEMORY_WORDS = 16;

// As the kernel compares actions: the kill of a process (its top bit set) is the strongest.
int32_t action_rank(uint32_t verdict)
{
    // As a signed number SECCOMP_RET_KILL_PROCESS (0x80000000) falls below SECCOMP_RET_KILL_THREAD
    // (0), and so below every other action. The mask drops the data bits, so two errno verdicts
    // rank equal.
    return static_cast<int32_t>(verdict & SECCOMP_RET_ACTION_FULL);
}

uint32_t alu(uint16_t operation, uint32_t a, uint32_t operand, bool *fault)
{
    switch (operation) {
    case BPF_ADD:
        return a + operand;
    case BPF_SUB:
        return a - operand;
    case BPF_MUL:
        return a * operand;
    case BPF_DIV:
    case BPF_MOD:
        // The kernel's program ends with 0 on a division by zero.
        if (operand == 0) {
            *fault = true;
            return 0;
        }
        return operation == BPF_DIV ? a / operand : a % operand;
    case BPF_OR:
        return a | operand;
    case BPF_AND:
        return a & operand;
    case BPF_XOR:
        return a ^ operand;
    case BPF_LSH:
        // C++ leaves a 32-bit shift by 32 or more undefined, hence the explicit 0.
        return operand < 32 ? a << operand : 0;
    case BPF_RSH:
        return operand < 32 ? a >> operand : 0;
    case BPF_NEG:
        return -a;
    default:
        *fault = true;
        return 0;
    }
}

bool jump_taken(uint16_t operation, uint32_t a, uint32_t operand)
{
    switch (operation) {
    case BPF_JEQ:
        return a == operand;
    case BPF_JGT:
        return a > operand;
    case BPF_JGE:
        return a >= operand;
    case BPF_JSET:
        return (a & operand) != 0;
    default:
        return false;
    }
}

// Empty until set_listener_program runs; while it is empty, listener_hides_guest_trace answers
// false.
std::vector<sock_filter> listener_program;

// `tracee` drops its hold on its chain and holds `chain` instead.
void hold_chain(Tracee *tracee, GuestFilter *chain)
{
    GuestFilter *old = tracee->guest_filters;
    if (old == chain)
        return;
    // The new reference is taken before the old one is dropped, so that a chain reachable only
    // through the old one isn't freed in between.
    tracee->guest_filters =
        chain != nullptr ? static_cast<GuestFilter *>(talloc_reference(tracee, chain)) : nullptr;
    if (old != nullptr)
        talloc_unlink(tracee, old);
}

} // namespace

uint32_t run_seccomp_program(const sock_filter *program, size_t length, const seccomp_data &data)
{
    uint32_t a = 0;
    uint32_t x = 0;
    uint32_t memory[BPF_MEMORY_WORDS] = {};
    bool fault = false;
    // Jumps add unsigned offsets, so pc only moves forward and the loop ends within `length`
    // steps.
    for (size_t pc = 0; pc < length && !fault; pc++) {
        const sock_filter &instruction = program[pc];
        uint16_t code = instruction.code;
        uint32_t k = instruction.k;
        uint32_t operand = BPF_SRC(code) == BPF_X ? x : k;
        switch (BPF_CLASS(code)) {
        case BPF_LD:
        case BPF_LDX: {
            uint32_t value = 0;
            if (code == (BPF_LD | BPF_W | BPF_ABS)) {
                // Loads are aligned 32-bit words of the 64-byte seccomp_data, so the last valid
                // offset is 60. Offset 16 reads the first half of args[0] and 20 the second.
                if (k % 4 != 0 || k >= sizeof(data))
                    return SECCOMP_RET_KILL_PROCESS;
                memcpy(&value, reinterpret_cast<const char *>(&data) + k, sizeof(value));
            } else if (BPF_MODE(code) == BPF_LEN) {
                value = sizeof(data);
            } else if (BPF_MODE(code) == BPF_IMM) {
                value = k;
            } else if (BPF_MODE(code) == BPF_MEM && k < BPF_MEMORY_WORDS) {
                value = memory[k];
            } else {
                return SECCOMP_RET_KILL_PROCESS;
            }
            (BPF_CLASS(code) == BPF_LD ? a : x) = value;
            break;
        }
        case BPF_ST:
        case BPF_STX:
            if (k >= BPF_MEMORY_WORDS)
                return SECCOMP_RET_KILL_PROCESS;
            memory[k] = BPF_CLASS(code) == BPF_ST ? a : x;
            break;
        case BPF_ALU:
            a = alu(BPF_OP(code), a, operand, &fault);
            // A zero divisor leaves the loop through `fault` and returns 0 below; a fault from
            // another operation means an unknown one.
            if (fault && BPF_OP(code) != BPF_DIV && BPF_OP(code) != BPF_MOD)
                return SECCOMP_RET_KILL_PROCESS;
            break;
        case BPF_JMP:
            // Offsets count from the next instruction, since the loop still adds 1: at pc 3, an
            // offset of 2 goes to 6. A target past the end leaves the loop and gives the kill
            // verdict.
            if (BPF_OP(code) == BPF_JA)
                pc += k;
            else
                pc += jump_taken(BPF_OP(code), a, operand) ? instruction.jt : instruction.jf;
            break;
        case BPF_RET:
            return BPF_RVAL(code) == BPF_A ? a : k;
        case BPF_MISC:
            if (BPF_MISCOP(code) == BPF_TAX)
                x = a;
            else
                a = x;
            break;
        default:
            return SECCOMP_RET_KILL_PROCESS;
        }
    }
    // A division by zero ends the program with 0; running off its end, the kernel never lets.
    return fault ? 0 : SECCOMP_RET_KILL_PROCESS;
}

seccomp_data call_data(const Tracee *tracee, RegVersion version)
{
    seccomp_data data = {};
    data.nr = static_cast<int>(peek_reg(tracee, version, SYSARG_NUM));
    data.arch = native_arch.audit_arch;
    data.instruction_pointer = peek_reg(tracee, version, INSTR_POINTER);
    const Reg args[] = {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6};
    for (size_t i = 0; i < 6; i++)
        data.args[i] = peek_reg(tracee, version, args[i]);
    return data;
}

uint32_t chain_verdict(const GuestFilter *newest, const seccomp_data &data)
{
    uint32_t verdict = SECCOMP_RET_ALLOW;
    for (const GuestFilter *filter = newest; filter != nullptr; filter = filter->prev) {
        uint32_t own = run_seccomp_program(filter->program, filter->length, data);
        // The comparison is strict, so on a tie the newer filter's data stays: with errno 1 from
        // the newest and errno 2 from an older one, the verdict carries 1.
        if (action_rank(own) < action_rank(verdict))
            verdict = own;
    }
    return verdict;
}

GuestFilter *read_guest_filter(const Tracee *tracee, word_t program, const void *context)
{
    sock_fprog header = {};
    // The length is checked before it sizes the allocation below; header.filter is an address in
    // the tracee and must only be read through read_data.
    if (read_data(tracee, &header, program, sizeof(header)) < 0 || header.len == 0 ||
        header.len > BPF_MAXINSNS)
        return nullptr;
    auto *filter = new_zeroed<GuestFilter>(context, "GuestFilter");
    if (filter == nullptr)
        return nullptr;
    filter->program = new_zeroed_array<sock_filter>(filter, header.len, "guest program");
    filter->length = header.len;
    if (filter->program == nullptr ||
        read_data(tracee, filter->program, reinterpret_cast<word_t>(header.filter),
                  header.len * sizeof(sock_filter)) < 0) {
        // The program is a child of the filter, so this frees both.
        talloc_free(filter);
        return nullptr;
    }
    return filter;
}

void copy_pending_guest_filter(Tracee *tracee, word_t program)
{
    // Drops a copy left by an earlier install that was never committed.
    talloc_free(tracee->pending_guest_filter);
    tracee->pending_guest_filter = read_guest_filter(tracee, program, tracee);
}

void commit_guest_filter(Tracee *tracee, bool tsync)
{
    GuestFilter *filter = tracee->pending_guest_filter;
    // Cleared because the chain now owns the filter; otherwise the next copy_pending_guest_filter
    // would free it.
    tracee->pending_guest_filter = nullptr;
    if (filter == nullptr)
        return;
    // The record holds its newest filter as its parent; every other holder by a reference.
    GuestFilter *older = tracee->guest_filters;
    if (older != nullptr) {
        // The new filter must hold the older chain before the tracee lets go of it, or the unlink
        // could free it.
        filter->prev = static_cast<GuestFilter *>(talloc_reference(filter, older));
        talloc_unlink(tracee, older);
    }
    tracee->guest_filters = filter;
    if (!tsync)
        return;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task", tracee->pid);
    DIR *threads = opendir(path);
    if (threads == nullptr)
        return;
    while (const dirent *entry = readdir(threads)) {
        Tracee *thread = find_tracee(static_cast<pid_t>(atoi(entry->d_name)));
        // Each thread swaps its own chain for the caller's whole chain; its old filters live on if
        // something else still refers to them.
        if (thread != nullptr && thread != tracee)
            hold_chain(thread, tracee->guest_filters);
    }
    closedir(threads);
}

void inherit_guest_filters(Tracee *child, const Tracee *parent)
{
    // Only a reference is taken, so a filter that either task commits later goes in front of its
    // own chain and leaves the other's unchanged.
    hold_chain(child, parent->guest_filters);
}

void set_listener_program(const std::vector<sock_filter> &program)
{
    listener_program = program;
}

bool listener_hides_guest_trace(Tracee *tracee, unsigned long *data)
{
    // Fetched again for the translation: the ptracer may change them at the stop it is shown.
    if (tracee->guest_filters == nullptr || listener_program.empty() || fetch_regs(tracee) < 0)
        return false;
    seccomp_data call = call_data(tracee, CURRENT);
    uint32_t own = run_seccomp_program(listener_program.data(), listener_program.size(), call);
    if ((own & SECCOMP_RET_ACTION_FULL) != SECCOMP_RET_USER_NOTIF)
        return false;
    uint32_t guest = chain_verdict(tracee->guest_filters, call);
    // A guest verdict stronger than the listener's, such as an errno, wins in the kernel by
    // itself, and an allow has no stop to show: only a trace is hidden.
    if ((guest & SECCOMP_RET_ACTION_FULL) != SECCOMP_RET_TRACE)
        return false;
    *data = guest & SECCOMP_RET_DATA;
    return true;
}
