#include "tracee/filter.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/assert.h"
#include "common/note.h"
#include "extension/extension.h"
#include "syscall/rules.h"

namespace
{

// The program that the first child installs, built in the tracer: the child makes no call but
// the two that install it, since every call it makes is already traced.
std::vector<sock_filter> prepared_program;
// Which calls the prepared program traces up to their exit.
std::array<bool, PR_NB_SYSNUM> prepared_exit_stops{};

FilterVerdict stronger(FilterVerdict a, FilterVerdict b)
{
    return a > b ? a : b;
}

FilterVerdict extensions_verdict(const Tracee *tracee, Sysnum sysnum)
{
    FilterVerdict verdict = FILTER_ALLOW;
    if (tracee == nullptr || tracee->extensions == nullptr)
        return verdict;
    for (const Extension *extension = tracee->extensions->first; extension != nullptr;
         extension = extension->next) {
        for (const SysnumFilterEntry *entry = extension->filtered_sysnums;
             entry != nullptr && entry->sysnum != PR_void; entry++) {
            if (entry->sysnum != static_cast<word_t>(sysnum))
                continue;
            verdict = stronger(verdict, (entry->flags & NEEDS_SYSEXIT) != 0 ? FILTER_TRACE_EXIT
                                                                            : FILTER_TRACE);
        }
    }
    return verdict;
}

// The comparison that the calls meeting `condition` pass, or (met false) those that don't.
scmp_arg_cmp condition_comparison(const TraceCondition &condition, bool met)
{
    auto arg = static_cast<unsigned>(condition.arg - SYSARG_1);
    switch (condition.test) {
    case TRACED_IF_FLAG:
        return SCMP_CMP64(arg, SCMP_CMP_MASKED_EQ, condition.flag, met ? condition.flag : 0);
    case TRACED_IF_NOT_ZERO:
    case TRACED_IF_ONE_OF: // see add_value_rules
    case TRACED_ALWAYS:
        break;
    }
    return SCMP_CMP64(arg, met ? SCMP_CMP_NE : SCMP_CMP_EQ, 0);
}

// A set of small values is one rule per value from its lowest to its highest (a rule compares an
// argument once), traced or not, and the values below and above run without a stop.
int add_value_rules(scmp_filter_ctx filter, const TraceCondition &condition, int native,
                    uint32_t action)
{
    auto arg = static_cast<unsigned>(condition.arg - SYSARG_1);
    OVRIN_ASSERT(condition.flag != 0);
    word_t low = static_cast<word_t>(__builtin_ctzll(condition.flag));
    word_t high = 63 - static_cast<word_t>(__builtin_clzll(condition.flag));
    int status = 0;
    for (word_t value = low; status == 0 && value <= high; value++)
        status = seccomp_rule_add_exact(
            filter, meets_trace_condition(condition, value) ? action : SCMP_ACT_ALLOW, native, 1,
            SCMP_CMP64(arg, SCMP_CMP_EQ, value));
    if (status == 0 && low > 0)
        status = seccomp_rule_add_exact(filter, SCMP_ACT_ALLOW, native, 1,
                                        SCMP_CMP64(arg, SCMP_CMP_LT, low));
    if (status == 0)
        status = seccomp_rule_add_exact(filter, SCMP_ACT_ALLOW, native, 1,
                                        SCMP_CMP64(arg, SCMP_CMP_GT, high));
    return status;
}

uint32_t seccomp_action(FilterVerdict verdict)
{
    switch (verdict) {
    case FILTER_ALLOW:
        return SCMP_ACT_ALLOW;
    case FILTER_TRACE:
        return SCMP_ACT_TRACE(FILTER_MARK);
    case FILTER_TRACE_EXIT:
        return SCMP_ACT_TRACE(FILTER_MARK | FILTER_NEEDS_SYSEXIT);
    case FILTER_REFUSE:
        break;
    }
    return SCMP_ACT_ERRNO(ENOSYS);
}

// A call traced under a condition gets the verdict when it meets it and runs without a stop
// otherwise; an extension that lists it has it traced always.
int add_rules(scmp_filter_ctx filter, const Tracee *tracee, Sysnum sysnum, int native,
              FilterVerdict verdict)
{
    TraceCondition condition = trace_condition(sysnum);
    if (verdict == FILTER_ALLOW || condition.test == TRACED_ALWAYS ||
        extensions_verdict(tracee, sysnum) != FILTER_ALLOW)
        return seccomp_rule_add_exact(filter, seccomp_action(verdict), native, 0);
    if (condition.test == TRACED_IF_ONE_OF)
        return add_value_rules(filter, condition, native, seccomp_action(verdict));
    int status = seccomp_rule_add_exact(filter, seccomp_action(verdict), native, 1,
                                        condition_comparison(condition, true));
    if (status == 0)
        status = seccomp_rule_add_exact(filter, SCMP_ACT_ALLOW, native, 1,
                                        condition_comparison(condition, false));
    return status;
}

// Every number the processor's table names gets its verdict; any other number, and any call of
// another ABI, is refused.
int build_filter(const Tracee *tracee, scmp_filter_ctx *result)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
    if (filter == nullptr)
        return -ENOMEM;
    int status = seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
    if (status == 0)
        status = seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1);
    // A balanced tree of comparisons rather than one comparison after the other.
    if (status == 0 && seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2) != 0)
        status = 0; // older libraries: a linear program does the same, more slowly

    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    for (word_t native = 0; status == 0 && native < sysnums.length; native++) {
        FilterVerdict verdict = is_refused_native_sysnum(sysnums, native)
                                    ? FILTER_REFUSE
                                    : filter_verdict(tracee, sysnums.table[native]);
        if (verdict == FILTER_REFUSE)
            continue; // the default action
        status =
            add_rules(filter, tracee, sysnums.table[native], static_cast<int>(native), verdict);
    }
    if (status != 0) {
        seccomp_release(filter);
        return status;
    }
    *result = filter;
    return 0;
}

