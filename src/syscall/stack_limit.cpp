#include "syscall/stack_limit.h"

#include <sys/resource.h>

#include "common/note.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

// A tracee that raises its stack limit raises the tracer's with it; a lower request never
// lowers the tracer's.
int translate_setrlimit_exit(Tracee *tracee, bool is_prlimit)
{
    word_t resource = peek_reg(tracee, ORIGINAL, is_prlimit ? SYSARG_2 : SYSARG_1);
    if (static_cast<int>(resource) != RLIMIT_STACK)
        return 0;

    word_t limits = peek_reg(tracee, ORIGINAL, is_prlimit ? SYSARG_3 : SYSARG_2);
    // prlimit64 without a new limit only asked.
    if (is_prlimit && limits == 0)
        return 0;

    // The soft limit is the first field of struct rlimit.
    uint64_t soft_limit;
    int status = read_data(tracee, &soft_limit, limits, sizeof(soft_limit));
    if (status < 0)
        return status;

    struct rlimit own;
    if (getrlimit(RLIMIT_STACK, &own) < 0) {
        if (tracee->verbose > 0)
            note(tracee, INFO, INTERNAL, "can't get stack limit.");
        return 0;
    }
    if (own.rlim_cur >= soft_limit)
        return 0;

    own.rlim_cur = soft_limit;
    if (setrlimit(RLIMIT_STACK, &own) < 0 && tracee->verbose > 0)
        note(tracee, INFO, INTERNAL, "can't set stack limit.");
    return 0;
}
