/*
 * Keeps a stopped tracee's registers in per-version blocks, so that a stop normally costs one bulk
 * read and at most one round of writes. fetch_regs fills CURRENT, peeks and pokes then work on
 * memory alone, and push_specific_regs sends CURRENT back to the kernel. The regs_were_changed
 * flag links them: pokes that alter a value raise it, saving CURRENT as ORIGINAL lowers it, and a
 * push may return early without it.
 */
#include "tracee/reg.h"

#include <cerrno>
#include <cstddef>
#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/note.h"

// Writing through the returned pointer bypasses regs_were_changed; code that needs the change
// pushed uses poke_reg or raises the flag itself.
word_t *reg_slot(RegBlock &block, Reg reg)
{
    OVRIN_ASSERT(reg >= 0 && reg < NB_REG);
    return &block.words[native_arch.reg_slot[reg]];
}

static word_t reg_value(const RegBlock &block, Reg reg)
{
    return block.words[native_arch.reg_slot[reg]];
}

int fetch_regs(Tracee *tracee)
{
    struct iovec regs = {tracee->regs[CURRENT].words, native_arch.reg_words * sizeof(word_t)};
    long status = ptrace(PTRACE_GETREGSET, tracee->pid, NT_PRSTATUS, &regs);
    if (status < 0)
        return -errno;
    // The kernel shortens iov_len to what it really wrote, so a mismatch means that the slot table
    // doesn't fit this register set.
    OVRIN_ASSERT(regs.iov_len == native_arch.reg_words * sizeof(word_t));
    return 0;
}

int fetch_one_reg(const Tracee *tracee, Reg reg, word_t *value)
{
    if (!native_arch.peeks_one_register)
        return -ENOTSUP;
    RegBlock block = {};
    // PTRACE_PEEKUSER wants a byte offset, so the distance is taken between char pointers: slot 3
    // with 8-byte words gives 24.
    auto offset =
        reinterpret_cast<char *>(reg_slot(block, reg)) - reinterpret_cast<char *>(block.words);
    // The register's value is the return value, and -1 is a valid one; only an errno cleared
    // beforehand tells it from a failure.
    errno = 0;
    long word = ptrace(PTRACE_PEEKUSER, tracee->pid, offset, nullptr);
    if (errno != 0)
        return -errno;
    *value = static_cast<word_t>(word);
    return 0;
}

bool syscall_uses_native_abi(const Tracee *tracee)
{
    if (!native_arch.has_other_abis)
        return true;
    // Only the head of the record is asked for: the kind of stop and the ABI of the call.
    __ptrace_syscall_info info = {};
    constexpr size_t head = offsetof(__ptrace_syscall_info, arch) + sizeof(info.arch);
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tracee->pid, head, &info) < 0)
        return true;
    // PTRACE_SYSCALL_INFO_NONE means that the tracee isn't at a system-call stop, so there is no
    // foreign call to report.
    return info.op == PTRACE_SYSCALL_INFO_NONE || info.arch == native_arch.audit_arch;
}

word_t peek_reg(const Tracee *tracee, RegVersion version, Reg reg)
{
    OVRIN_ASSERT(version < NB_REG_VERSION);
    return reg_value(tracee->regs[version], reg);
}

void poke_reg(Tracee *tracee, Reg reg, word_t value)
{
    word_t *slot = reg_slot(tracee->regs[CURRENT], reg);
    if (*slot == value)
        return;
    *slot = value;
    tracee->regs_were_changed = true;
}

void save_current_regs(Tracee *tracee, RegVersion version)
{
    OVRIN_ASSERT(version < NB_REG_VERSION);
    if (version == CURRENT)
        return;
    tracee->regs[version] = tracee->regs[CURRENT];
    // CURRENT and ORIGINAL are equal from here on, so the flag now tells of changes made after
    // this snapshot. Saves to other versions leave it alone.
    if (version == ORIGINAL)
        tracee->regs_were_changed = false;
}

static void restore_exit_registers(RegBlock &current, const RegBlock &source)
{
    for (unsigned i = 0; i < native_arch.nb_restored_at_exit; i++) {
        Reg reg = native_arch.restored_at_exit[i];
        *reg_slot(current, reg) = reg_value(source, reg);
    }
}

