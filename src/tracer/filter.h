#pragma once

// The tracer's own seccomp filter: the calls it has work for stop the tracee, every other call
// runs without a stop, and the calls it cannot translate are refused by the kernel.

#include <linux/filter.h>
#include <vector>

#include "arch/sysnum.h"
#include "dispatch/rules.h"
#include "tracee/seccomp_state.h"
#include "tracee/tracee.h"

// The data that stands, while the program is built, where the supervisor's calls go.
constexpr unsigned long NOTIFY_PLACEHOLDER = 0x6f78;

enum FilterVerdict : int {
    FILTER_ALLOW = 0,      // runs without a stop
    FILTER_TRACE = 1,      // stops at its entry
    FILTER_TRACE_EXIT = 2, // stops at its entry and at its exit
    FILTER_REFUSE = 3,     // fails with ENOSYS, without a stop
};

// What the filter answers for `sysnum`: derived from the entry and exit rules, the refused
// calls and the filtered_sysnums of the tracee's extensions.
FilterVerdict filter_verdict(const Tracee *tracee, Sysnum sysnum);
// The condition under which the rules of `sysnum` have work and the filter gives its verdict:
// always, unless its entry and exit rules agree on one (a rule without a condition has work for
// every call). An extension that lists the call has it traced always.
TraceCondition trace_condition(Sysnum sysnum);

// Builds the filter of `tracee` (the first tracee, before its launch); 0 or a negative errno.
int prepare_syscall_filter(const Tracee *tracee);
// The prepared program, empty when none was built.
const std::vector<sock_filter> &prepared_syscall_filter();
// What the prepared filter puts in the event message of a stop at `sysnum` (whatever the
// extensions of the tracee that stops: it was built once, for all).
unsigned long prepared_filter_data(Sysnum sysnum);
// The prepared program's fallback, empty when it asks for no listener.
const std::vector<sock_filter> &prepared_syscall_fallback();
// Whether the prepared program hands calls to the supervisor (where the kernel gives the
// first child a listener; else its fallback traces them).
bool prepared_filter_notifies();
// In the first child, before it executes the command: installs the prepared filter, with
// no_new_privs so that an unprivileged user can, and hands its listener to the tracer. 0 or a
// negative errno; the command runs either way.
int enable_syscall_filtering(const Tracee *tracee);

// Whether this build and kernel can run tracees under the filter, and OVRIN_NO_SECCOMP does
// not turn it off.
bool syscall_filter_available();
