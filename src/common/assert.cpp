#include "common/assert.h"

#include <cstdio>
#include <cstdlib>

void ovrin_assert_failed(const char *condition, const char *file, int line, const char *function)
{
    fprintf(stderr, "ovrin: %s:%d: %s: Assertion `%s' failed.\n", file, line, function, condition);
    fflush(stderr);
    abort();
}
