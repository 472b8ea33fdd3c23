#pragma once

// Editable images of null-terminated pointer arrays in tracee memory (argv, envp): pointers
// are fetched once, pointees read on demand, and a new array is written only if something
// changed. Elements never touched keep pointing at the tracee's own values.

#include <cstddef>
#include <sys/types.h>

#include "arch/arch.h"
#include "common/types.h"

struct Tracee;
struct ArrayOfXPointers;

struct XPointer {
    word_t remote; // the pointer in the tracee; 0 for a null or a new, unwritten element
    void *local;   // the tracer's copy of the pointee; set means rewritten at push time
};

// The pluggable element type.
using ReadXPointee = int (*)(ArrayOfXPointers *array, size_t index, void **value);
using WriteXPointee = int (*)(ArrayOfXPointers *array, size_t index, const void *value);
// 1 equal, 0 different, -errno on failure.
using CompareXPointee = int (*)(ArrayOfXPointers *array, size_t index, const void *reference);
// Size in bytes of the element's value, or -errno.
using SizeofXPointee = int (*)(ArrayOfXPointers *array, size_t index);

// A chunk named "ArrayOfXPointers" in the owning tracee's scratch context; local copies are
// its children.
struct ArrayOfXPointers {
    XPointer *items; // "XPointer"
    size_t length;   // the terminating null element included
    ReadXPointee read_xpointee;
    WriteXPointee write_xpointee;
    CompareXPointee compare_xpointee;
    SizeofXPointee sizeof_xpointee;
};

// Longest pointee read from the tracee, terminator included.
constexpr size_t XPOINTEE_STRING_MAX = 131071;

// An image of the tracee array whose address is in `reg`: `nb_entries` words, or up to and
// including the first null word when 0 (a null address gives that word alone).
int fetch_array_of_xpointers(Tracee *tracee, ArrayOfXPointers **array, Reg reg, size_t nb_entries);

// The string versions of the element operations, installed by fetch_array_of_xpointers.
int read_xpointee_as_string(ArrayOfXPointers *array, size_t index, char **value);
int write_xpointee_as_string(ArrayOfXPointers *array, size_t index, const char *value);
int sizeof_xpointee_as_string(ArrayOfXPointers *array, size_t index);
int compare_xpointee_generic(ArrayOfXPointers *array, size_t index, const void *reference);

// Writes `count` strings (const char *) into consecutive elements from `index`.
int write_xpointees(ArrayOfXPointers *array, size_t index, size_t count, ...);

// Index of the first element equal to `reference` by the array's comparison, `length` if none.
int find_xpointee(ArrayOfXPointers *array, const void *reference);

// Inserts `delta` empty elements at `index`, or removes the -delta elements before it.
int resize_array_of_xpointers(ArrayOfXPointers *array, size_t index, ssize_t delta);

// Writes the array into fresh tracee memory and points `reg` at it, unless nothing changed.
// A null array is accepted.
int push_array_of_xpointers(ArrayOfXPointers *array, Reg reg);