// libseccomp writes its programs to a file only.
int export_program(scmp_filter_ctx filter, std::vector<sock_filter> *program)
{
    int fd = static_cast<int>(syscall(SYS_memfd_create, "ovrin-filter", MFD_CLOEXEC));
    if (fd < 0) {
        FILE *file = tmpfile();
        if (file == nullptr)
            return -errno;
        fd = dup(fileno(file));
        fclose(file);
        if (fd < 0)
            return -errno;
    }
    int status = seccomp_export_bpf(filter, fd);
    struct stat file_status;
    if (status == 0 && fstat(fd, &file_status) < 0)
        status = -errno;
    if (status == 0) {
        program->resize(static_cast<size_t>(file_status.st_size) / sizeof(sock_filter));
        size_t size = program->size() * sizeof(sock_filter);
        if (pread(fd, program->data(), size, 0) != static_cast<ssize_t>(size))
            status = -EIO;
    }
    close(fd);
    return status;
}

} // namespace

TraceCondition trace_condition(Sysnum sysnum)
{
    const EntryRule *entry = find_entry_rule(sysnum);
    bool exit = find_exit_rule(sysnum) != nullptr;
    if (entry != nullptr && exit)
        return entry->traced_when == find_exit_condition(sysnum) ? entry->traced_when
                                                                 : TraceCondition{};
    if (entry != nullptr)
        return entry->traced_when;
    return find_exit_condition(sysnum);
}

FilterVerdict filter_verdict(const Tracee *tracee, Sysnum sysnum)
{
    if (is_refused_call(sysnum))
        return FILTER_REFUSE;

    FilterVerdict verdict = FILTER_ALLOW;
    if (find_entry_rule(sysnum) != nullptr)
        verdict = FILTER_TRACE;
    // An exit that the entry asks for when it has work is no reason to stop at every exit.
    if (find_exit_rule(sysnum) != nullptr)
        verdict = find_exit_stop(sysnum) == EXIT_STOP_ALWAYS ? FILTER_TRACE_EXIT : FILTER_TRACE;
    return stronger(verdict, extensions_verdict(tracee, sysnum));
}

int prepare_syscall_filter(const Tracee *tracee)
{
    prepared_program.clear();
    for (size_t sysnum = 0; sysnum < PR_NB_SYSNUM; sysnum++)
        prepared_exit_stops[sysnum] =
            filter_verdict(tracee, static_cast<Sysnum>(sysnum)) == FILTER_TRACE_EXIT;
    scmp_filter_ctx filter = nullptr;
    int status = build_filter(tracee, &filter);
    if (status == 0) {
        status = export_program(filter, &prepared_program);
        seccomp_release(filter);
    }
    if (status < 0) {
        prepared_program.clear();
        if (tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL, "system-call filter not built: %s", strerror(-status));
    }
    return status;
}

const std::vector<sock_filter> &prepared_syscall_filter()
{
    return prepared_program;
}

unsigned long prepared_filter_data(Sysnum sysnum)
{
    bool exit = sysnum > PR_void && sysnum < PR_NB_SYSNUM && prepared_exit_stops[sysnum];
    return FILTER_MARK | (exit ? FILTER_NEEDS_SYSEXIT : 0);
}

int enable_syscall_filtering(const Tracee *tracee)
{
    if (prepared_program.empty())
        return -EINVAL;
    sock_fprog program = {static_cast<unsigned short>(prepared_program.size()),
                          prepared_program.data()};
    int status = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (status == 0) {
        status = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program));
        if (status < 0 && errno == ENOSYS)
            status = prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
    }
    if (status < 0) {
        status = -errno;
        if (tracee->verbose >= 1)
            note(tracee, INFO, INTERNAL, "system-call filter not installed: %s", strerror(-status));
    }
    return status;
}

bool syscall_filter_available()
{
    if (getenv("OVRIN_NO_SECCOMP") != nullptr)
        return false;
    // -1 (EINVAL) on a kernel built without seccomp.
    if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0)
        return false;
    scmp_filter_ctx filter = nullptr;
    if (build_filter(nullptr, &filter) < 0)
        return false;
    seccomp_release(filter);
    return true;
}
