#pragma once

// The host's files as a tracee sees them. A process in a mount namespace of its own (a guest's
// unshare or setns) has its own mounts, which the tracer, in its namespace, does not see: it
// reaches them through the process's root link in /proc, as its ptracer may.

#include "common/types.h"

struct Tracee;

// Room for a host path seen through a process's root link.
constexpr size_t HOST_VIEW_MAX = OVRIN_PATH_MAX + 32;

// The view of the translations that follow: `tracee`'s own.
void set_host_view(const Tracee *tracee);

// `host_path` as the current view has it: itself, or the same path through the process's root
// link, written into `buffer`.
const char *in_host_view(const char *host_path, char buffer[HOST_VIEW_MAX]);
