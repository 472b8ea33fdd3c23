#pragma once

// Programming errors stop the tracer with the failed condition; these stay on in release builds.
[[noreturn]] void ovrin_assert_failed(const char *condition, const char *file, int line,
                                      const char *function);

#define OVRIN_ASSERT(condition)                                                                    \
    ((condition) ? (void)0 : ovrin_assert_failed(#condition, __FILE__, __LINE__, __func__))
