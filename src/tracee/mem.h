#pragma once

// Access to the memory of a stopped tracee: in one call per block where the kernel allows it,
// else word by word through ptrace.

#include <sys/uio.h>

#include "tracee/tracee.h"

int read_data(const Tracee *tracee, void *buffer, word_t address, word_t size);
int write_data(Tracee *tracee, word_t address, const void *buffer, word_t size);
int writev_data(Tracee *tracee, word_t address, const struct iovec *pieces, int count);
int read_string(const Tracee *tracee, char *buffer, word_t address, word_t max_size);
word_t peek_word(const Tracee *tracee, word_t address);
long poke_word(const Tracee *tracee, word_t address, word_t value);
int ptrace_pokedata_or_via_stub(Tracee *tracee, word_t address, word_t word);
int clear_mem(Tracee *tracee, word_t address, word_t size);
void mem_prepare_before_first_execve(Tracee *tracee);
void mem_prepare_after_execve(Tracee *tracee);

// Distance from the loader's entry point to its copy of the store stub.
extern word_t offset_to_pokedata_workaround;

// Forces the store-stub path for every later write (tests, and kernels known to be broken).
void force_pokedata_workaround(bool needed);

// Whether blocks move in one call (process_vm_readv/writev) on this kernel.
bool process_vm_available();
// Makes every later transfer go word by word, as on a kernel without process_vm_readv (tests).
void force_process_vm_off(bool off);
