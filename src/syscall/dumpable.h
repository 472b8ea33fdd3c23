#pragma once

// prctl's dumpable flag, emulated: the kernel refuses a tracer the memory of a process that is
// not dumpable (even its own tracee), so the guest's process never becomes so, and the flag
// the guest set is what PR_GET_DUMPABLE answers.

#include <optional>
#include <sys/prctl.h>

#include "syscall/rules.h"
#include "tracee/tracee.h"

// The options that the tracer acts on: the dumpable ones, and a filter of the guest's own
// (PR_SET_SECCOMP); the others run without a stop.
constexpr TraceCondition PRCTL_OPTIONS_WITH_WORK =
    traced_if_one_of(SYSARG_1, {PR_GET_DUMPABLE, PR_SET_DUMPABLE, PR_SET_SECCOMP});

void translate_prctl_enter(Tracee *tracee);
std::optional<long> translate_prctl_exit(Tracee *tracee);
