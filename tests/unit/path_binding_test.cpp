// Bindings: creation from the command line, sanitizing, ordering, replacement, lookup,
// substitution both ways, and their lifetime in the allocation hierarchy.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/talloc.h"
#include "fixture.h"
#include "path/binding.h"
#include "path/path.h"
#include "tracee/tracee.h"

namespace
{

// A guest root with directories a/b/c and a link lnk -> /a, and host directories h1 (with b/c),
// h2 (with c) and h3, plus a guest directory with a 200-character name.
class BindingLists : public ::testing::Test
{
  protected:
    // gtest runs this before each test, and a failed ASSERT here also keeps the test body from
    // running. The tree is built before the tracee, so the root given to new_rooted_tracee already
    // exists.
    void SetUp() override
    {
        ASSERT_FALSE(directory.path.empty());
        top = directory.path;
        root = top + "/rootfs";
        h1 = top + "/h1";
        h2 = top + "/h2";
        h3 = top + "/h3";
        // 201 characters with the slash, long enough for a host path that fits the limit to
        // outgrow it once it is rewritten to the guest side.
        long_guest = "/" + std::string(200, 'g');

        // Parents are listed before their children because mkdir creates a single level at a time.
        for (const std::string &dir :
             {root, root + "/a", root + "/a/b", root + "/a/b/c", root + "/x", root + "/y",
              root + long_guest, h1, h1 + "/b", h1 + "/b/c", h2, h2 + "/c", h3})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        ASSERT_EQ(symlink("/a", (root + "/lnk").c_str()), 0);
        write_file(root + "/file", "");

        tracee = new_rooted_tracee(root);
        ASSERT_NE(tracee, nullptr);
    }

    // Some tests replace tracee or set it to null. What is released here is whatever the member
    // holds when the test ends, so a test that frees it must also reassign it.
    void TearDown() override { talloc_free(tracee); }

    // Returns void because ASSERT needs it. A failure leaves this helper alone, and the calling
    // test goes on.
    void bind(const std::string &host, const std::string &guest)
    {
        ASSERT_NE(new_binding(tracee, host.c_str(), guest.c_str(), true), nullptr) << host;
    }

    // "host:guest" for each binding of a list, front to back.
    std::vector<std::string> list(Side side)
    {
        const ::Bindings *head = side == GUEST  ? tracee->fs->bindings.guest
                                 : side == HOST ? tracee->fs->bindings.host
                                                : tracee->fs->bindings.pending;
        std::vector<std::string> result;
        // An empty list can be a null head or a head without a first binding.
        if (head == nullptr || head->first == nullptr)
            return result;
        const Binding *binding = head->first;
        // The list is circular, so the walk ends on coming back to the first binding. The test
        // sits at the bottom because the start already equals the stop condition.
        do {
            result.push_back(std::string(binding->host.path) + ":" + binding->guest.path);
            // A binding carries a separate link for each list and can be in the guest and host
            // lists at once, so the link followed must match the head chosen above.
            const BindingLink &link = side == GUEST  ? binding->guest_link
                                      : side == HOST ? binding->host_link
                                                     : binding->pending;
            binding = link.next;
        } while (binding != head->first);
        return result;
    }

    // substitute_binding rewrites the buffer in place. The tests expect 1 when the path was
    // rewritten, 0 when the binding found needs no rewriting, and a negative errno on failure. The
    // buffer is returned in every case, so failures can also be checked for leaving the path
    // unchanged. The path must fit in OVRIN_PATH_MAX with its terminator.
    std::string substitute(Side side, const std::string &path, int expected_status)
    {
        char buffer[OVRIN_PATH_MAX];
        strcpy(buffer, path.c_str());
        EXPECT_EQ(substitute_binding(tracee, side, buffer), expected_status) << path;
        return buffer;
    }

