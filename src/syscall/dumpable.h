#pragma once

// prctl's dumpable flag, emulated: the kernel refuses a tracer the memory of a process that is
// not dumpable (even its own tracee), so the guest's process never becomes so, and the flag
// the guest set is what PR_GET_DUMPABLE answers.

#include <optional>

#include "tracee/tracee.h"

void translate_prctl_enter(Tracee *tracee);
std::optional<long> translate_prctl_exit(Tracee *tracee);
