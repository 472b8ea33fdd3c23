#include "tracer/filter.h"

#include <array>
#include <cerrno>
#include <cstddef>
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

#include "arch/native.h"
#include "common/assert.h"
#include "common/note.h"
#include "dispatch/rules.h"
#include "notify/answer.h"
#include "notify/supervisor.h"
#include "tracee/extension.h"
#include "tracee/guest_filters.h"

namespace
{

// The program that the first child installs, built in the tracer: the child makes no call but
// the two that install it, since every call it makes is already traced.
std::vector<sock_filter> prepared_program;
// The same program with the calls that the supervisor answers traced instead, for a kernel that
// refuses the first child a listener; empty when the program asks for none.
std::vector<sock_filter> prepared_fallback;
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
            if (entry->sysnum != static_cast<word_t>(sysnum) || (entry->flags & REFUSAL_ONLY) != 0)
                continue;
            verdict = stronger(verdict, (entry->flags & NEEDS_SYSEXIT) != 0 ? FILTER_TRACE_EXIT
                                                                            : FILTER_TRACE);
        }
    }
    return verdict;
}

// The comparison that the calls meeting a TRACED_IF_NOT_ZERO `condition` pass.
scmp_arg_cmp condition_comparison(const TraceCondition &condition)
{
    auto arg = static_cast<unsigned>(condition.arg - SYSARG_1);
    return SCMP_CMP64(arg, SCMP_CMP_NE, 0);
}

// A set of small values is one rule per value in it: a rule compares an argument once.
int add_value_rules(scmp_filter_ctx filter, const TraceCondition &condition, int native,
                    uint32_t action)
{
    auto arg = static_cast<unsigned>(condition.arg - SYSARG_1);
    OVRIN_ASSERT(condition.flag != 0);
    int status = 0;
    for (word_t value = 0; status == 0 && value < 64; value++)
        if (meets_trace_condition(condition, value))
            status = seccomp_rule_add_exact(filter, action, native, 1,
                                            SCMP_CMP64(arg, SCMP_CMP_EQ, value));
    return status;
}

