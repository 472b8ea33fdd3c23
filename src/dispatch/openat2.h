#pragma once

// openat2's RESOLVE_* restrictions in the guest's terms. The kernel resolves a host path, where
// the guest's root, its bindings and the links that the tracer answers itself are not what the
// guest sees; so the restrictions are checked on the way that the translation took, and the
// kernel is left only those that its own walk of the final component can judge. A scoped
// resolution (RESOLVE_BENEATH, RESOLVE_IN_ROOT) of a directory with no binding below it is the
// kernel's alone, on the guest's own descriptor and path: nothing it reaches differs from the
// guest's view.

#include <linux/openat2.h>

#include "common/types.h"
#include "path/path.h"

struct Tracee;

// The restrictions of one openat2 call, and whether the kernel gets a copy of its structure.
struct OpenHowRules {
    word_t resolve;
    bool copied;
};

// The kernel's errors for the structure of `size` bytes at `address` before it looks at the
// path (EINVAL, E2BIG, EFAULT), with its first bytes in `how`: 0 or a negative errno value.
int read_open_how(const Tracee *tracee, word_t address, word_t size, open_how *how);

// The kernel's errors for the fields of `how`: 0 or -EINVAL.
int check_open_how(const open_how &how);

// Whether the restrictions in `resolve` let the kernel resolve the path itself from the
// directory, in the guest's terms already: a scoped resolution with nothing bound below.
bool is_scoped(word_t resolve);

// The path as the guest's restrictions take it before a translation: inside RESOLVE_IN_ROOT an
// absolute path starts from the directory. -EXDEV for an absolute path under RESOLVE_BENEATH.
int adjust_scoped_path(word_t resolve, char path[OVRIN_PATH_MAX]);

// The guest's errors for the way that a translation took (ELOOP, EXDEV): 0 or a negative errno.
int check_resolution(word_t resolve, const WalkFacts &facts);

// The restrictions left to the kernel, which walks the translated host path from its own root:
// those of the final component.
word_t kernel_resolve_flags(word_t resolve);
