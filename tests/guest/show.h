/* What probes print: one "label: result" line per call, a result being a value or the name of
 * the errno ("ENOENT"). Included by one guest program each, so everything here is static inline. */
#pragma once

#include <errno.h>
#include <stdio.h>
#include <string.h>

static inline const char *error_name(int error)
{
    static char number[16];
    const char *name = strerrorname_np(error);
    if (name != NULL)
        return name;
    snprintf(number, sizeof(number), "errno %d", error);
    return number;
}

/* The result of a call that returned `result`, -1 and errno on failure. */
static inline void show(const char *label, long result)
{
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: %ld\n", label, result);
}

/* The same, with the text that a successful call produced. */
static inline void show_text(const char *label, long result, const char *text)
{
    if (result < 0)
        printf("%s: %s\n", label, error_name(errno));
    else
        printf("%s: %ld %s\n", label, result, text);
}
