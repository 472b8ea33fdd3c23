// Calls refused by a seccomp filter that the tracer did not install (an application platform's).

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

class SeccompTrap : public testing::TestWithParam<const char *>
{
};

// The platform's filter is in force before the tracer starts: its launcher runs ovrin.
TEST_P(SeccompTrap, RefusedCallsAreAnsweredAndTheProgramGoesOn)
{
    RunResult run = run_native(
        {guest_program("seccomp_launcher-static"), "trap:setgroups,mincore", "--", ovrin_path(),
         guest_program(std::string("seccomp_trap") + GetParam()), "platform"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "setgroups: 0, handler ran 0 times\n"
                       "mincore: -1 Function not implemented, handler ran 0 times\n"
                       "sent SIGSYS handled: 1\n")
        << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Variants, SeccompTrap, testing::ValuesIn(VARIANTS), VariantName());

} // namespace
