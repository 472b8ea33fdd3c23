/* What probes print: one "label: result" line per call, a result being a value or the name of
 * the errno ("ENOENT"). Included by one guest program each, so everything here is static. */
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>

static const char *error_name(int error)
{
    static char number[16];
    const char *name = strerrorname_np(error);
    if (name != NULL)
        return name;
    snprintf(number, sizeof(number), "errno %d", error);
    return number;
}

/* The result of a call that returned `result`, -1 and errno on failure. */
static void show(const char *label, long result)
{
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: %ld\n", label, result);
}
