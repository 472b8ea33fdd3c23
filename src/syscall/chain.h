#pragma once

// Extra system calls that the tracer makes a tracee issue after its own.

#include "arch/sysnum.h"
#include "tracee/tracee.h"

struct ChainedSyscall {
    Sysnum sysnum;
    word_t args[6];
    ChainedSyscall *next;
};

struct ChainedSyscalls {
    ChainedSyscall *first;
    ChainedSyscall **tail;
};

int register_chained_syscall(Tracee *tracee, Sysnum sysnum, word_t arg1, word_t arg2, word_t arg3,
                             word_t arg4, word_t arg5, word_t arg6);
int restart_original_syscall(Tracee *tracee);
int restart_current_syscall_as_chained(Tracee *tracee);
void force_chain_final_result(Tracee *tracee, word_t value);
void chain_next_syscall(Tracee *tracee);
