#pragma once

// prctl's dumpable flag, emulated: the kernel refuses a tracer the memory of a process that is
// not dumpable (even its own tracee), so the guest's process never becomes so, and the flag
// the guest set is what PR_GET_DUMPABLE answers.

#include <optional>
#include <sys/prctl.h>

#include "syscall/rules.h"
#include "tracee/tracee.h"

// The options that the handlers act on; the others run without a stop.
static_assert(PR_SET_DUMPABLE == PR_GET_DUMPABLE + 1);
constexpr TraceCondition DUMPABLE_OPTIONS = {TRACED_IF_BETWEEN, SYSARG_1, PR_GET_DUMPABLE,
                                             PR_SET_DUMPABLE};

void translate_prctl_enter(Tracee *tracee);
std::optional<long> translate_prctl_exit(Tracee *tracee);
