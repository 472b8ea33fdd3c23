// Debuggers inside the guest: a small tracer program sees the same stops, registers, memory and
// statuses under ovrin as on the bare kernel, with the accelerators on and off.

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

// The cases of tests/guest/ptracer.c.
const char *const TRACER_CASES[] = {
    "syscall-good",
    "syscall-plain",
    "cont",
    "cont-then-syscall",
    "peek-poke",
    "regset",
    "fork-event",
    "fork-untraced",
    "vfork-done",
    "vfork-without-done",
    "detach",
    "kill",
    "exit-event",
    "dies-first",
    "attach",
    "bad-requests",
    "sigmask",
    "traceme-twice",
    "wait-any",
    "tracer-dies",
    "tracer-dies-exitkill",
    "tracer-dies-fork",
    "tracer-dies-fork-exitkill",
    "traceme-while-waiting",
    "seize",
    "seize-interrupt",
    "seize-stopped",
    "seize-fork",
    "seize-errors",
    "singlestep-syscall",
    "wait-usage",
    "own-filter-trace",
};

class TestTracer
    : public testing::TestWithParam<std::tuple<const char *, const char *, Accelerator>>
{
};

TEST_P(TestTracer, SeesWhatItSeesOnTheBareKernel)
{
    const auto &[tracer_case, variant, accelerator] = GetParam();
    std::string program = guest_program(std::string("ptracer") + variant);
    RunResult native = run_native({program, tracer_case});
    RunResult run = run_ovrin({program, tracer_case}, accelerator.env, 60);
    EXPECT_EQ(run.out, native.out) << describe(run);
    EXPECT_EQ(run.status, native.status) << describe(run);
    // A ptracee left stopped, or running, is a tracer fault.
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Cases, TestTracer,
                         testing::Combine(testing::ValuesIn(TRACER_CASES),
                                          testing::ValuesIn(VARIANTS),
                                          testing::ValuesIn(ACCELERATORS)),
                         [](const testing::TestParamInfo<TestTracer::ParamType> &info) {
                             std::string name = std::get<0>(info.param);
                             std::erase(name, '-');
                             return name + variant_name(std::get<1>(info.param)) +
                                    std::get<2>(info.param).name;
                         });

} // namespace
