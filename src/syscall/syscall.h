#pragma once

// The current call's path and data arguments, and what its entry keeps for its exit.

#include "tracee/tracee.h"

// Path arguments a call can have.
constexpr unsigned MAX_PATH_ARGS = 2;

int get_sysarg_path(const Tracee *tracee, char path[OVRIN_PATH_MAX], Reg reg);
int set_sysarg_path(Tracee *tracee, const char *path, Reg reg);
int set_sysarg_data(Tracee *tracee, const void *data, word_t size, Reg reg);

// The host path that path argument `index` of the current call's rule was translated to, kept
// for the exit; null when none was kept (an empty path, a call without an exit rule).
int keep_host_path(Tracee *tracee, unsigned index, const char *host_path);
const char *get_kept_host_path(const Tracee *tracee, unsigned index);

// At the entry of a call whose exit rule runs only when asked (EXIT_STOP_WHEN_ASKED): the exit
// has work this time.
void want_exit_stop(Tracee *tracee);

// Ends the current call as its exit stop would, when its exit work was done at an event stop
// before it: the tracee is restarted to run without that stop.
void end_call_without_exit_stop(Tracee *tracee);
