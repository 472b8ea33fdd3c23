// Ways out of the guest view that a guest program can try on purpose: each must stay inside the
// guest, and the tracer must survive it. Every test works on a throwaway copy of the busybox
// guest root with the containment probe in /bin, a file only the guest has (/guest-only) and one
// only the host has (`secret`, outside the guest root).

#include <gtest/gtest.h>

#include <filesystem>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

class Containment : public GuestRootTest
{
  protected:
    Containment() : GuestRootTest("containment") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("containment-static", "/bin/containment");
        secret = top + "/secret";
        write_file(secret, "host only\n", fs::perms::owner_read | fs::perms::owner_write);
        write_file(root + "/guest-only", "guest only\n",
                   fs::perms::owner_read | fs::perms::owner_write);
    }

    RunResult run(const std::vector<std::string> &command, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> args = {"-r", root, "-w", "/", "-b", "/proc"};
        args.insert(args.end(), command.begin(), command.end());
        std::vector<std::string> environment = {"OVRIN_TMP_DIR=" + temp};
        environment.insert(environment.end(), env.begin(), env.end());
        return run_ovrin(args, environment);
    }

    // Runs the probe and expects a clean exit with `expected` on its output and nothing from the
    // tracer.
    void expect_probe(const std::vector<std::string> &probe_args, const std::string &expected)
    {
        std::vector<std::string> command = {"/bin/containment"};
        command.insert(command.end(), probe_args.begin(), probe_args.end());
        RunResult result = run(command);
        EXPECT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(result.out, expected) << describe(result);
        EXPECT_EQ(result.err, "") << describe(result);
    }

    std::string secret;
};

// Calls the tracer can't translate fail as on a kernel without them, whatever path they carry.
TEST_F(Containment, UntranslatableCallsAreRefused)
{
    std::string expected = "io_uring_setup: ENOSYS\n"
                           "unknown: ENOSYS\n";
#ifdef __x86_64__
    expected += "int80_open: ENOSYS\n"
                "x32_open: ENOSYS\n";
#endif
    expect_probe({"refused", secret}, expected);
}

// Newer path calls are translated like their older relatives: they reach the guest's file and
// never the host's. A kernel without them answers ENOSYS for both.
TEST_F(Containment, NewerPathCallsAreTranslated)
{
    RunResult result = run({"/bin/containment", "newer", "/guest-only", secret});
    EXPECT_EQ(result.status, 0) << describe(result);
    for (const char *call : {"getxattrat", "setxattrat", "listxattrat", "removexattrat",
                             "open_tree_attr", "file_getattr", "file_setattr"}) {
        std::string line = std::string(call) + ": guest found host absent\n";
        std::string missing = std::string(call) + ": guest ENOSYS host ENOSYS\n";
        EXPECT_TRUE(has(result.out, line) || has(result.out, missing)) << call << "\n"
                                                                       << describe(result);
    }
}

} // namespace
