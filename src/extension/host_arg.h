#pragma once

// What the kernel was given as a path, as an absolute host path: extensions look at the host's
// files behind a call.

#include "arch/arch.h"
#include "common/types.h"
#include "tracee/tracee.h"

// The selector meaning "relative to the working directory".
constexpr Reg FROM_CWD = NB_REG;

// The host path of the path argument `path_reg` (in the `version` registers) relative to the
// descriptor in `dir_fd_reg`: the translation leaves some paths as the guest wrote them. An
// empty path names the descriptor itself. 0 or a negative errno value.
int get_host_path_arg(const Tracee *tracee, RegVersion version, Reg path_reg, Reg dir_fd_reg,
                      char result[OVRIN_PATH_MAX]);

// The host path that a descriptor names, without the " (deleted)" of a removed file.
int get_host_path_fd(const Tracee *tracee, int fd, char result[OVRIN_PATH_MAX]);

// The part after the last '/', or the whole text.
const char *last_component(const char *path);
