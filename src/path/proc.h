#pragma once

// Links under /proc that describe a process in host terms, answered from the tracer's own
// knowledge of its tracees so that the guest sees guest paths.

#include <sys/types.h>

#include "common/types.h"
#include "path/path.h"

struct Tracee;

int readlink_proc(const Tracee *tracee, char result[OVRIN_PATH_MAX], const char *base,
                  const char *component, Comparison comparison);
ssize_t readlink_proc2(const Tracee *tracee, char result[OVRIN_PATH_MAX], const char *referrer);
// Whether `pid` is the tracer itself.
bool is_tracer(pid_t pid);
