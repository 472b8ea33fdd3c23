#pragma once

// The start of a new child of a tracee, and what the layers forget at the end of a record.

#include "tracee/tracee.h"

// At the fork, vfork or clone event of `parent`: the child's record, with what it inherits.
int new_child(Tracee *parent, word_t clone_flags);

// The tracer's hook for a record that goes away.
void forget_tracee(Tracee *tracee);
