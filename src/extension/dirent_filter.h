#pragma once

// The directory listings of the guest without the files that ovrin keeps in the guest's file
// system: those of -H (".ovrin...") and those of --link2symlink (".l2s..."), whose names also
// show the type and inode of the file they share. One pass serves every extension that filters.

#include "tracee/extension.h"

// Whether the tracee's current call is getdents or getdents64.
bool is_directory_listing(const Tracee *tracee);

// Filters the answer of the current listing call when `extension` is the first of the tracee's
// filtering extensions (the others find it done). 0 or a negative errno value, the call's
// result.
int filter_directory_listing(Tracee *tracee, const Extension *extension);

// The largest answer that is filtered; a larger one reaches the guest as the kernel gave it.
constexpr long MAX_FILTERED_LISTING = 1024 * 1024;
