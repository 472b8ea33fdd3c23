#pragma once

// The emulated program break: an anonymous mapping right after the program's last segment,
// since the kernel's own break belongs to the loader.

#include "tracee/tracee.h"

void translate_brk_enter(Tracee *tracee);
void translate_brk_exit(Tracee *tracee);
