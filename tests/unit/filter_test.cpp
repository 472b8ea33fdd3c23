// The tracer's system-call filter, run as the kernel runs it (by the tracer's own interpreter of
// classic BPF, which it runs before it lets a failed call go on), fed with the seccomp data of
// each call.

#include <array>
#include <cstddef>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <talloc.h>
#include <vector>

#include "arch/sysnum.h"
#include "dispatch/rules.h"
#include "notify/answer.h"
#include "tracee/extension.h"
#include "tracee/guest_filters.h"
#include "tracee/tracee.h"
#include "tracer/filter.h"

namespace
{

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr uint32_t OTHER_ARCH = AUDIT_ARCH_I386; // int 0x80
#else
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr uint32_t OTHER_ARCH = AUDIT_ARCH_ARM;
#endif

// The arguments of the call, in the order of its registers.
using Args = std::array<uint64_t, 6>;

uint32_t run_filter(const std::vector<sock_filter> &program, uint32_t nr, uint32_t arch,
                    const Args &args = {})
{
    seccomp_data data = {};
    data.nr = static_cast<int>(nr);
    data.arch = arch;
    for (size_t i = 0; i < args.size(); i++)
        data.args[i] = args[i];
    return run_seccomp_program(program.data(), program.size(), data);
}

constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
constexpr uint32_t REFUSED = SECCOMP_RET_ERRNO | ENOSYS;
constexpr uint32_t TRACED = SECCOMP_RET_TRACE | FILTER_MARK;
constexpr uint32_t TRACED_WITH_EXIT = TRACED | FILTER_NEEDS_SYSEXIT;
constexpr uint32_t NOTIFIED = SECCOMP_RET_USER_NOTIF;

uint32_t native(Sysnum sysnum)
{
    return static_cast<uint32_t>(detranslate_sysnum(ABI_NATIVE, sysnum));
}

const SysnumFilterEntry EXTENSION_CALLS[] = {
    {PR_getppid, 0},
    {PR_getuid, NEEDS_SYSEXIT},
    {PR_void, 0},
};

int filtering_extension(Extension *extension, ExtEvent event, word_t, word_t)
{
    if (event == EXTENSION_INIT)
        extension->filtered_sysnums = EXTENSION_CALLS;
    return 0;
}

const SysnumFilterEntry CLONE_CALLS[] = {
    {PR_clone, 0},
    {PR_void, 0},
};

int clone_extension(Extension *extension, ExtEvent event, word_t, word_t)
{
    if (event == EXTENSION_INIT)
        extension->filtered_sysnums = CLONE_CALLS;
    return 0;
}

class Filter : public testing::Test
{
  protected:
    void SetUp() override
    {
        tracee = new_dummy_tracee(nullptr);
        ASSERT_NE(tracee, nullptr);
    }
    void TearDown() override { talloc_free(tracee); }

    std::vector<sock_filter> build()
    {
        EXPECT_EQ(prepare_syscall_filter(tracee), 0);
        return prepared_syscall_filter();
    }

