#pragma once

// The tracer's stack limit follows the tracees' raises of theirs.

#include "tracee/tracee.h"

// At the exit of a successful setrlimit (`is_prlimit` false) or prlimit64: 0, or the negative
// errno of reading the tracee's argument.
int translate_setrlimit_exit(Tracee *tracee, bool is_prlimit);
