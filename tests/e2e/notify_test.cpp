// The listener of notified calls: what the kernel reads of a guest's path, what the guest's own
// listener gets, and what a run says of it.

#include <gtest/gtest.h>

#include "guest_root.h"
#include "harness.h"

namespace
{

class NotifiedCalls : public GuestRootTest
{
  protected:
    NotifiedCalls() : GuestRootTest("notify") {}
};

// A path left to the kernel as the guest wrote it (a binding at the same place on both sides)
// can be rewritten by another thread after the tracer looked at it; an answered call never lets
// the kernel read it at all.
TEST_F(NotifiedCalls, ARacingThreadNeverReachesAFileOutsideTheGuestView)
{
    if (!user_notif_turned_on())
        GTEST_SKIP() << "the listener is off: the ptrace path races";
    ASSERT_NO_FATAL_FAILURE(install("answered_calls-static", "/bin/answered_calls"));
    std::string bound = top + "/bound";
    std::filesystem::create_directory(bound);
    write_file(bound + "/f1", "1", EXECUTABLE);
    write_file(top + "/secret01", "22", EXECUTABLE);
    RunResult run = run_ovrin(
        {"-r", root, "-b", bound, "/bin/answered_calls", "race", bound + "/f1", top + "/secret01"},
        {"OVRIN_TMP_DIR=" + temp});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "inside seen: 1, outside reached: 0\n") << describe(run);
}

// The kernel takes one listener in a filter chain, and the tracer's filter has it.
TEST(GuestListener, IsRefusedWithEbusyWhileTheTracerListens)
{
    RunResult run = run_ovrin({guest_program("answered_calls-static"), "listener"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, user_notif_turned_on() ? "listener = EBUSY\n" : "listener = 1\n")
        << describe(run);
}

TEST(NotifiedCallsVerbose, TheFirstLevelSaysWhetherARunListens)
{
    RunResult run = run_ovrin({"-v", "1", guest_program("exit_with"), "0"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(has(run.err, std::string(", user_notif = ") +
                                 (user_notif_turned_on() ? "on" : "off") + "\n"))
        << describe(run);
    RunResult quiet = run_ovrin({guest_program("exit_with"), "0"});
    EXPECT_EQ(quiet.err, "") << describe(quiet);
}

} // namespace