    Tracee *tracee = nullptr;
};

// Arguments that meet `condition`, or that don't.
Args condition_args(const TraceCondition &condition, bool met)
{
    Args args = {};
    if (condition.test == TRACED_ALWAYS)
        return args;
    size_t index = static_cast<size_t>(condition.arg - SYSARG_1);
    word_t value;
    if (condition.test == TRACED_IF_ONE_OF) {
        // Its highest value, and just past it.
        word_t high = 63 - static_cast<word_t>(__builtin_clzll(condition.flag));
        value = met ? high : high + 1;
    } else {
        // Every other bit set too: the filter looks at nothing else.
        value = condition.test == TRACED_IF_FLAG ? ~condition.flag : 0;
        if (met)
            value = condition.test == TRACED_IF_FLAG ? ~word_t{0} : word_t{1} << 40; // high half
    }
    args[index] = value;
    EXPECT_EQ(meets_trace_condition(condition, value), met);
    return args;
}

// Refused calls have rules too: theirs says that the kernel never sees them. A call traced under
// a condition stops whenever its argument meets it, and runs without a stop otherwise.
TEST_F(Filter, EveryCallWithARuleStopsAndThoseWithAnExitRuleStopAtTheExitToo)
{
    std::vector<sock_filter> program = build();
    ASSERT_FALSE(program.empty());
    int with_rules = 0;
    int with_conditions = 0;
    for (int call = PR_void + 1; call < PR_NB_SYSNUM; call++) {
        auto sysnum = static_cast<Sysnum>(call);
        bool entry = find_entry_rule(sysnum) != nullptr;
        bool exit = find_exit_rule(sysnum) != nullptr;
        if ((!entry && !exit) || native(sysnum) == static_cast<uint32_t>(-1))
            continue;
        with_rules++;
        bool exit_stop = exit && find_exit_stop(sysnum) == EXIT_STOP_ALWAYS;
        uint32_t expected = is_refused_call(sysnum) ? REFUSED
                            : exit_stop             ? TRACED_WITH_EXIT
                                                    : TRACED;
        TraceCondition condition = trace_condition(sysnum);
        // The fallback, for a kernel that refuses the listener, stops at them instead.
        EXPECT_EQ(run_filter(prepared_filter_notifies() ? prepared_syscall_fallback() : program,
                             native(sysnum), NATIVE_ARCH, condition_args(condition, true)),
                  expected)
            << stringify_sysnum(sysnum);
        if (prepared_filter_notifies() && is_answered_call(sysnum)) {
            EXPECT_EQ(run_filter(program, native(sysnum), NATIVE_ARCH), NOTIFIED)
                << stringify_sysnum(sysnum);
        }
        // The tracer tells its own stops apart by that data without asking the kernel.
        if (expected != REFUSED) {
            EXPECT_EQ(expected & SECCOMP_RET_DATA, prepared_filter_data(sysnum))
                << stringify_sysnum(sysnum);
        }
        if (condition.test == TRACED_ALWAYS || expected == REFUSED)
            continue;
        with_conditions++;
        // Any one of several flags is enough.
        for (word_t bit = 1; condition.test == TRACED_IF_FLAG && bit != 0; bit <<= 1) {
            if ((condition.flag & bit) == 0)
                continue;
            Args args = {};
            args[static_cast<size_t>(condition.arg - SYSARG_1)] = ~condition.flag | bit;
            EXPECT_EQ(run_filter(program, native(sysnum), NATIVE_ARCH, args), expected)
                << stringify_sysnum(sysnum) << " with flag " << bit;
        }
        EXPECT_EQ(
            run_filter(program, native(sysnum), NATIVE_ARCH, condition_args(condition, false)),
            ALLOW)
            << stringify_sysnum(sysnum);
    }
    EXPECT_GT(with_rules, 0);
    EXPECT_GT(with_conditions, 0);
}

// Each condition names the argument whose value the rules act on.
TEST_F(Filter, TracesConditionalCallsOnlyWhenTheTracerHasWork)
{
    Args plain_clone = {SIGCHLD | CLONE_CHILD_SETTID};
    Args untraced_child_clone = {SIGCHLD | CLONE_UNTRACED};
    Args stack_query = {0, RLIMIT_STACK, 0, 0x7ffc0000};
    Args stack_change = {0, RLIMIT_STACK, 0x7ffc0000, 0};
    struct Case {
        const char *what;
        Sysnum sysnum;
        Args args;
        uint32_t verdict;
    } cases[] = {
        {"clone of a traced child", PR_clone, plain_clone, ALLOW},
        {"clone of an untraced child", PR_clone, untraced_child_clone, TRACED},
        {"prlimit64 that only asks", PR_prlimit64, stack_query, ALLOW},
        {"prlimit64 that sets", PR_prlimit64, stack_change, TRACED_WITH_EXIT},
        {"prctl naming the process", PR_prctl, {PR_SET_NAME}, ALLOW},
        {"prctl asking if dumpable", PR_prctl, {PR_GET_DUMPABLE}, TRACED},
        {"prctl making undumpable", PR_prctl, {PR_SET_DUMPABLE}, TRACED},
        {"prctl asking for no_new_privs", PR_prctl, {PR_GET_NO_NEW_PRIVS}, TRACED},
        {"prctl setting no_new_privs", PR_prctl, {PR_SET_NO_NEW_PRIVS}, TRACED},
        {"prctl installing a filter", PR_prctl, {PR_SET_SECCOMP, SECCOMP_MODE_FILTER}, TRACED},
        {"prctl below the options", PR_prctl, {0}, ALLOW},
        {"prctl above the options", PR_prctl, {PR_GET_THP_DISABLE}, ALLOW},
        {"seccomp installing a filter", PR_seccomp, {SECCOMP_SET_MODE_FILTER}, TRACED},
        {"seccomp asking for an action", PR_seccomp, {SECCOMP_GET_ACTION_AVAIL}, ALLOW},
        // Their entries ask for the exit when it has work.
        {"wait4", PR_wait4, {}, ALLOW},
        {"wait4 for continued children", PR_wait4, {0, 0, WCONTINUED}, TRACED},
        {"brk", PR_brk, {}, TRACED},
    };
    std::vector<sock_filter> program = build();
    for (const Case &c : cases)
        EXPECT_EQ(run_filter(program, native(c.sysnum), NATIVE_ARCH, c.args), c.verdict) << c.what;

    // An extension that lists a call has it traced whatever its arguments.
    ASSERT_EQ(initialize_extension(tracee, clone_extension, nullptr), 0);
    program = build();
    EXPECT_EQ(run_filter(program, native(PR_clone), NATIVE_ARCH, plain_clone), TRACED);
}

TEST_F(Filter, AnswersEachKindOfCall)
{
    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    auto past_last = static_cast<uint32_t>(sysnums.length);
    struct Case {
        const char *what;
        uint32_t nr;
        uint32_t arch;
        uint32_t verdict;
        uint64_t third_arg = 0;
    } cases[] = {
        {"getppid has no rule", native(PR_getppid), NATIVE_ARCH, ALLOW},
        {"mmap has no rule", native(PR_mmap), NATIVE_ARCH, ALLOW},
        {"execve", native(PR_execve), NATIVE_ARCH, TRACED_WITH_EXIT},
        {"openat that creates", native(PR_openat), NATIVE_ARCH, TRACED, O_CREAT},
        {"chdir", native(PR_chdir), NATIVE_ARCH, TRACED_WITH_EXIT},
        {"io_uring_setup", native(PR_io_uring_setup), NATIVE_ARCH, REFUSED},
        {"the first number past the table", past_last, NATIVE_ARCH, REFUSED},
        // Between the last of the older numbering and the first of the shared one.
        {"a hole in the table", 400, NATIVE_ARCH, REFUSED},
        {"a number far past it", 0x3fffffff, NATIVE_ARCH, REFUSED},
        {"another ABI", native(PR_getppid), OTHER_ARCH, REFUSED},
#if defined(__x86_64__)
        {"x32", native(PR_getppid) | 0x40000000u, NATIVE_ARCH, REFUSED},
#endif
    };
    std::vector<sock_filter> program = build();
    for (const Case &c : cases)
        EXPECT_EQ(run_filter(program, c.nr, c.arch, {0, 0, c.third_arg}), c.verdict) << c.what;

    // Whatever is refused, the tracer refuses too.
    EXPECT_TRUE(is_refused_call(PR_io_uring_setup));
    EXPECT_EQ(filter_verdict(tracee, PR_io_uring_setup), FILTER_REFUSE);
}

// Calls without work have no rule, so the numbers the table does not name must be refused on
// their own: each number, at both edges of every run of them, gets what the tracer would answer.
TEST_F(Filter, RefusesExactlyTheNumbersTheTracerRefuses)
{
    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    std::vector<sock_filter> program = build();
    for (word_t nr = 0; nr < sysnums.length + 64; nr++) {
        Sysnum sysnum = sysnum_from_native(sysnums, nr);
        FilterVerdict verdict = filter_verdict(tracee, sysnum);
        uint32_t got = run_filter(program, static_cast<uint32_t>(nr), NATIVE_ARCH);
        if (verdict == FILTER_REFUSE) {
            EXPECT_EQ(got, REFUSED) << nr;
        } else if (verdict == FILTER_ALLOW) {
            EXPECT_EQ(got, ALLOW) << nr << " " << stringify_sysnum(sysnum);
        } else {
            EXPECT_NE(got, REFUSED) << nr << " " << stringify_sysnum(sysnum);
        }
    }
}

TEST_F(Filter, ExtensionCallsStopWithTheirOwnNeedForTheExit)
{
    ASSERT_EQ(initialize_extension(tracee, filtering_extension, nullptr), 0);
    std::vector<sock_filter> program = build();
    EXPECT_EQ(run_filter(program, native(PR_getppid), NATIVE_ARCH), TRACED);
    EXPECT_EQ(run_filter(program, native(PR_getuid), NATIVE_ARCH), TRACED_WITH_EXIT);
    EXPECT_EQ(run_filter(program, native(PR_getpid), NATIVE_ARCH), ALLOW);
    // An extension's need of the exit adds to a rule's, never takes it away.
    EXPECT_EQ(run_filter(program, native(PR_execve), NATIVE_ARCH), TRACED_WITH_EXIT);
}

const SysnumFilterEntry STAT_CALLS[] = {
    {PR_newfstatat, NEEDS_SYSEXIT},
    {PR_fstatat64, NEEDS_SYSEXIT},
    {PR_statx, NEEDS_SYSEXIT},
    {PR_void, 0},
};

int stat_extension(Extension *extension, ExtEvent event, word_t, word_t)
{
    if (event == EXTENSION_INIT)
        extension->filtered_sysnums = STAT_CALLS;
    return 0;
}

// Extensions act at the stops of calls they don't list too: under one, no call goes to the
// listener. Without, an open that creates or truncates still stops.
TEST_F(Filter, AnExtensionKeepsEveryCallAtItsStops)
{
    std::vector<sock_filter> program = build();
    if (!prepared_filter_notifies())
        GTEST_SKIP() << "the listener is off";
#if defined(__x86_64__)
    EXPECT_EQ(run_filter(program, native(PR_open), NATIVE_ARCH, {0, O_RDONLY}), NOTIFIED);
#endif
    EXPECT_EQ(run_filter(program, native(PR_openat), NATIVE_ARCH, {0, 0, O_RDONLY}), NOTIFIED);
    for (word_t flags : {O_CREAT, O_TRUNC | O_WRONLY, O_TMPFILE | O_RDWR})
        EXPECT_EQ(run_filter(program, native(PR_openat), NATIVE_ARCH, {0, 0, flags}), TRACED)
            << flags;

    ASSERT_EQ(initialize_extension(tracee, stat_extension, nullptr), 0);
    program = build();
    EXPECT_FALSE(prepared_filter_notifies());
    EXPECT_EQ(run_filter(program, native(PR_faccessat), NATIVE_ARCH), TRACED);
}

// What the interpreter does beyond libseccomp's instructions, and the programs the kernel would
// refuse, which it never lets pass.
TEST(FilterProgram, RunsAsTheKernelWould)
{
    const uint32_t killed = SECCOMP_RET_KILL_PROCESS;
    const uint32_t arch_offset = offsetof(seccomp_data, arch);
    struct Case {
        const char *name;
        std::vector<sock_filter> program;
        uint32_t verdict;
    } cases[] = {
        {"accumulator returned",
         {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arch_offset), BPF_STMT(BPF_RET | BPF_A, 0)},
         NATIVE_ARCH},
        {"scratch memory and index",
         {BPF_STMT(BPF_LD | BPF_IMM, 7), BPF_STMT(BPF_ST, 3), BPF_STMT(BPF_LDX | BPF_MEM, 3),
          BPF_STMT(BPF_LD | BPF_IMM, 5), BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
          BPF_STMT(BPF_MISC | BPF_TAX, 0), BPF_STMT(BPF_MISC | BPF_TXA, 0),
          BPF_STMT(BPF_RET | BPF_A, 0)},
         12},
        {"read past the data", {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, sizeof(seccomp_data))}, killed},
        {"unaligned read",
         {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 2), BPF_STMT(BPF_RET | BPF_K, 0)},
         killed},
        {"no return", {BPF_STMT(BPF_LD | BPF_IMM, 1)}, killed},
        {"jump past the end", {BPF_JUMP(BPF_JMP | BPF_JA, 5, 0, 0)}, killed},
        // The kernel refuses a constant zero divisor at load; one in X ends the program with 0.
        {"division by zero",
         {BPF_STMT(BPF_LDX | BPF_IMM, 0), BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)},
         SECCOMP_RET_KILL_THREAD},
    };
    seccomp_data data = {};
    data.arch = NATIVE_ARCH;
    for (const Case &test_case : cases)
        EXPECT_EQ(run_seccomp_program(test_case.program.data(), test_case.program.size(), data),
                  test_case.verdict)
            << test_case.name;
}

TEST(FilterData, TellsTheTracersOwnStopsFromAGuestFilters)
{
    EXPECT_TRUE(is_own_filter_data(FILTER_MARK));
    EXPECT_TRUE(is_own_filter_data(FILTER_MARK | FILTER_NEEDS_SYSEXIT));
    for (unsigned long data : {0ul, 1ul, 0x6f74ul, 0xfffful})
        EXPECT_FALSE(is_own_filter_data(data)) << data;
}

} // namespace
