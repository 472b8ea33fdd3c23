/*
 * Rewrites a guest's request to become undumpable into a harmless one at entry, and at exit
 * records what the guest really asked for, which later queries are answered from. An empty
 * optional leaves the kernel's result in place.
 */
#include "syscall/dumpable.h"

#include <sys/prctl.h>

#include "tracee/reg.h"

namespace
{

// The two values the kernel takes; any other gets its EINVAL.
constexpr word_t DUMP_DISABLE = 0;
constexpr word_t DUMP_USER = 1;

bool sets_dumpable(const Tracee *tracee, RegVersion version)
{
    word_t value = peek_reg(tracee, version, SYSARG_2);
    return peek_reg(tracee, version, SYSARG_1) == PR_SET_DUMPABLE &&
           (value == DUMP_DISABLE || value == DUMP_USER);
}

} // namespace

void translate_prctl_enter(Tracee *tracee)
{
    if (sets_dumpable(tracee, CURRENT) && tracee->heap != nullptr)
        poke_reg(tracee, SYSARG_2, DUMP_USER);
}

std::optional<long> translate_prctl_exit(Tracee *tracee)
{
    if (tracee->heap == nullptr || static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) < 0)
        return {};
    // ORIGINAL, because CURRENT may hold the rewritten value: a request for 0 reads as 1 there.
    if (sets_dumpable(tracee, ORIGINAL)) {
        tracee->heap->undumpable = peek_reg(tracee, ORIGINAL, SYSARG_2) == DUMP_DISABLE;
        return {};
    }
    if (peek_reg(tracee, ORIGINAL, SYSARG_1) == PR_GET_DUMPABLE && tracee->heap->undumpable)
        return 0;
    return {};
}
