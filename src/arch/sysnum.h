#pragma once

// The tracer's own numbering of system calls, the same on every processor. Rules name calls by
// it; each processor's table maps its native numbers onto it.

#include <cstdint>

#include "common/types.h"

// In the list: the processor has no such call.
constexpr int64_t NO_NR = -1;

enum Sysnum : int32_t {
    // No system call: what an unknown native number reads as, and what cancels a call.
    PR_void = 0,
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number) PR_##name,
#include "arch/sysnum_list.h"
#undef OVRIN_SYSCALL
    PR_NB_SYSNUM,
};

// The system-call conventions a tracee can use; there is only the native one.
enum Abi : int {
    ABI_NATIVE = 0,
};

// Native number -> Sysnum, indexed by the native number.
struct Sysnums {
    const Sysnum *table;
    word_t length;
};

// Fills `out` with the table of `abi`; any ABI but ABI_NATIVE is a programming error.
void get_sysnums(Abi abi, Sysnums *out);

// Runs at every system-call stop, so it stays a bounds check and a read. Numbers past the table,
// -1 included, are PR_void.
inline Sysnum sysnum_from_native(const Sysnums &sysnums, word_t native)
{
    return native < sysnums.length ? sysnums.table[native] : PR_void;
}

// The lowest native number of `sysnum`, or (word_t)-1 for PR_void and for calls the table lacks.
// Rare enough for a linear scan.
word_t native_from_sysnum(const Sysnums &sysnums, Sysnum sysnum);

// The native number of `sysnum` under `abi`, or (word_t)-1: the kernel runs no call numbered -1.
word_t detranslate_sysnum(Abi abi, Sysnum sysnum);

// "void" for PR_void, the name without PR_ for any other value, "" past the end.
const char *stringify_sysnum(Sysnum sysnum);
