/* The result line of the probes: "LABEL = VALUE", or the errno's name for a failed call.
 * strerrorname_np needs _GNU_SOURCE before the first system header. */
#pragma once
#include <errno.h>
#include <stdio.h>
#include <string.h>

static inline void print_result(const char *label, long result)
{
    if (result < 0) {
        const char *name = strerrorname_np(errno);
        printf("%s = %s\n", label, name != NULL ? name : "unknown errno");
    } else {
        printf("%s = %ld\n", label, result);
    }
}
