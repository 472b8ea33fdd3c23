// The tracer's system-call filter, run as the kernel runs it: a small interpreter of the
// classic BPF that libseccomp produces, fed with the seccomp data of each call.

#include <cstddef>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <talloc.h>
#include <vector>

#include "extension/extension.h"
#include "syscall/rules.h"
#include "syscall/sysnum.h"
#include "tracee/filter.h"
#include "tracee/tracee.h"

namespace
{

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr uint32_t OTHER_ARCH = AUDIT_ARCH_I386; // int 0x80
#else
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr uint32_t OTHER_ARCH = AUDIT_ARCH_ARM;
#endif
constexpr uint32_t POISON = 0xdeadbeef;

uint32_t run_filter(const std::vector<sock_filter> &program, uint32_t nr, uint32_t arch)
{
    seccomp_data data = {};
    data.nr = static_cast<int>(nr);
    data.arch = arch;
    uint32_t accumulator = 0;
    for (size_t pc = 0; pc < program.size(); pc++) {
        const sock_filter &op = program[pc];
        switch (op.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            if (op.k + 4 > sizeof(data))
                return POISON;
            memcpy(&accumulator, reinterpret_cast<const char *>(&data) + op.k, 4);
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            accumulator &= op.k;
            break;
        case BPF_JMP | BPF_JA:
            pc += op.k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += accumulator == op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
            pc += accumulator > op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += accumulator >= op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JSET | BPF_K:
            pc += (accumulator & op.k) != 0 ? op.jt : op.jf;
            break;
        case BPF_RET | BPF_K:
            return op.k;
        default:
            ADD_FAILURE() << "instruction 0x" << std::hex << op.code << " not interpreted";
            return POISON;
        }
    }
    return POISON;
}

constexpr uint32_t ALLOW = SECCOMP_RET_ALLOW;
constexpr uint32_t REFUSED = SECCOMP_RET_ERRNO | ENOSYS;
constexpr uint32_t TRACED = SECCOMP_RET_TRACE | FILTER_MARK;
constexpr uint32_t TRACED_WITH_EXIT = TRACED | FILTER_NEEDS_SYSEXIT;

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

// Refused calls have rules too: theirs says that the kernel never sees them.
TEST_F(Filter, EveryCallWithARuleStopsAndThoseWithAnExitRuleStopAtTheExitToo)
{
    std::vector<sock_filter> program = build();
    ASSERT_FALSE(program.empty());
    int with_rules = 0;
    for (int call = PR_void + 1; call < PR_NB_SYSNUM; call++) {
        auto sysnum = static_cast<Sysnum>(call);
        bool entry = find_entry_rule(sysnum) != nullptr;
        bool exit = find_exit_rule(sysnum) != nullptr;
        if ((!entry && !exit) || native(sysnum) == static_cast<uint32_t>(-1))
            continue;
        with_rules++;
        uint32_t expected = is_refused_call(sysnum) ? REFUSED : exit ? TRACED_WITH_EXIT : TRACED;
        EXPECT_EQ(run_filter(program, native(sysnum), NATIVE_ARCH), expected)
            << stringify_sysnum(sysnum);
    }
    EXPECT_GT(with_rules, 0);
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
    } cases[] = {
        {"getppid has no rule", native(PR_getppid), NATIVE_ARCH, ALLOW},
        {"mmap has no rule", native(PR_mmap), NATIVE_ARCH, ALLOW},
        {"execve", native(PR_execve), NATIVE_ARCH, TRACED_WITH_EXIT},
        {"openat", native(PR_openat), NATIVE_ARCH, TRACED},
        {"wait4 for the wait emulation", native(PR_wait4), NATIVE_ARCH, TRACED_WITH_EXIT},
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
        EXPECT_EQ(run_filter(program, c.nr, c.arch), c.verdict) << c.what;

    // Whatever is refused, the tracer refuses too.
    EXPECT_TRUE(is_refused_call(PR_io_uring_setup));
    EXPECT_EQ(filter_verdict(tracee, PR_io_uring_setup), FILTER_REFUSE);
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

TEST(FilterData, TellsTheTracersOwnStopsFromAGuestFilters)
{
    EXPECT_TRUE(is_own_filter_data(FILTER_MARK));
    EXPECT_TRUE(is_own_filter_data(FILTER_MARK | FILTER_NEEDS_SYSEXIT));
    for (unsigned long data : {0ul, 1ul, 0x6f74ul, 0xfffful})
        EXPECT_FALSE(is_own_filter_data(data)) << data;
}

} // namespace
