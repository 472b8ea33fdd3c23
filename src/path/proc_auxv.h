#pragma once

// The auxiliary vector of a guest process as /proc shows it: the kernel's describes the loader
// that it started, not the program that the loader started.

#include <cstddef>

#include "common/types.h"
#include "path/path.h"

struct Tracee;
struct ProgramAuxv;

// Puts the program's values in a vector of the kernel's (`nb_words` words, type and value
// pairs, possibly cut short): where it is, its program headers, its entry and its
// interpreter's base. Its name is the kernel's AT_EXECFN, where the loader wrote it.
void apply_program_auxv(const ProgramAuxv &program, word_t *words, size_t nb_words);

// For a call that opens `host_path` for reading only: when it is /proc/N/auxv (or
// /proc/N/task/T/auxv) of a guest process, replaces it with the path of a copy that holds the
// program's vector; the copy lasts until the next call of `tracee`. 0, or minus errno.
int substitute_proc_auxv(Tracee *tracee, char host_path[OVRIN_PATH_MAX]);
