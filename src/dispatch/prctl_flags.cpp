#include "dispatch/prctl_flags.h"

#include <cerrno>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include "common/proc_status.h"
#include "common/talloc.h"
#include "tracee/guest_filters.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/seccomp_state.h"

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

// Whoever started the tracer may have set no_new_privs already: then every guest process has it
// of its own right. It never changes in the tracer, which sets it in its first child only.
bool tracer_has_no_new_privs()
{
    static const bool set = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
    return set;
}

// Once the tracer's filter shows, every guest process has the flag from the kernel's view;
// before, the only calls are the first process's own, for that filter.
bool guest_has_no_new_privs(const Tracee *tracee)
{
    return !own_filter_detected() || tracee->no_new_privs || tracer_has_no_new_privs();
}

// CAP_SYS_ADMIN in the process's own user namespace, which lets it install a filter without
// no_new_privs.
bool has_sys_admin(const Tracee *tracee)
{
    constexpr int CAP_SYS_ADMIN_BIT = 21;
    unsigned long long effective = 0;
    return read_proc_status_number(tracee->pid, "CapEff", 16, &effective) == 0 &&
           (effective & (1ULL << CAP_SYS_ADMIN_BIT)) != 0;
}

// The flags this kernel interface defines, and the combinations it refuses before it reads the
// program.
constexpr word_t KNOWN_FILTER_FLAGS =
    SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG | SECCOMP_FILTER_FLAG_SPEC_ALLOW |
    SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC_ESRCH |
    SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV;

bool flags_refused_first(word_t flags)
{
    if ((flags & ~KNOWN_FILTER_FLAGS) != 0)
        return true;
    if ((flags & SECCOMP_FILTER_FLAG_TSYNC) != 0 &&
        (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0 &&
        (flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH) == 0)
        return true;
    return (flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV) != 0 &&
           (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) == 0;
}

} // namespace

void translate_prctl_enter(Tracee *tracee)
{
    if (sets_dumpable(tracee, CURRENT) && tracee->heap != nullptr)
        poke_reg(tracee, SYSARG_2, DUMP_USER);
}

std::optional<long> translate_prctl_exit(Tracee *tracee)
{
    long result = static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
    if (result < 0) {
        talloc_free(tracee->pending_guest_filter);
        tracee->pending_guest_filter = nullptr;
        return {};
    }
    switch (peek_reg(tracee, ORIGINAL, SYSARG_1)) {
    case PR_SET_NO_NEW_PRIVS:
        // The first process's own, for the tracer's filter, is not the guest's.
        if (own_filter_detected())
            tracee->no_new_privs = true;
        return {};
    case PR_GET_NO_NEW_PRIVS:
        return result != 0 && !guest_has_no_new_privs(tracee) ? 0 : result;
    case PR_SET_SECCOMP:
        commit_guest_filter(tracee, false);
        return {};
    default:
        break;
    }

    if (tracee->heap == nullptr)
        return {};
    if (sets_dumpable(tracee, ORIGINAL)) {
        tracee->heap->undumpable = peek_reg(tracee, ORIGINAL, SYSARG_2) == DUMP_DISABLE;
        return {};
    }
    if (peek_reg(tracee, ORIGINAL, SYSARG_1) == PR_GET_DUMPABLE && tracee->heap->undumpable)
        return 0;
    return {};
}

bool filter_may_pass_calls_on(word_t flags, const sock_filter *program, size_t length)
{
    if ((flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0)
        return true;
    for (size_t i = 0; i < length; i++) {
        const sock_filter &instruction = program[i];
        if (BPF_CLASS(instruction.code) != BPF_RET)
            continue;
        if (BPF_RVAL(instruction.code) != BPF_K)
            return true;
        if ((instruction.k & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_USER_NOTIF)
            return true;
    }
    return false;
}

bool guest_filter_needs_full_tracing(const Tracee *tracee, word_t flags, word_t program)
{
    if ((flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) != 0)
        return true;
    const GuestFilter *filter = read_guest_filter(tracee, program, tracee->ctx);
    return filter != nullptr && filter_may_pass_calls_on(flags, filter->program, filter->length);
}

int check_guest_filter_permission(const Tracee *tracee, word_t flags, word_t program)
{
    if (guest_has_no_new_privs(tracee) || flags_refused_first(flags))
        return 0;
    // A program the kernel can't read, or of a length it refuses, fails there first.
    sock_fprog header = {};
    if (read_data(tracee, &header, program, sizeof(header)) < 0 || header.len == 0 ||
        header.len > BPF_MAXINSNS)
        return 0;
    // An extension's fake identity has no capabilities for the kernel to see: its answer stands.
    if (tracee->extensions != nullptr || has_sys_admin(tracee))
        return 0;
    return -EACCES;
}
