/* load_layout: what program loading leaves in the address space, compared with a native run.
 * Reserves, as an address sanitizer runtime does at start-up, the ranges that it keeps for its
 * shadow memory and prints whether each was free; and tells whether AT_BASE is set (only when
 * there is an interpreter). */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include "print_result.h"

struct Range {
    const char *name;
    unsigned long start;
    unsigned long end;
};

static const struct Range ranges[] = {
#if defined(__x86_64__)
    {"low shadow", 0x7fff8000, 0x8fff7000},
    {"shadow gap", 0x8fff7000, 0x2008fff7000},
    {"high shadow", 0x2008fff7000, 0x10007fff8000},
#endif
    {NULL, 0, 0},
};

int main(void)
{
    for (const struct Range *range = ranges; range->name != NULL; range++) {
        size_t length = range->end - range->start;
        void *got = mmap((void *)range->start, length, PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        long result = got == MAP_FAILED ? -1 : got == (void *)range->start;
        print_result(range->name, result);
        if (got != MAP_FAILED)
            munmap(got, length);
    }
    printf("AT_BASE: %s\n", getauxval(AT_BASE) != 0 ? "set" : "0");
    return 0;
}
