// Calls refused by a seccomp filter that the tracer did not install (an application platform's).

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

class SeccompTrap : public testing::TestWithParam<const char *>
{
};

TEST_P(SeccompTrap, RefusedCallsAreAnsweredAndTheProgramGoesOn)
{
    RunResult run = run_ovrin({guest_program(std::string("seccomp_trap") + GetParam())});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "setgroups: 0\n"
                       "mincore: -1 Function not implemented\n"
                       "sent SIGSYS handled: 1\n")
        << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Variants, SeccompTrap, testing::ValuesIn(VARIANTS), VariantName());

} // namespace