    TempDir directory{"binding"};
    std::string top, root, h1, h2, h3, long_guest;
    Tracee *tracee = nullptr;
};

// The order starts sorted, so next_permutation goes through all six ways of giving the three
// bindings. Lookup depends on the deepest guest path standing first.
TEST_F(BindingLists, DeeperBindingsComeFirstWhateverTheOrderGiven)
{
    const std::vector<std::pair<std::string, std::string>> bindings = {
        {h1, "/a"}, {h2, "/a/b"}, {h3, "/a/b/c"}};
    std::vector<int> order = {0, 1, 2};
    do {
        // Each permutation needs a fresh tracee, since the bindings of the previous round are
        // still attached to the old one.
        talloc_free(tracee);
        tracee = new_rooted_tracee(root);
        for (int i : order)
            bind(bindings[i].first, bindings[i].second);
        ASSERT_EQ(initialize_bindings(tracee), 0);

        const std::vector<std::string> expected = {h3 + ":/a/b/c", h2 + ":/a/b", h1 + ":/a",
                                                   root + ":/"};
        EXPECT_EQ(list(GUEST), expected) << order[0] << order[1] << order[2];
        EXPECT_STREQ(get_path_binding(tracee, GUEST, "/a/b/c/d"), "/a/b/c");
        // A binding matches whole path components: "/a/b" is a textual prefix of "/a/bc" but
        // doesn't contain it, so the lookup falls back to "/a". In the same way "/ab" below falls
        // back to "/".
        EXPECT_STREQ(get_path_binding(tracee, GUEST, "/a/bc"), "/a");
        EXPECT_STREQ(get_path_binding(tracee, GUEST, "/a/b/"), "/a/b");
        EXPECT_STREQ(get_path_binding(tracee, GUEST, "/ab"), "/");
        EXPECT_STREQ(get_path_binding(tracee, HOST, (h2 + "/c/x").c_str()), h2.c_str());
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(BindingLists, LastBindingAtAGuestPathWins)
{
    bind(h1, "/x");
    bind(h2, "/x");
    // The second bind has already pushed out the first one here, before initialization. The root
    // entry comes from new_rooted_tracee, not from bind.
    EXPECT_EQ(list(PENDING), (std::vector<std::string>{h2 + ":/x", root + ":/"}));

    // Raised after the binds, so that the capture holds what initialize_bindings prints.
    tracee->verbose = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(initialize_bindings(tracee), 0);
    std::string messages = testing::internal::GetCapturedStderr();

    EXPECT_EQ(list(GUEST), (std::vector<std::string>{h2 + ":/x", root + ":/"}));
    EXPECT_EQ(list(HOST), (std::vector<std::string>{h2 + ":/x", root + ":/"}));
    // The replaced binding must be gone from the host side too, or host paths under h1 would still
    // be turned into "/x".
    EXPECT_EQ(get_binding(tracee, HOST, (h1 + "/b").c_str()), nullptr);
    EXPECT_NE(messages.find("info: binding = " + h2 + ":/x\n"), std::string::npos) << messages;
    EXPECT_NE(messages.find("info: binding = " + root + ":/\n"), std::string::npos) << messages;
}

TEST_F(BindingLists, ReplacementWarnsAtVerbosityOne)
{
    // Must be set before the binds: two identical guest paths are reported while the second
    // binding is created.
    tracee->verbose = 1;
    testing::internal::CaptureStderr();
    bind(h1, "/x");
    bind(h2, "/x");
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("warning: both '" + h1 + "' and '" + h2 +
                            "' are bound to '/x', only the last binding is active."),
              std::string::npos)
        << messages;

    // Canonicalization makes /a/./b and /a/b the same guest path.
    bind(h3, "/a/b");
    // The two spellings differ as text, and the capture starts after both binds, so the warning
    // checked below comes from initialize_bindings. It names the earlier host path first and the
    // later, winning one second.
    bind(h2, "/a/./b");
    testing::internal::CaptureStderr();
    ASSERT_EQ(initialize_bindings(tracee), 0);
    messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("both '" + h3 + "' and '" + h2 + "' are bound to '/a/b'"),
              std::string::npos)
        << messages;
    EXPECT_STREQ(get_binding(tracee, GUEST, "/a/b")->host.path, h2.c_str());
}

// Silence concerns the message alone: the last assertion shows that replacement still happens,
// with h3 left at "/x".
TEST_F(BindingLists, ReplacementIsSilentByDefaultOrWhenMissingBindingsAreIgnored)
{
    testing::internal::CaptureStderr();
    bind(h1, "/x");
    bind(h2, "/x");
    tracee->verbose = 1;
    // Set around a single bind and removed at once, because the environment is shared by all tests
    // of the process.
    setenv("OVRIN_IGNORE_MISSING_BINDINGS", "1", 1);
    bind(h3, "/x");
    unsetenv("OVRIN_IGNORE_MISSING_BINDINGS");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list(PENDING), (std::vector<std::string>{h3 + ":/x", root + ":/"}));
}

