#pragma once

// The register cache of a stopped tracee, read once per stop and written back only when changed.

#include "arch/sysnum.h"
#include "tracee/tracee.h"

int fetch_regs(Tracee *tracee);
// One register of the stopped tracee, read on its own where the processor allows it.
int fetch_one_reg(const Tracee *tracee, Reg reg, word_t *value);
word_t peek_reg(const Tracee *tracee, RegVersion version, Reg reg);
void poke_reg(Tracee *tracee, Reg reg, word_t value);
void save_current_regs(Tracee *tracee, RegVersion version);
int push_specific_regs(Tracee *tracee, bool including_sysnum);
inline int push_regs(Tracee *tracee)
{
    return push_specific_regs(tracee, true);
}
void print_current_regs(Tracee *tracee, int level, const char *label);

// Whether the call at this system-call stop came through the tracee's own ABI, the one the
// tracer's numbering and argument registers describe. A kernel too old to tell (before 5.3) has
// the benefit of the doubt.
bool syscall_uses_native_abi(const Tracee *tracee);

// Makes the tracee issue its system-call instruction again when restarted: the instruction
// pointer moves back over it and the number stands where the instruction reads it.
void rewind_syscall_instruction(Tracee *tracee);

// The word of a register block that a selector names, usable without a tracee.
word_t *reg_slot(RegBlock &block, Reg reg);

// The call in the number register of one register version; PR_void for an unknown number.
Sysnum get_sysnum(const Tracee *tracee, RegVersion version);
// Writes the native number of `sysnum` (-1, a cancelled call, when it has none) into CURRENT.
void set_sysnum(Tracee *tracee, Sysnum sysnum);
