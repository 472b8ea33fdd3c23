#pragma once

// Room in a stopped tracee for data that the tracer hands to the kernel with a system call:
// below the stack pointer past the processor's red zone, or, for a thread whose stack can't take
// it, in a scratch area that the tracer maps in the tracee first.

#include <sys/uio.h>

#include "tracee/tracee.h"

constexpr word_t SCRATCH_AREA_SIZE = 256 * 1024;

// Starts the bookkeeping of a stop at which the tracer may place data in the tracee.
void begin_tracee_data(Tracee *tracee);

// `size` bytes of room at the current entry stop. On the stack, the stack pointer moves below
// them, so that a signal frame can't overwrite them. 0 when there is none (the area is then
// `wanted`, or full).
word_t alloc_mem(Tracee *tracee, long size);

// After the data could not be written to room on the stack at `block`: true when it can go to
// the scratch area instead; the stack pointer is then put back and alloc_mem gives room there.
bool move_to_scratch_area(Tracee *tracee, word_t block, word_t size);

// Writes the pieces at `block`, room from alloc_mem, with the tracee's own rights to its memory
// (the pages below a stack may be a guard or read-only): -EFAULT where it couldn't write.
int write_room(Tracee *tracee, word_t block, const struct iovec *pieces, int count);

// Writes `size` bytes to new room, on the stack or else in the scratch area; its address in
// `*address`.
int write_to_new_room(Tracee *tracee, const void *data, word_t size, word_t *address);

// At an entry stop whose translation wanted the scratch area: the call becomes the tracer's
// mmap of it (the guest's call is issued again afterwards). True when that was done.
bool map_scratch_area_first(Tracee *tracee);

// Whether the tracee itself may read its memory from `low` up to `high`, as the kernel does for
// a system call (a tracer's word reads ignore the protections).
bool is_readable_by_tracee(const Tracee *tracee, word_t low, word_t high);
// The same for several ranges at once, in one read.
bool are_readable_by_tracee(const Tracee *tracee, const struct iovec *ranges, int count);

// At an exit stop: true when the call must be issued again with its data in the scratch area,
// after the area was mapped or because the kernel could not read the data from the stack. The
// registers are then set for the new entry.
bool relaunch_with_scratch_area(Tracee *tracee);