// Replacement goes by guest path, so one host path may appear twice. The host list is checked with
// counts because the order of two entries with equal host paths is not part of the expectation.
TEST_F(BindingLists, OneHostPathAtTwoGuestPaths)
{
    bind(h1, "/x");
    bind(h1, "/y");
    ASSERT_EQ(initialize_bindings(tracee), 0);
    std::vector<std::string> host = list(HOST);
    EXPECT_EQ(std::count(host.begin(), host.end(), h1 + ":/x"), 1);
    EXPECT_EQ(std::count(host.begin(), host.end(), h1 + ":/y"), 1);
    EXPECT_EQ(substitute(GUEST, "/x/f", 1), h1 + "/f");
    EXPECT_EQ(substitute(GUEST, "/y/f", 1), h1 + "/f");
}

// The "!" concerns the last component alone: in "/lnk/b!" the leading lnk is still followed to
// "/a", which gives "/a/b".
TEST_F(BindingLists, GuestPathOfLinkWithAndWithoutBang)
{
    bind(h1, "/lnk");
    bind(h2, "/lnk/b!");
    bind(h3, "/lnk!");
    ASSERT_EQ(initialize_bindings(tracee), 0);
    // /lnk! binds the link itself; without "!" the binding lands on the link's target. The
    // deeper /lnk/b! was sanitized through the /a binding of h1.
    EXPECT_EQ(list(GUEST),
              (std::vector<std::string>{h3 + ":/lnk", h2 + ":/a/b", h1 + ":/a", root + ":/"}));
}

TEST_F(BindingLists, GuestSideDefaultsToTheHostPathAsTyped)
{
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Relative paths are resolved against the working directory when new_binding is called, so the
    // three calls sit between this chdir and the one that restores it. The restore comes before
    // the assertions on the results, so a failure there can't leave later tests in the wrong
    // directory.
    ASSERT_EQ(chdir(top.c_str()), 0);
    Binding *relative = new_binding(tracee, "h1/../h2", nullptr, true);
    Binding *absolute = new_binding(tracee, (h1 + "/./b").c_str(), nullptr, true);
    Binding *guest_relative = new_binding(tracee, h3.c_str(), "sub/dir", true);
    ASSERT_EQ(chdir(cwd), 0);

    ASSERT_NE(relative, nullptr);
    EXPECT_STREQ(relative->host.path, h2.c_str());
    EXPECT_EQ(relative->host.length, h2.size());
    // The host side is canonicalized to h2, while the guest side is made absolute but keeps
    // "h1/.." as typed.
    EXPECT_EQ(relative->guest.path, top + "/h1/../h2");
    ASSERT_NE(absolute, nullptr);
    EXPECT_EQ(absolute->host.path, h1 + "/b");
    EXPECT_EQ(absolute->guest.path, h1 + "/./b");
    ASSERT_NE(guest_relative, nullptr);
    EXPECT_EQ(guest_relative->guest.path, top + "/sub/dir");
    // "/sub/dir" adds 8 characters to top.
    EXPECT_EQ(guest_relative->guest.length, top.size() + 8);
}

// A missing host path yields null in all three cases; what varies is the warning. It appears when
// the path must exist and the variable is unset.
TEST_F(BindingLists, MissingHostPathMakesNoBinding)
{
    const std::string missing = top + "/missing";
    const struct {
        bool must_exist;
        bool ignore;
        bool warns;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const auto &c : cases) {
        if (c.ignore)
            setenv("OVRIN_IGNORE_MISSING_BINDINGS", "", 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(new_binding(tracee, missing.c_str(), "/m", c.must_exist), nullptr);
        std::string messages = testing::internal::GetCapturedStderr();
        unsetenv("OVRIN_IGNORE_MISSING_BINDINGS");
        std::string expected =
            "warning: can't sanitize binding \"" + missing + "\": No such file or directory\n";
        EXPECT_EQ(messages.find(expected) != std::string::npos, c.warns) << messages;
    }
    EXPECT_EQ(list(PENDING), (std::vector<std::string>{root + ":/"}));
}

// "/file" is a regular file, so nothing can be below it. The bad binding costs a warning, printed
// without raising verbosity, and initialization still succeeds with the remaining bindings.
TEST_F(BindingLists, UnsanitizableGuestPathIsDropped)
{
    bind(h1, "/file/x");
    bind(h2, "/x");
    testing::internal::CaptureStderr();
    ASSERT_EQ(initialize_bindings(tracee), 0);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("warning: sanitizing the guest path (binding) \"/file/x\": Not a "
                            "directory"),
              std::string::npos)
        << messages;
    EXPECT_EQ(list(GUEST), (std::vector<std::string>{h2 + ":/x", root + ":/"}));
    EXPECT_EQ(tracee->binding_glue_type, 0u);
}

