#pragma once

// Resolution of guest paths inside the guest view, component by component.

#include "common/types.h"
#include "path/path.h"

struct Tracee;
struct stat;

// `recursion_level` counts the links already followed in the lookup that `user_path` is part of.
// `alike`, when given, tells whether every component and link target met had the same path on
// both sides and no emulated link was met: the kernel would take the same way through the
// guest's own string.
// `facts`, when given, receives the links and process links followed.
int canonicalize(Tracee *tracee, const char *user_path, FinalName final_name,
                 char guest_path[OVRIN_PATH_MAX], unsigned int recursion_level,
                 bool *alike = nullptr, WalkFacts *facts = nullptr);
inline int canonicalize(Tracee *tracee, const char *user_path, bool deref_final,
                        char guest_path[OVRIN_PATH_MAX], unsigned int recursion_level)
{
    return canonicalize(tracee, user_path, deref_final ? FOLLOW_LINK : KEEP_LINK, guest_path,
                        recursion_level);
}
// The host path of a guest component, and what it is: 1 for a link, 0 for a directory or any
// final component, else a negative errno value. `examine` false: a final component that is
// not followed, looked at only where glue may stand for it.
int substitute_binding_stat(Tracee *tracee, Finality finality, unsigned int recursion_level,
                            const char *guest_path, char host_path[OVRIN_PATH_MAX],
                            bool examine = true);
// stat of a host path, from what lstat told the current translation when it was no link; 0 or a
// negative errno value.
int stat_examined(const char *host_path, struct stat *status);
// Called at each translation and each canonicalization: the guest may have changed any path
// meanwhile.
void forget_examined_paths();