// Any of several bits is one rule per bit: a masked comparison asks for all of its bits.
int add_flag_rules(scmp_filter_ctx filter, const TraceCondition &condition, int native,
                   uint32_t action)
{
    auto arg = static_cast<unsigned>(condition.arg - SYSARG_1);
    OVRIN_ASSERT(condition.flag != 0);
    int status = 0;
    for (word_t bit = 1; status == 0 && bit != 0; bit <<= 1)
        if ((condition.flag & bit) != 0)
            status = seccomp_rule_add_exact(filter, action, native, 1,
                                            SCMP_CMP64(arg, SCMP_CMP_MASKED_EQ, bit, bit));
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

// A call traced under a condition gets the verdict when it meets it and, as any call without a
// rule, runs without a stop otherwise; an extension that lists it has it traced always.
int add_rules(scmp_filter_ctx filter, const Tracee *tracee, Sysnum sysnum, int native,
              FilterVerdict verdict, bool notify)
{
    TraceCondition condition = trace_condition(sysnum);
    uint32_t action = seccomp_action(verdict);
    // Handed to the supervisor, unless an extension watches the call at its stops.
    if (notify && verdict == FILTER_TRACE && is_answered_call(sysnum) &&
        extensions_verdict(tracee, sysnum) == FILTER_ALLOW) {
        NotifyCondition when = notify_condition(sysnum);
        if (when.arg == NO_REG)
            return seccomp_rule_add_exact(filter, SCMP_ACT_TRACE(NOTIFY_PLACEHOLDER), native, 0);
        // Handed over without any of the bits; stopped as before with any of them.
        OVRIN_ASSERT(condition.test == TRACED_ALWAYS);
        auto arg = static_cast<unsigned>(when.arg - SYSARG_1);
        int status = seccomp_rule_add_exact(filter, SCMP_ACT_TRACE(NOTIFY_PLACEHOLDER), native, 1,
                                            SCMP_CMP64(arg, SCMP_CMP_MASKED_EQ, when.bits, 0));
        for (word_t bit = 1; status == 0 && bit != 0; bit <<= 1)
            if ((when.bits & bit) != 0)
                status = seccomp_rule_add_exact(filter, action, native, 1,
                                                SCMP_CMP64(arg, SCMP_CMP_MASKED_EQ, bit, bit));
        return status;
    }
    if (verdict == FILTER_REFUSE || condition.test == TRACED_ALWAYS ||
        extensions_verdict(tracee, sysnum) != FILTER_ALLOW)
        return seccomp_rule_add_exact(filter, action, native, 0);
    if (condition.test == TRACED_IF_ONE_OF)
        return add_value_rules(filter, condition, native, action);
    if (condition.test == TRACED_IF_FLAG)
        return add_flag_rules(filter, condition, native, action);
    return seccomp_rule_add_exact(filter, action, native, 1, condition_comparison(condition));
}

// A run of numbers that the processor's table does not name.
struct UnnamedRange {
    word_t first;
    word_t last; // (word_t)-1: every number from `first` on
};

// Runs shorter than this are left to libseccomp, one rule per number.
constexpr word_t SHORTEST_UNNAMED_RANGE = 8;

std::vector<UnnamedRange> unnamed_ranges(const Sysnums &sysnums)
{
    // The open range takes the numbers past the table and those at its end that it doesn't name.
    word_t end = sysnums.length;
    while (end > 0 && sysnums.table[end - 1] == PR_void)
        end--;
    std::vector<UnnamedRange> ranges;
    for (word_t native = 0; native < end; native++) {
        if (sysnums.table[native] != PR_void)
            continue;
        word_t first = native;
        while (sysnums.table[native + 1] == PR_void) // the number before `end` is named
            native++;
        if (native + 1 - first >= SHORTEST_UNNAMED_RANGE)
            ranges.push_back({first, native});
    }
    ranges.push_back({end, static_cast<word_t>(-1)});
    return ranges;
}

bool in_unnamed_range(const std::vector<UnnamedRange> &ranges, word_t native)
{
    for (const UnnamedRange &range : ranges)
        if (native >= range.first && native <= range.last)
            return true;
    return false;
}

// The calls with work get their verdicts and the refused ones theirs; any call of another ABI is
// refused. Every other call runs without a stop: libseccomp's time grows faster than the number
// of its rules, so the many calls without work have none. The long runs of numbers that the
// table does not name are refused by the program's head (see refuse_unnamed_ranges).
int build_filter(const Tracee *tracee, const std::vector<UnnamedRange> &unnamed, bool notify,
                 scmp_filter_ctx *result)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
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
        if (verdict == FILTER_ALLOW || in_unnamed_range(unnamed, native))
            continue;
        status = add_rules(filter, tracee, sysnums.table[native], static_cast<int>(native), verdict,
                           notify);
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

// Written by hand, as libseccomp has no comparison of the number but equality: for each range,
// the calls of the native ABI below it go on to libseccomp's program and those within it are
// refused. The last range is always open, as it holds the numbers past the table.
std::vector<sock_filter> unnamed_ranges_head(const std::vector<UnnamedRange> &ranges)
{
    OVRIN_ASSERT(!ranges.empty() && ranges.back().last == static_cast<word_t>(-1));
    size_t length = 3;
    for (const UnnamedRange &range : ranges)
        length += range.last == static_cast<word_t>(-1) ? 1 : 2;
    size_t refuse = length++;
    OVRIN_ASSERT(length <= 256); // jump offsets are 8 bits wide
    auto to = [](size_t target, size_t from) { return static_cast<uint8_t>(target - from - 1); };

    std::vector<sock_filter> head;
    head.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    head.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch.audit_arch, 0, to(length, 1)));
    head.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const UnnamedRange &range : ranges) {
        auto first = static_cast<uint32_t>(range.first);
        if (range.last == static_cast<word_t>(-1)) {
            head.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, to(refuse, head.size()),
                                    to(length, head.size())));
            continue;
        }
        head.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, first, 0, to(length, head.size())));
        head.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, static_cast<uint32_t>(range.last), 0,
                                to(refuse, head.size())));
    }
    head.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
    OVRIN_ASSERT(head.size() == length);
    return head;
}

// The flags that extensions refuse, by native number: the filter answers EINVAL itself, so
// that they cost no stop.
struct FlagRefusal {
    uint32_t native;
    uint32_t arg; // 0 to 5
    uint32_t bits;
};

std::vector<FlagRefusal> flag_refusals(const Tracee *tracee)
{
    std::vector<FlagRefusal> refusals;
    if (tracee == nullptr || tracee->extensions == nullptr)
        return refusals;
    for (const Extension *extension = tracee->extensions->first; extension != nullptr;
         extension = extension->next) {
        for (const SysnumFilterEntry *entry = extension->filtered_sysnums;
             entry != nullptr && entry->sysnum != PR_void; entry++) {
            word_t native = detranslate_sysnum(ABI_NATIVE, static_cast<Sysnum>(entry->sysnum));
            // Flags are ints: the kernel reads the low half of the register.
            if (entry->refused_bits == 0 || native == static_cast<word_t>(-1))
                continue;
            OVRIN_ASSERT(entry->refused_arg >= 1 && entry->refused_arg <= 6);
            refusals.push_back({static_cast<uint32_t>(native),
                                static_cast<uint32_t>(entry->refused_arg - 1),
                                static_cast<uint32_t>(entry->refused_bits)});
        }
    }
    return refusals;
}

