#pragma once

// A call that the tracer fails at its entry stop reaches a guest's seccomp filter as no call (the
// voided number), where natively that filter judges the call itself: it may trace it for the
// guest's ptracer, fail it with its own error or kill for it. Where the tracer's own filter
// stops the call or hands it to the supervisor, the call goes on to the filters as it was made
// and is voided at the seccomp stop that must then come (the supervisor answers it with the
// error); where neither comes, a guest's filter answered it. A guest's filter that may let a call
// run after answering it (a listener's CONTINUE) outranks the tracer's stop: then nothing is
// deferred, as the call would run untranslated.

#include "tracee/tracee.h"

// At an entry stop, after its translation: lets a failed call go on to the filters.
void defer_entry_failure(Tracee *tracee);
// At a seccomp stop inside a call: voids a deferred call, which then fails with the entry's error.
void void_deferred_call(Tracee *tracee);
// At an exit stop: translates it; where a guest's filter answered a deferred call, the kernel's
// result stands.
void translate_exit_of_deferred(Tracee *tracee);