TEST_F(BindingLists, SubstituteBothWays)
{
    bind(h1, "/a");
    bind(h3, long_guest);
    ASSERT_EQ(initialize_bindings(tracee), 0);

    EXPECT_EQ(substitute(GUEST, "/a/b", 1), h1 + "/b");
    EXPECT_EQ(substitute(GUEST, "/a", 1), h1);
    EXPECT_EQ(substitute(GUEST, "/etc", 1), root + "/etc");
    EXPECT_EQ(substitute(GUEST, "/", 1), root);
    EXPECT_EQ(substitute(HOST, h1 + "/b", 1), "/a/b");
    EXPECT_EQ(substitute(HOST, h1, 1), "/a");
    EXPECT_EQ(substitute(HOST, h3 + "/f", 1), long_guest + "/f");
    // Inside the guest root, host paths are not matched by bindings: they are detranslated by
    // stripping the root.
    EXPECT_EQ(substitute(HOST, root + "/a/b", -ENOENT), root + "/a/b");
    EXPECT_EQ(substitute(HOST, "/nowhere", -ENOENT), "/nowhere");
    // h1 followed by "x" is a sibling of h1, not a path inside it, so no binding applies.
    EXPECT_EQ(substitute(HOST, h1 + "x", -ENOENT), h1 + "x");

    // Too long once rewritten: unchanged.
    std::string guest = "/a/" + std::string(4095 - 3 - h1.size() + 3, 'x');
    // The guest path has 4095 - |h1| times 'x'. Rewritten, it is h1, a slash and those, 4096
    // characters in all, one more than fits with the terminator.
    EXPECT_EQ(substitute(GUEST, guest, -ENAMETOOLONG), guest);
    std::string host = h3 + "/" + std::string(4000, 'y');
    // Rewritten, this would be 201 + 1 + 4000 = 4202 characters.
    EXPECT_EQ(substitute(HOST, host, -ENAMETOOLONG), host);
    // The boundary from the other side: 201 + 1 + 3893 = 4095 characters, the longest result
    // accepted.
    std::string fits = h3 + "/" + std::string(4095 - long_guest.size() - 1, 'y');
    EXPECT_EQ(substitute(HOST, fits, 1).size(), 4095u);
}

TEST_F(BindingLists, IdentityBindingNeedsNoSubstitution)
{
    // With the host root as guest root, guest paths are host paths: bind only at existing ones.
    const std::string guest_a = top + "/ga";
    ASSERT_EQ(mkdir(guest_a.c_str(), 0755), 0);
    talloc_free(tracee);
    tracee = new_rooted_tracee("/");
    bind(h1, guest_a);
    bind(h2, h2);
    tracee->verbose = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(initialize_bindings(tracee), 0);
    std::string messages = testing::internal::GetCapturedStderr();
    // A binding with the same path on both sides is printed once, without the colon.
    EXPECT_NE(messages.find("info: binding = " + h2 + "\n"), std::string::npos) << messages;
    EXPECT_NE(messages.find("info: binding = /\n"), std::string::npos) << messages;

    EXPECT_FALSE(get_binding(tracee, GUEST, "/etc")->need_substitution);
    EXPECT_FALSE(get_binding(tracee, GUEST, h2.c_str())->need_substitution);
    EXPECT_TRUE(get_binding(tracee, GUEST, guest_a.c_str())->need_substitution);
    // Status 0 tells a binding that was found but changes nothing from -ENOENT, where none
    // applies.
    EXPECT_EQ(substitute(GUEST, "/etc/hosts", 0), "/etc/hosts");
    EXPECT_EQ(substitute(GUEST, h2 + "/c", 0), h2 + "/c");
    EXPECT_EQ(substitute(HOST, "/usr", 0), "/usr");
    // With "/" as the guest root, host-side bindings apply everywhere.
    EXPECT_EQ(substitute(HOST, h1 + "/b", 1), guest_a + "/b");
    EXPECT_EQ(substitute(GUEST, guest_a + "/b", 1), h1 + "/b");
}