int push_specific_regs(Tracee *tracee, bool including_sysnum)
{
    if (!tracee->regs_were_changed &&
        !(tracee->restore_original_regs && tracee->restore_original_regs_after_seccomp_event))
        return 0;

    // Only the registers listed in restored_at_exit are put back; the others keep their CURRENT
    // values. The seccomp source serves for one push, as its flag is cleared on use.
    if (tracee->restore_original_regs) {
        RegVersion source = ORIGINAL;
        if (tracee->restore_original_regs_after_seccomp_event) {
            source = ORIGINAL_SECCOMP_REWRITE;
            tracee->restore_original_regs_after_seccomp_event = false;
        }
        restore_exit_registers(tracee->regs[CURRENT], tracee->regs[source]);
    }

    // This must precede the general write below, because it may still change the number slot in
    // CURRENT.
    if (native_arch.sysnum_regset != 0 && including_sysnum) {
        word_t current = peek_reg(tracee, CURRENT, SYSARG_NUM);
        word_t original = peek_reg(tracee, ORIGINAL, SYSARG_NUM);
        if (current != original) {
            struct iovec number = {&current, sizeof(current)};
            if (ptrace(PTRACE_SETREGSET, tracee->pid, native_arch.sysnum_regset, &number) < 0)
                return -errno;
            // The kernel takes the number from its own set. With no exit stop to put the
            // register back, it stays as the guest made the call: code reuses it for the next.
            if (tracee->restart_how == RESTART_CONT)
                *reg_slot(tracee->regs[CURRENT], SYSARG_NUM) = original;
        }
    }

    struct iovec regs = {tracee->regs[CURRENT].words, native_arch.reg_words * sizeof(word_t)};
    if (ptrace(PTRACE_SETREGSET, tracee->pid, NT_PRSTATUS, &regs) < 0)
        return -errno;
    return 0;
}

// The number is taken from CURRENT, so a caller that wants the guest's own call again must first
// put SYSARG_NUM back. With a 2-byte instruction, a pointer of 0x1002 becomes 0x1000.
void rewind_syscall_instruction(Tracee *tracee)
{
    RegBlock &current = tracee->regs[CURRENT];
    poke_reg(tracee, INSTR_POINTER,
             reg_value(current, INSTR_POINTER) - native_arch.syscall_instr_length);
    // The slot that the instruction reads can differ from the one where the kernel reports the
    // number: on x86-64, rax and orig_rax. It is indexed directly, hence the flag is raised by
    // hand.
    word_t &number_slot = current.words[native_arch.reexecute_number_slot];
    if (number_slot != reg_value(current, SYSARG_NUM)) {
        number_slot = reg_value(current, SYSARG_NUM);
        tracee->regs_were_changed = true;
    }
}

void print_current_regs(Tracee *tracee, int level, const char *label)
{
    if (tracee->verbose < level)
        return;
    note(tracee, INFO, INTERNAL,
         "vpid %lu: %s: %s(0x%lx, 0x%lx, 0x%lx, 0x%lx, 0x%lx, 0x%lx) = 0x%lx [0x%lx, %d]",
         static_cast<unsigned long>(tracee->serial), label,
         stringify_sysnum(get_sysnum(tracee, CURRENT)), peek_reg(tracee, CURRENT, SYSARG_1),
         peek_reg(tracee, CURRENT, SYSARG_2), peek_reg(tracee, CURRENT, SYSARG_3),
         peek_reg(tracee, CURRENT, SYSARG_4), peek_reg(tracee, CURRENT, SYSARG_5),
         peek_reg(tracee, CURRENT, SYSARG_6), peek_reg(tracee, CURRENT, SYSARG_RESULT),
         peek_reg(tracee, CURRENT, STACK_POINTER), static_cast<int>(ABI_NATIVE));
}

Sysnum get_sysnum(const Tracee *tracee, RegVersion version)
{
    // The kernel reads only the low 32 bits of the number: so must the tracer, or a guest
    // could hide a call from translation behind high bits.
    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    // A register holding 0x100000003 is looked up as 3.
    return sysnum_from_native(sysnums,
                              static_cast<uint32_t>(peek_reg(tracee, version, SYSARG_NUM)));
}

// ORIGINAL keeps the guest's number, and push_specific_regs relies on that difference to notice a
// replaced call.
void set_sysnum(Tracee *tracee, Sysnum sysnum)
{
    poke_reg(tracee, SYSARG_NUM, detranslate_sysnum(ABI_NATIVE, sysnum));
}
