/*
 * Defines the shared hook table, whose pointers are null until installed.
 */
#include "tracee/hooks.h"

TracerHooks tracer_hooks;
