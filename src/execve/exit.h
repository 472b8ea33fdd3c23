#pragma once

// The exit of an execve: the tracee's new identity, and the load script that makes the loader
// map the program and start it.

#include "common/types.h"
#include "tracee/tracee.h"

struct Tracee;
struct LoadInfo;

// A load script laid out for the tracee addresses just below the initial stack pointer S:
// statements, then the strings they point at, then padding that ends exactly at S.
struct LoadScript {
    unsigned char *buffer; // `size` bytes, a child of the context given to build_load_script
    word_t size;
    word_t
        address; // S - size: where the buffer goes, and what the loader finds at its stack pointer
    // The page that the loader maps just after the program, below the heap's base, or 0: the
    // first query of the break finds the heap there.
    word_t heap_anchor;
    // The host paths that the loader opens, in order: the program's, then its interpreter's.
    word_t open_paths[2];
    unsigned nb_opens;
    // The values that the loader puts in the program's auxiliary vector.
    ProgramAuxv auxv;
};

// Lays out the script for `load_info` (the program's record, with its interpreter's) and the
// initial stack pointer `stack_pointer`; a traced program ends with LS_START_TRACED. 0 or
// -ENOMEM.
int build_load_script(const void *context, const LoadInfo *load_info, word_t stack_pointer,
                      bool traced, LoadScript *script);

// Writes the tracee's load script below its stack and points the stack pointer at it. 0 or a
// negative errno value.
int transfer_load_script(Tracee *tracee);

// At a system-call entry: true for the loader's own opening of a file that the script names,
// which needs no translation (its host path was found at the execve). A call from outside the
// loader ends the loader's turn.
bool is_loader_open(Tracee *tracee);

// Called at every execve exit: completes the loader's request to start a traced program, or,
// after a successful execve, updates exe, heap and memory bookkeeping and transfers the script.
void translate_execve_exit(Tracee *tracee);

// At the exec event of a successful execve: when the call's exit needs no stop, does the work
// of its exit here and ends the call, and the tracee goes on without that stop (true).
bool translate_exec_event(Tracee *tracee);
