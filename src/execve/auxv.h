#pragma once

// The auxiliary vector that the kernel leaves on a new program's stack, read and written at the
// exit of an execve.

#include "common/types.h"

struct Tracee;

struct ElfAuxVector {
    word_t type; // AT_*
    word_t value;
};

// The tracee address of the first entry, found from the current stack pointer, or 0 when the
// stack cannot be read. Only at the exit of an execve.
word_t get_elf_aux_vectors_address(const Tracee *tracee);

// A copy of the vector at `address`, in the tracee's scratch context: a resizable array named
// "ElfAuxVector" whose last element is always {AT_NULL, 0}. Null on a read or allocation failure.
ElfAuxVector *fetch_elf_aux_vectors(const Tracee *tracee, word_t address);

// Appends {type, value} just before the terminator: 0 or -ENOMEM.
int add_elf_aux_vector(ElfAuxVector **vectors, word_t type, word_t value);

// Writes the entries and a terminating pair at `address`, in place: the array must fit in the
// tracee's vector area. 0 or minus the errno of the failed write.
int push_elf_aux_vectors(const Tracee *tracee, const ElfAuxVector *vectors, word_t address);
