// The tracer runs the guest's own seccomp programs on a call as the kernel would, to know when
// its listener's verdict hid a trace that a guest debugger must see.

#include <cstddef>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <vector>

#include "tracee/guest_filters.h"

namespace
{

constexpr uint32_t TRACED = SECCOMP_RET_TRACE | 7;

sock_filter ret(uint32_t action)
{
    return BPF_STMT(BPF_RET | BPF_K, action);
}

sock_filter load(uint32_t offset)
{
    return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

seccomp_data call(int nr, uint64_t arg0 = 0)
{
    seccomp_data data = {};
    data.nr = nr;
    data.args[0] = arg0;
    return data;
}

struct ProgramCase {
    const char *name;
    std::vector<sock_filter> program;
    seccomp_data data;
    uint32_t verdict;
};

void PrintTo(const ProgramCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const std::vector<sock_filter> TRACE_NR_2 = {
    load(offsetof(seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 0, 1),
    ret(TRACED),
    ret(SECCOMP_RET_ALLOW),
};

const ProgramCase PROGRAM_CASES[] = {
    {"number matches", TRACE_NR_2, call(2), TRACED},
    {"number differs", TRACE_NR_2, call(3), SECCOMP_RET_ALLOW},
    // The upper half of an argument, tested bit by bit.
    {"argument's upper half",
     {load(offsetof(seccomp_data, args[0]) + 4), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 0, 1),
      ret(SECCOMP_RET_ERRNO | 1), ret(SECCOMP_RET_ALLOW)},
     call(0, 0x1000000000),
     SECCOMP_RET_ERRNO | 1},
    // The accumulator returned after arithmetic through X and the scratch memory.
    {"arithmetic through X and memory",
     {load(offsetof(seccomp_data, nr)), BPF_STMT(BPF_ST, 3), BPF_STMT(BPF_LDX | BPF_MEM, 3),
      BPF_STMT(BPF_ALU | BPF_MUL | BPF_X, 0), BPF_STMT(BPF_ALU | BPF_OR | BPF_K, SECCOMP_RET_TRACE),
      BPF_STMT(BPF_RET | BPF_A, 0)},
     call(5),
     SECCOMP_RET_TRACE | 25},
    {"comparison with X",
     {BPF_STMT(BPF_LDX | BPF_IMM, 4), load(offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_X, 0, 1, 0), ret(SECCOMP_RET_ALLOW), ret(TRACED)},
     call(9),
     TRACED},
    // The kernel's program ends with 0, a kill of the thread.
    {"division by zero",
     {BPF_STMT(BPF_LDX | BPF_IMM, 0), BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0),
      ret(SECCOMP_RET_ALLOW)},
     call(1),
     SECCOMP_RET_KILL_THREAD},
    // Programs the kernel would not take give no verdict to act on.
    {"load past the data",
     {load(sizeof(seccomp_data)), ret(SECCOMP_RET_ALLOW)},
     call(1),
     SECCOMP_RET_KILL_PROCESS},
    {"misaligned load", {load(2), ret(SECCOMP_RET_ALLOW)}, call(1), SECCOMP_RET_KILL_PROCESS},
    {"jump past the end",
     {BPF_JUMP(BPF_JMP | BPF_JA, 5, 0, 0), ret(SECCOMP_RET_ALLOW)},
     call(1),
     SECCOMP_RET_KILL_PROCESS},
    {"memory past its words",
     {BPF_STMT(BPF_ST, 16), ret(SECCOMP_RET_ALLOW)},
     call(1),
     SECCOMP_RET_KILL_PROCESS},
};

class SeccompProgram : public testing::TestWithParam<ProgramCase>
{
};

TEST_P(SeccompProgram, GivesTheKernelsVerdict)
{
    const ProgramCase &c = GetParam();
    EXPECT_EQ(run_seccomp_program(c.program.data(), c.program.size(), c.data), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeccompProgram, testing::ValuesIn(PROGRAM_CASES));

GuestFilter filter_of(std::vector<sock_filter> &program, GuestFilter *prev)
{
    return {prev, program.size(), program.data()};
}

// The strongest action wins whatever the order; of two alike, the newest filter's data.
TEST(SeccompChain, StrongestActionThenNewestFilter)
{
    std::vector<sock_filter> trace_1 = {ret(SECCOMP_RET_TRACE | 1)};
    std::vector<sock_filter> trace_2 = {ret(SECCOMP_RET_TRACE | 2)};
    std::vector<sock_filter> errno_3 = {ret(SECCOMP_RET_ERRNO | 3)};
    std::vector<sock_filter> kill = {ret(SECCOMP_RET_KILL_PROCESS)};
    std::vector<sock_filter> log = {ret(SECCOMP_RET_LOG)};

    GuestFilter oldest = filter_of(trace_1, nullptr);
    GuestFilter newer = filter_of(trace_2, &oldest);
    EXPECT_EQ(chain_verdict(&newer, call(1)), SECCOMP_RET_TRACE | 2);
    GuestFilter logging = filter_of(log, &newer);
    EXPECT_EQ(chain_verdict(&logging, call(1)), SECCOMP_RET_TRACE | 2);
    GuestFilter refusing = filter_of(errno_3, &oldest);
    GuestFilter over_refusing = filter_of(trace_2, &refusing);
    EXPECT_EQ(chain_verdict(&over_refusing, call(1)), SECCOMP_RET_ERRNO | 3);
    GuestFilter killing = filter_of(kill, &over_refusing);
    EXPECT_EQ(chain_verdict(&killing, call(1)), SECCOMP_RET_KILL_PROCESS);
    EXPECT_EQ(chain_verdict(nullptr, call(1)), SECCOMP_RET_ALLOW);
}

} // namespace
