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

// find and fts look names up through a directory's descriptor; the kernel may resolve one for
// the guest only where it sees what the guest sees: not at a binding, nor above the guest root.
TEST_F(NotifiedCalls, NamesUnderADescriptorSeeBindingsAndStayInTheGuestRoot)
{
    ASSERT_NO_FATAL_FAILURE(install("answered_calls-static", "/bin/answered_calls"));
    std::string bound = top + "/bound";
    std::filesystem::create_directories(bound);
    std::filesystem::create_directories(root + "/mnt/b");
    write_file(bound + "/marker", "", std::filesystem::perms::owner_read);
    const std::string with_marker = "fstatat = 0\nopenat = 0\nmarker = 0\nsame inode = 1\n";
    struct Case {
        std::string dir, name, out;
    };
    for (const Case &c : {Case{"/mnt", "b", with_marker + "parent holds bin = 0\n"},
                          Case{"/", "mnt",
                               "fstatat = 0\nopenat = 0\nmarker = ENOENT\n"
                               "same inode = 1\nparent holds bin = 0\n"}}) {
        RunResult run = run_ovrin(
            {"-r", root, "-b", bound + ":/mnt/b", "/bin/answered_calls", "under", c.dir, c.name});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, c.out) << c.dir << " " << c.name << "\n" << describe(run);
    }
}

// The kernel takes one listener in a filter chain, and the tracer's filter has it.
TEST(GuestListener, IsRefusedWithEbusyWhileTheTracerListens)
{
    RunResult run = run_ovrin({guest_program("answered_calls-static"), "listener"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, user_notif_turned_on() ? "listener = EBUSY\n" : "listener = 1\n")
        << describe(run);
}

// A fake root leaves the listener on: it watches the stat and access families, which stop.
TEST(NotifiedCallsVerbose, TheFirstLevelSaysWhetherARunListens)
{
    for (std::vector<std::string> options : {std::vector<std::string>{}, {"-0"}}) {
        options.insert(options.end(), {"-v", "1", guest_program("exit_with"), "0"});
        RunResult run = run_ovrin(options);
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_TRUE(has(run.err, std::string(", user_notif = ") +
                                     (user_notif_turned_on() ? "on" : "off") + "\n"))
            << describe(run);
    }
    RunResult quiet = run_ovrin({guest_program("exit_with"), "0"});
    EXPECT_EQ(quiet.err, "") << describe(quiet);
}

// Under a fake root the calls it watches stop, and the opens that it does not are answered.
TEST(NotifiedCallsUnderFakeRoot, OnlyTheWatchedCallsStop)
{
    if (!user_notif_turned_on())
        GTEST_SKIP() << "the listener is off";
    RunResult run = run_ovrin({"-0", "/bin/sh", "-c", "exec 3</; test -e /"}, {"OVRIN_VERBOSE=3"});
    EXPECT_EQ(run.status, 0) << describe(run);
    size_t at_work = run.err.find("ovrin info: ptrace acceleration (seccomp mode 2, ");
    ASSERT_NE(at_work, std::string::npos) << describe(run);
    std::string dumps = run.err.substr(at_work);
    EXPECT_TRUE(has(dumps, "sysenter start: newfstatat(") ||
                has(dumps, "sysenter start: fstatat64(") || has(dumps, "sysenter start: statx("))
        << describe(run);
    EXPECT_FALSE(has(dumps, "sysenter start: openat(")) << describe(run);
}

} // namespace