TEST_F(BindingLists, RootBeforeAndAfterInitialization)
{
    EXPECT_EQ(get_root(nullptr), nullptr);
    EXPECT_STREQ(get_root(tracee), root.c_str());
    bind(h1, "/a");
    EXPECT_STREQ(get_root(tracee), root.c_str());
    ASSERT_EQ(initialize_bindings(tracee), 0);
    // Initialization uses up the pending list, so the root that get_root found there before must
    // now come from the initialized lists.
    EXPECT_EQ(tracee->fs->bindings.pending, nullptr);
    EXPECT_STREQ(get_root(tracee), root.c_str());

    // A binding at "/a" doesn't make a root: without one at "/", get_root stays null. This tracee
    // is not the fixture's, so the test frees it itself.
    Tracee *rootless = new_dummy_tracee(nullptr);
    EXPECT_EQ(get_root(rootless), nullptr);
    ASSERT_NE(new_binding(rootless, h1.c_str(), "/a", true), nullptr);
    EXPECT_EQ(get_root(rootless), nullptr);
    talloc_free(rootless);
}

// A chunk under a binding tells when the binding itself is freed.
bool *freed_flag(Binding *binding)
{
    bool **flag = static_cast<bool **>(talloc_size(binding, sizeof(bool *)));
    *flag = new bool(false);
    // The chunk is a child of the binding, so talloc runs this destructor when the binding is
    // freed. The bool lives outside talloc and can still be read afterwards.
    talloc_set_destructor(flag, [](bool **self) {
        **self = true;
        // A talloc destructor that returns -1 refuses the free; 0 lets it go on.
        return 0;
    });
    // The caller owns the flag and must not delete it before the binding is gone, since the
    // destructor writes through it.
    return *flag;
}

TEST_F(BindingLists, ListsOwnTheirBindings)
{
    Binding *a = new_binding(tracee, h1.c_str(), "/a", true);
    Binding *replaced = new_binding(tracee, h2.c_str(), "/x", true);
    Binding *x = new_binding(tracee, h3.c_str(), "/x", true);
    bool *a_freed = freed_flag(a);
    bool *x_freed = freed_flag(x);
    // Creating x has already unlinked this binding, but its memory stays valid until the scratch
    // context is freed.
    bool *replaced_freed = freed_flag(replaced);
    ASSERT_EQ(initialize_bindings(tracee), 0);

    // The scratch context goes at the next stop; the lists keep what they link.
    talloc_free(tracee->ctx);
    tracee->ctx = new_context(tracee, "ctx");
    EXPECT_TRUE(*replaced_freed);
    EXPECT_FALSE(*a_freed);
    EXPECT_EQ(substitute(GUEST, "/a/f", 1), h1 + "/f");

    // Unlinked from every list, a binding is no longer found and goes.
    remove_binding_from_all_lists(tracee, a);
    EXPECT_TRUE(*a_freed);
    EXPECT_EQ(substitute(GUEST, "/a/f", 1), root + "/a/f");
    EXPECT_EQ(list(HOST), (std::vector<std::string>{h3 + ":/x", root + ":/"}));

    talloc_free(tracee);
    // Keeps TearDown from freeing the tracee a second time.
    tracee = nullptr;
    EXPECT_TRUE(*x_freed);
    for (bool *flag : {a_freed, x_freed, replaced_freed})
        delete flag;
}

TEST_F(BindingLists, SharedListsOutliveTheirCreator)
{
    bind(h1, "/a");
    ASSERT_EQ(initialize_bindings(tracee), 0);
    // Dropping the scratch context first leaves the lists as what keeps the bindings alive.
    talloc_free(tracee->ctx);
    tracee->ctx = new_context(tracee, "ctx");

    // A child without CLONE_FS holds references on its parent's lists.
    Tracee *child = new_dummy_tracee(nullptr);
    // The reference makes child->fs a second owner, so freeing the first tracee below doesn't free
    // the list or the bindings it holds.
    child->fs->bindings.guest =
        static_cast<::Bindings *>(talloc_reference(child->fs, tracee->fs->bindings.guest));
    child->fs->bindings.host =
        static_cast<::Bindings *>(talloc_reference(child->fs, tracee->fs->bindings.host));
    talloc_free(tracee);
    // The helpers and TearDown work on the member, so the child takes its place.
    tracee = child;

    EXPECT_STREQ(get_root(tracee), root.c_str());
    EXPECT_EQ(substitute(GUEST, "/a/f", 1), h1 + "/f");
    EXPECT_EQ(substitute(HOST, h1 + "/f", 1), "/a/f");
}

} // namespace
