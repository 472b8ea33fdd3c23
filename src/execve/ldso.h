#pragma once

// In QEMU mode host programs (QEMU itself among them) find their libraries under /host-rootfs,
// while guest programs run by QEMU get the guest's own dynamic-linker variables through QEMU's
// options.

#include <cstddef>

struct Tracee;
struct ArrayOfXPointers;

// The guest path under which the host root is bound in QEMU mode.
inline constexpr char HOST_ROOTFS[] = "/host-rootfs";

// Whether `variable` is `name` followed by '='.
bool is_env_name(const char *variable, const char *name);

// The comparison of an environment array by variable name: 1, 0, or -errno.
int compare_xpointee_env(ArrayOfXPointers *envp, size_t index, const void *name);

// Moves the dynamic-linker variables of `envp` into `argv` as `set_option` pairs at `index`
// (an `unset_option` pair for LD_LIBRARY_PATH when the environment has none): 0 or -errno.
int ldso_env_passthru(Tracee *tracee, ArrayOfXPointers *envp, ArrayOfXPointers *argv,
                      const char *set_option, const char *unset_option, size_t index);

// The search list of a host program: its RPATH (only without a RUNPATH), the tracer's own
// list, its RUNPATH, then `defaults`, each absolute entry under /host-rootfs. Null lists add
// nothing. 0, or -E2BIG when the text does not fit in `size` bytes.
int build_host_ldso_paths(char *buffer, size_t size, const char *rpath, const char *initial,
                          const char *runpath, const char *defaults);

// Gives the host program at `host_path` its LD_LIBRARY_PATH in `envp`: 1 when its own RPATH or
// RUNPATH was used, 0 otherwise (also when it gives up), -errno for a file it can't read.
int rebuild_host_ldso_paths(Tracee *tracee, const char *host_path, ArrayOfXPointers *envp);
