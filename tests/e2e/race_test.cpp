// A path the kernel reads from memory that another task rewrites meanwhile: whatever the other
// task puts there, the kernel never reaches what the guest can't see. The decoy lies in a
// directory that the guest sees at its host path, so that its path is the same string on both
// sides; the target is a host file outside the guest's view.

#include <cstdlib>
#include <gtest/gtest.h>

#include <filesystem>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

struct RaceCase {
    const char *name;
    bool alias_s;  // -S, which binds the whole /tmp, or a binding of the decoy's directory alone
    bool relative; // the paths relative to the working directory, or absolute
};

void PrintTo(const RaceCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const RaceCase RACE_CASES[] = {
    {"Relative", false, true},
    {"Absolute", false, false},
    {"RelativeUnderS", true, true},
    {"AbsoluteUnderS", true, false},
};

class RacingPaths : public GuestRootTest, public testing::WithParamInterface<RaceCase>
{
  protected:
    RacingPaths() : GuestRootTest("race") {}
};

// `path` from the directory `from`, both absolute and canonical.
std::string relative_to(const std::string &path, const std::string &from)
{
    return fs::path(path).lexically_relative(from).string();
}

TEST_P(RacingPaths, NeverEscapeThroughTheGuestsBuffer)
{
    const RaceCase &test_case = GetParam();
    install("race_paths-static", "/bin/race_paths");
    std::string shared = top + "/shared";
    fs::create_directories(shared);
    write_file(shared + "/decoy", "decoy\n", fs::perms::owner_read | fs::perms::owner_write);
    // The target lies outside every binding, -S's /tmp and $HOME included: the suite itself may
    // run from a copy under /tmp. Where there is no /var/tmp (a bare initramfs), the suite's own
    // program is outside them.
    std::string outside_pattern = "/var/tmp/ovrin-race-XXXXXX";
    std::string outside;
    std::string target = guest_program("race_paths-static");
    if (mkdtemp(outside_pattern.data()) != nullptr) {
        outside = fs::canonical(outside_pattern).string();
        target = outside + "/target";
        write_file(target, "target\n", fs::perms::owner_read | fs::perms::owner_write);
    }
    target = fs::canonical(target).string();
    ASSERT_TRUE(fs::exists(target));

    std::string decoy = test_case.relative ? "decoy" : shared + "/decoy";
    std::string flipped = test_case.relative ? relative_to(target, shared) : target;
    std::vector<std::string> args;
    if (test_case.alias_s)
        args = {"-S", root};
    else
        args = {"-r", root, "-b", shared};
    args.insert(args.end(), {"-w", shared, "/bin/race_paths", "10000", decoy, flipped});

    RunResult result = run_ovrin(args, {"OVRIN_TMP_DIR=" + temp}, 300);
    if (!outside.empty())
        remove_tree(outside);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "thread: escapes 0, decoy read\n"
                          "clone_vm: escapes 0, decoy read\n")
        << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Paths, RacingPaths, testing::ValuesIn(RACE_CASES), CaseName());

} // namespace
