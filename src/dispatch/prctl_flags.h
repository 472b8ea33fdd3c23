#pragma once

// Two process flags that the tracer must hold its own way, emulated so that the guest reads
// back what it set:
// - dumpable: the kernel refuses a tracer the memory of a process that is not dumpable (even its
//   own tracee), so the guest's process never becomes so, and the flag the guest set is what
//   PR_GET_DUMPABLE answers;
// - no_new_privs: the tracer's system-call filter needs it in every guest process, so
//   PR_GET_NO_NEW_PRIVS answers, and a filter of the guest's own is refused, as if only the
//   guest (or whoever started the tracer) had set it.

#include <linux/filter.h>
#include <optional>
#include <sys/prctl.h>

#include "dispatch/rules.h"
#include "tracee/tracee.h"

// The options that the tracer acts on: the two flags, and a filter of the guest's own
// (PR_SET_SECCOMP); the others run without a stop.
constexpr TraceCondition PRCTL_OPTIONS_WITH_WORK =
    traced_if_one_of(SYSARG_1, {PR_GET_DUMPABLE, PR_SET_DUMPABLE, PR_GET_NO_NEW_PRIVS,
                                PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP});

void translate_prctl_enter(Tracee *tracee);
std::optional<long> translate_prctl_exit(Tracee *tracee);

// Before the kernel installs a filter of the guest's (seccomp's SECCOMP_SET_MODE_FILTER with
// `flags`, or PR_SET_SECCOMP with flags 0) from the program at `program`: -EACCES where the
// kernel would refuse it but for the no_new_privs that the tracer set, else 0 (the kernel's
// own errors come first, and are left to it).
int check_guest_filter_permission(const Tracee *tracee, word_t flags, word_t program);

// Whether a guest's filter may let a call reach the kernel after answering it in the tracer's
// place: a listener's supervisor can reply "continue" (SECCOMP_RET_USER_NOTIF outranks the
// tracer's SECCOMP_RET_TRACE), and a return of the accumulator may be any action. Errors,
// traps and kills outrank the trace too, but the call never runs then.
bool filter_may_pass_calls_on(word_t flags, const sock_filter *program, size_t length);
// The same for the program at `program` in the tracee; false for one the kernel can't read.
bool guest_filter_needs_full_tracing(const Tracee *tracee, word_t flags, word_t program);
