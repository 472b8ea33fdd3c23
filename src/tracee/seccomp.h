#pragma once

// System calls refused by a seccomp filter that the tracer did not install.

#include "tracee/tracee.h"

int handle_seccomp_event(Tracee *tracee);
int enable_syscall_filtering(const Tracee *tracee);
