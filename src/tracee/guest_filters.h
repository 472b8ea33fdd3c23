#pragma once

// Copies of the guest's own seccomp programs, kept per task as the kernel keeps its filters
// (inherited by every child, kept across execve), so that the tracer can tell what they would
// have said about a call that its own filter hands to the listener: that verdict outranks a
// guest's trace, which a guest debugger must still see.

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <vector>

#include "tracee/tracee.h"

struct GuestFilter {
    // The filter installed before this one, held by a reference of this one's.
    GuestFilter *prev;
    size_t length;
    sock_filter *program;
};

// What a classic-BPF seccomp program returns for `data`; SECCOMP_RET_KILL_PROCESS for a program
// that the kernel would not have taken (a jump out of it, a bad load), as no verdict is sound.
uint32_t run_seccomp_program(const sock_filter *program, size_t length, const seccomp_data &data);

// The call that the filters see, from the registers of `version`.
seccomp_data call_data(const Tracee *tracee, RegVersion version);

// The kernel's verdict over a chain, newest first: the strongest action, the newest filter's on
// a tie; SECCOMP_RET_ALLOW for no filter.
uint32_t chain_verdict(const GuestFilter *newest, const seccomp_data &data);

// The program of the sock_fprog at `program` in the tracee, a child of `context`; null for one
// the kernel can't read or would refuse for its length.
GuestFilter *read_guest_filter(const Tracee *tracee, word_t program, const void *context);

// At the entry of a call that installs a filter: a copy of the program at `program` in the
// guest, to be taken into the chain if the kernel takes it.
void copy_pending_guest_filter(Tracee *tracee, word_t program);
// At that call's exit, when it succeeded: the copy is the task's newest filter, and with TSYNC
// every thread's.
void commit_guest_filter(Tracee *tracee, bool tsync);
void inherit_guest_filters(Tracee *child, const Tracee *parent);

// The tracer's own program as installed, the one that gives the listener its calls; the
// listener is then in use.
void set_listener_program(const std::vector<sock_filter> &program);

// Whether the call that `tracee` is at the entry of goes to the listener while its own filters
// ask for a trace; then `data` is that trace's data, for the seccomp stop a guest debugger
// would have seen.
bool listener_hides_guest_trace(Tracee *tracee, unsigned long *data);
