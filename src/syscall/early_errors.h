#pragma once

// The error that the kernel finds in another argument before it reads a path or an address.

#include "tracee/tracee.h"

// `status`, the failure to read the path or address argument of the call at an entry stop, or
// the error the kernel would give first, when it is cheap to know: bad flags, a bad length, a
// descriptor that is none or no socket.
int error_before_path(const Tracee *tracee, int status);
