// Which filters of a guest's own may let a call on to the kernel after answering it before the
// tracer sees it: those are traced fully.

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <vector>

#include "dispatch/prctl_flags.h"

namespace
{

// One filter program with the flags it is installed with, and the answer expected from
// filter_may_pass_calls_on.
struct GuestFilterCase {
    const char *name;
    word_t flags;
    std::vector<sock_filter> program;
    bool passes_on;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const GuestFilterCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

sock_filter ret(uint32_t action)
{
    return BPF_STMT(BPF_RET | BPF_K, action);
}

// Offset 0 of seccomp_data holds the call number.
const sock_filter LOAD_NR = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0);
// On 0 the next instruction runs, otherwise it is skipped. In UserNotifBehindAJump, call 0
// therefore reaches the USER_NOTIF return and other calls reach ALLOW, so looking at the last
// return alone would miss the listener.
const sock_filter SKIP_ONE_UNLESS_0 = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1);

const GuestFilterCase GUEST_FILTER_CASES[] = {
    {"AllowOnly", 0, {ret(SECCOMP_RET_ALLOW)}, false},
    {"ErrnoTrapAndKillStopTheCall",
     0,
     {LOAD_NR, SKIP_ONE_UNLESS_0, ret(SECCOMP_RET_ERRNO | 1), ret(SECCOMP_RET_TRAP),
      ret(SECCOMP_RET_KILL_PROCESS)},
     false},
    {"TraceAndLog", 0, {ret(SECCOMP_RET_TRACE | 7), ret(SECCOMP_RET_LOG)}, false},
    {"ListenerFlag", SECCOMP_FILTER_FLAG_NEW_LISTENER, {ret(SECCOMP_RET_ALLOW)}, true},
    {"UserNotifBehindAJump",
     0,
     {LOAD_NR, SKIP_ONE_UNLESS_0, ret(SECCOMP_RET_USER_NOTIF), ret(SECCOMP_RET_ALLOW)},
     true},
    // Any value may come out of the accumulator.
    {"ReturnOfTheAccumulator", 0, {LOAD_NR, BPF_STMT(BPF_RET | BPF_A, 0)}, true},
};

class GuestFilter : public testing::TestWithParam<GuestFilterCase>
{
};

TEST_P(GuestFilter, PassesCallsOnOnlyThroughAListener)
{
    const GuestFilterCase &test_case = GetParam();
    EXPECT_EQ(filter_may_pass_calls_on(test_case.flags, test_case.program.data(),
                                       test_case.program.size()),
              test_case.passes_on);
}

INSTANTIATE_TEST_SUITE_P(Programs, GuestFilter, testing::ValuesIn(GUEST_FILTER_CASES),
                         [](const testing::TestParamInfo<GuestFilterCase> &info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // made of letters, digits and underscores.
                             return std::string(info.param.name);
                         });

} // namespace
