#pragma once

#include <cstddef>
#include <cstdint>

// A machine word of the tracee: register values, tracee addresses, system-call arguments.
using word_t = uint64_t;

// Paths are NUL-terminated and fit in PATH_MAX bytes, terminator included.
constexpr size_t OVRIN_PATH_MAX = 4096;
