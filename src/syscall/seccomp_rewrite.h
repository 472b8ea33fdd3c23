#pragma once

// What a call refused by a platform's seccomp filter becomes: another call with the same effect
// that such filters allow, or an answer of the tracer's, one row per refused call.

#include "arch/sysnum.h"
#include "tracee/tracee.h"

enum class TrapAction { COMPLETE, REWRITE };

// REWRITE: the current registers hold the replacement call (the instruction pointer is left
// alone). COMPLETE: *result is the refused call's answer; a call without a row gets -ENOSYS.
TrapAction emulate_refused_call(Tracee *tracee, Sysnum refused, word_t *result);

// At the exit stop of a replacement, while the registers of the refused call are still in
// ORIGINAL_SECCOMP_REWRITE: turns the replacement's answer into the refused call's.
void finish_refused_call(Tracee *tracee);
