#pragma once

// The emulated program break: an anonymous mapping right after the program's last segment,
// since the kernel's own break belongs to the loader.

#include "tracee/tracee.h"

// What a new heap has mapped above its base: the C library's first growth of the break (its
// request and 128 KiB of padding) then changes no mapping, and needs no stop at its exit.
constexpr word_t HEAP_RESERVE = 256 * 1024;

void translate_brk_enter(Tracee *tracee);
void translate_brk_exit(Tracee *tracee);
