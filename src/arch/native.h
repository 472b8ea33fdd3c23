#pragma once

#include "arch/arch.h"

// The processor this build runs on; no other code tests which one it is.
#if defined(__x86_64__)
inline const ArchInfo &native_arch = arch_x86_64;
#elif defined(__aarch64__)
inline const ArchInfo &native_arch = arch_aarch64;
#else
#error "ovrin supports only aarch64 and x86_64"
#endif
