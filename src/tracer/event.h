#pragma once

// Launch of the first process and the event loop.

#include "tracee/tracee.h"

// Gives the layers below the tracer their way back to it (tracee/hooks.h): before the first
// tracee is started, and by tests that drive those layers alone.
void install_tracer_hooks();

int launch_process(Tracee *tracee, char *const argv[]);
int event_loop();
