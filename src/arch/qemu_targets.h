#pragma once

// The processors that QEMU's user-mode programs emulate, by the name in the program's own
// (qemu-ARCH, qemu-ARCH-static).

#include <cstdint>

// The ELF machine of the processor that the QEMU program `name` (a path or a file name)
// emulates, or 0 when the name tells none.
uint16_t get_qemu_target_machine(const char *name);