// For each refusal: the call of the native ABI with any of the bits fails with EINVAL; the
// others go on to the rest of the program. Both processors are little-endian, so the low half
// of an argument is its first word.
std::vector<sock_filter> flag_refusals_head(const std::vector<FlagRefusal> &refusals)
{
    std::vector<sock_filter> head;
    if (refusals.empty())
        return head;
    constexpr size_t BLOCK = 5;
    size_t length = 2 + BLOCK * refusals.size();
    OVRIN_ASSERT(length <= 256);
    head.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    head.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch.audit_arch, 0,
                            static_cast<uint8_t>(length - 2)));
    for (const FlagRefusal &refusal : refusals) {
        head.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        head.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refusal.native, 0, 3));
        auto arg =
            static_cast<uint32_t>(offsetof(seccomp_data, args) + sizeof(uint64_t) * refusal.arg);
        head.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg));
        head.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.bits, 0, 1));
        head.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL));
    }
    OVRIN_ASSERT(head.size() == length);
    return head;
}

int build_program(const Tracee *tracee, bool notify, std::vector<sock_filter> *program)
{
    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    std::vector<UnnamedRange> unnamed = unnamed_ranges(sysnums);
    scmp_filter_ctx filter = nullptr;
    int status = build_filter(tracee, unnamed, notify, &filter);
    if (status < 0)
        return status;
    std::vector<sock_filter> body;
    status = export_program(filter, &body);
    seccomp_release(filter);
    if (status < 0)
        return status;
    *program = flag_refusals_head(flag_refusals(tracee));
    std::vector<sock_filter> ranges = unnamed_ranges_head(unnamed);
    program->insert(program->end(), ranges.begin(), ranges.end());
    program->insert(program->end(), body.begin(), body.end());
    return 0;
}

// libseccomp builds the program with a verdict that no other rule gives where the notification
// goes: the verdict written there is the listener's, or the plain stop of the fallback.
std::vector<sock_filter> with_notify_verdict(std::vector<sock_filter> program, uint32_t verdict)
{
    for (sock_filter &instruction : program)
        if (instruction.code == (BPF_RET | BPF_K) &&
            instruction.k == (SECCOMP_RET_TRACE | NOTIFY_PLACEHOLDER))
            instruction.k = verdict;
    return program;
}

int install_program(const std::vector<sock_filter> &program, unsigned flags)
{
    sock_fprog fprog = {static_cast<unsigned short>(program.size()),
                        const_cast<sock_filter *>(program.data())};
    int status = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &fprog));
    if (status < 0 && errno == ENOSYS && flags == 0)
        status = prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog);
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
    prepared_fallback.clear();
    for (size_t sysnum = 0; sysnum < PR_NB_SYSNUM; sysnum++)
        prepared_exit_stops[sysnum] =
            filter_verdict(tracee, static_cast<Sysnum>(sysnum)) == FILTER_TRACE_EXIT;
    // Most extensions act at the stops of calls they don't list too: under any of those, every
    // call stops.
    bool extensions_leave = true;
    for (const Extension *extension = tracee->extensions ? tracee->extensions->first : nullptr;
         extension != nullptr; extension = extension->next)
        extensions_leave = extensions_leave && extension->leaves_unlisted_calls;
    bool notify = extensions_leave && user_notif_available() && prepare_listener_handover();
    std::vector<sock_filter> built;
    int status = build_program(tracee, notify, &built);
    if (status == 0 && notify) {
        prepared_program = with_notify_verdict(built, SECCOMP_RET_USER_NOTIF);
        prepared_fallback = with_notify_verdict(built, SECCOMP_RET_TRACE | FILTER_MARK);
        set_listener_program(prepared_program);
    } else if (status == 0) {
        prepared_program = built;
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

const std::vector<sock_filter> &prepared_syscall_fallback()
{
    return prepared_fallback;
}

bool prepared_filter_notifies()
{
    return !prepared_fallback.empty();
}

int enable_syscall_filtering(const Tracee *tracee)
{
    if (prepared_program.empty())
        return -EINVAL;
    int status = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (status == 0 && !prepared_fallback.empty()) {
        int listener = install_program(prepared_program, SECCOMP_FILTER_FLAG_NEW_LISTENER);
        if (listener < 0 && tracee->verbose >= 1)
            note(tracee, INFO, SYSTEM, "no listener for the system-call filter");
        if (listener < 0)
            status = install_program(prepared_fallback, 0);
        hand_over_listener(listener);
    } else if (status == 0) {
        status = install_program(prepared_program, 0);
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
    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    scmp_filter_ctx filter = nullptr;
    if (build_filter(nullptr, unnamed_ranges(sysnums), false, &filter) < 0)
        return false;
    seccomp_release(filter);
    return true;
}
