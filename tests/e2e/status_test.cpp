#include <gtest/gtest.h>

#include "harness.h"

TEST(ExitStatus, CommandStatusIsTheSystemStatus)
{
    RunResult run = run_ovrin({"/bin/sh", "-c", "exit 3"});
    EXPECT_EQ(run.status, 3) << run.err;
}
