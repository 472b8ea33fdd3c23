// Unix-socket addresses as the guest sees them: a guest program binds, connects and sends to
// names of every kind from a work directory and prints every address handed back, natively and
// under ovrin in the same directory; the two outputs must be the same. Under ovrin the work
// directory is the host's, bound into the busybox root, or inside a root so deep on the host
// that no host path of it fits in an address.

#include <gtest/gtest.h>

#include <filesystem>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

enum class Root { HOST, BOUND, DEEP };

struct Setting {
    const char *name;
    std::string variant; // "" or "-static"
    Root root;
};

void PrintTo(const Setting &setting, std::ostream *out)
{
    *out << setting.name;
}

// The dynamic build needs the host's C library, in the host's root only.
const Setting SETTINGS[] = {
    {"HostRootDynamic", "", Root::HOST},
    {"HostRootStatic", "-static", Root::HOST},
    {"BoundInGuestRoot", "-static", Root::BOUND},
    {"DeepGuestRoot", "-static", Root::DEEP},
};

class UnixAddresses : public GuestRootTest, public testing::WithParamInterface<Setting>
{
  protected:
    UnixAddresses() : GuestRootTest("unix") {}
};

TEST_P(UnixAddresses, AsNatively)
{
    const Setting &setting = GetParam();
    std::string work = top + "/work";
    std::string program = guest_program("unix_addresses" + setting.variant);
    fs::create_directories(work);
    RunResult native =
        run_native({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" \"$0\"", work, program});
    ASSERT_EQ(native.status, 0) << describe(native);
    remove_tree(work);
    fs::create_directories(work);

    std::vector<std::string> args = {"-w", work};
    switch (setting.root) {
    case Root::HOST:
        args.insert(args.end(), {"-r", "/", program});
        break;
    case Root::BOUND:
        install("unix_addresses-static", "/bin/unix_addresses");
        args.insert(args.end(), {"-r", root, "-b", work + ":" + work, "/bin/unix_addresses"});
        break;
    case Root::DEEP: {
        std::string deep = top + "/" + std::string(100, 'd');
        fs::create_directories(deep + work);
        fs::create_directories(deep + "/bin");
        fs::copy_file(guest_program("unix_addresses-static"), deep + "/bin/unix_addresses");
        fs::permissions(deep + "/bin/unix_addresses", EXECUTABLE);
        ASSERT_GT((deep + work + "/").size(), 108u);
        args.insert(args.end(), {"-r", deep, "/bin/unix_addresses"});
        break;
    }
    }
    args.push_back(work);
    RunResult traced = run_ovrin(args, {"OVRIN_TMP_DIR=" + temp});
    EXPECT_EQ(traced.status, 0) << describe(traced);
    EXPECT_EQ(traced.err, "");
    EXPECT_EQ(traced.out, native.out);
    // The short links to long host paths went with their calls.
    EXPECT_TRUE(fs::is_empty(temp));
}

INSTANTIATE_TEST_SUITE_P(Names, UnixAddresses, testing::ValuesIn(SETTINGS), CaseName{});

} // namespace
