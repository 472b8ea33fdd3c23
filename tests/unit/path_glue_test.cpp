// The glue for bindings whose guest path is missing: placeholders in the guest root, or a private
// glue directory bound over the missing path.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/talloc.h"
#include "fixture.h"
#include "path/binding.h"
#include "path/glue.h"
#include "path/path.h"
#include "path/temp.h"
#include "tracee/tracee.h"

namespace
{

// Applies the process umask the way the kernel does on creation, so expected modes hold under
// whatever umask the tests run with: 0777 under a mask of 022 gives 0755.
mode_t umasked(mode_t mode)
{
    // The mask can only be read by setting another one, so the second call puts the old value
    // straight back.
    mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask;
}

// Returns an empty string when no directory could be made; otherwise the caller owns the tree and
// must pass it to remove_tree.
std::string make_fixture()
{
    std::string top = make_temp_dir("glue");
    if (top.empty())
        return "";
    mkdir((top + "/rootfs").c_str(), 0755);
    mkdir((top + "/rootfs/etc").c_str(), 0755);
    mkdir((top + "/hostdir").c_str(), 0755);
    write_file(top + "/hostfile", "host data");
    return top;
}

class Glue : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        top = make_fixture();
        ASSERT_FALSE(top.empty());
        root = top + "/rootfs";
        tracee = new_rooted_tracee(root);
        ASSERT_NE(tracee, nullptr);
    }

    void TearDown() override
    {
        // Cleared even for tests that never set it, since the environment outlives the test and
        // would change how the next one builds its glue.
        unsetenv("OVRIN_DONT_POLLUTE_ROOTFS");
        // The pointer has to be read before the tracee is freed. The name is released separately,
        // and freeing it is what removes the glue directory.
        char *glue = tracee != nullptr ? tracee->glue : nullptr;
        talloc_free(tracee);
        talloc_free(glue);
        remove_tree(top);
    }

    // Must be called before initialize_bindings. A failed assertion leaves only this helper, not
    // the test that called it.
    void bind(const std::string &host, const char *guest)
    {
        ASSERT_NE(new_binding(tracee, host.c_str(), guest, true), nullptr);
    }

    // Errors come back as text, so a failed translation shows its reason in the comparison that
    // reports it.
    std::string translate(const char *path)
    {
        char result[OVRIN_PATH_MAX];
        int status = translate_path(tracee, result, AT_FDCWD, path, true);
        return status < 0 ? std::string("error: ") + strerror(-status) : result;
    }

    std::string top, root;
    Tracee *tracee = nullptr;
};

TEST_F(Glue, PlaceholdersInAWritableGuestRoot)
{
    bind(top + "/hostfile", "/m1/m2/f");
    bind(top + "/hostdir", "/d1/d2");
    bind("/dev/null", "/etc/dev/null");
    ASSERT_EQ(initialize_bindings(tracee), 0);
    EXPECT_EQ(tracee->binding_glue_type, 0u);

    // Directories on the way are usable; the final nodes only mark where the binding goes.
    EXPECT_EQ(mode_of(root + "/m1"), S_IFDIR | umasked(0777));
    EXPECT_EQ(mode_of(root + "/m1/m2"), S_IFDIR | umasked(0777));
    // Mode 0 leaves only the file type bits, unlike the directories above it, which must stay
    // searchable to reach the node.
    EXPECT_EQ(mode_of(root + "/m1/m2/f"), S_IFREG | 0);
    EXPECT_EQ(mode_of(root + "/d1/d2"), S_IFDIR | 0);
    // A device is represented by a regular file.
    EXPECT_EQ(mode_of(root + "/etc/dev/null"), S_IFREG | 0);

    EXPECT_EQ(translate("/m1/m2/f"), top + "/hostfile");
    EXPECT_EQ(translate("/d1/d2"), top + "/hostdir");
    EXPECT_EQ(translate("/etc/dev/null"), "/dev/null");
    // Only the final path is bound, so its parent still resolves to the directory created in the
    // guest root.
    EXPECT_EQ(translate("/m1/m2"), root + "/m1/m2");

    // The glue directory exists from the first need, named after the program.
    ASSERT_NE(tracee->glue, nullptr);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(tracee->glue).rfind(std::string(get_temp_directory()) + "/ovrin-", 0), 0u)
        << tracee->glue;
    EXPECT_EQ(mode_of(tracee->glue), S_IFDIR | 0700);
    EXPECT_STREQ(talloc_get_name(tracee->glue), "$glue");
}

TEST_F(Glue, GlueDirectoryWhenTheRootMustNotBeTouched)
{
    // Has to be set before initialize_bindings, which creates the glue.
    setenv("OVRIN_DONT_POLLUTE_ROOTFS", "1", 1);
    bind(top + "/hostfile", "/m1/m2/f");
    ASSERT_EQ(initialize_bindings(tracee), 0);

    ASSERT_NE(tracee->glue, nullptr);
    const std::string glue = tracee->glue;
    EXPECT_FALSE(exists(root + "/m1"));
    // The glue directory itself stands for /m1, the first missing component, so /m1/m2 is found at
    // m2 directly below it.
    EXPECT_EQ(mode_of(glue + "/m2"), S_IFDIR | umasked(0777));
    // Inside the glue directory the final node gets ordinary permissions, not the mode 0 used in a
    // guest root.
    EXPECT_EQ(mode_of(glue + "/m2/f"), S_IFREG | umasked(0777));
    EXPECT_EQ(translate("/m1/m2/f"), top + "/hostfile");
    EXPECT_EQ(translate("/m1/m2"), glue + "/m2");
    EXPECT_STREQ(get_path_binding(tracee, GUEST, "/m1/x"), "/m1");

    // The glue directory goes with its name, whatever it holds.
    char *name = tracee->glue;
    // The dummy takes the freed tracee's place so that TearDown has a valid object to read and
    // free, and doesn't release the glue name a second time.
    talloc_free(tracee);
    tracee = new_dummy_tracee(nullptr);
    talloc_free(name);
    EXPECT_FALSE(exists(glue));
}

TEST_F(Glue, GlueDirectoryWhenTheRootIsReadOnly)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only directories";
    // Without write permission on the root, /m1 can't be created there, which leads to the same
    // glue directory as the environment variable does.
    ASSERT_EQ(chmod(root.c_str(), 0555), 0);
    bind(top + "/hostdir", "/m1/m2");
    ASSERT_EQ(initialize_bindings(tracee), 0);

    ASSERT_NE(tracee->glue, nullptr);
    EXPECT_FALSE(exists(root + "/m1"));
    EXPECT_EQ(translate("/m1/m2"), top + "/hostdir");
    EXPECT_EQ(mode_of(std::string(tracee->glue) + "/m2"), S_IFDIR | umasked(0777));
}

TEST(GlueRemoval, PlaceholdersKeepWhatTheGuestPutThere)
{
    std::string top = make_fixture();
    ASSERT_FALSE(top.empty());
    const struct {
        const char *name;
        bool directory;
        const char *content; // for a directory: the name of an entry, if any
        bool kept;
    } cases[] = {
        {"empty-file", false, "", false},
        {"written-file", false, "data", true},
        {"empty-dir", true, nullptr, false},
        {"used-dir", true, "entry", true},
    };
    for (const auto &c : cases) {
        std::string path = top + "/" + c.name;
        if (c.directory) {
            mkdir(path.c_str(), 0);
            if (c.content != nullptr) {
                // A directory of mode 0 can't be written into by an ordinary user, so it is opened
                // for the entry and then closed again to look like a placeholder.
                chmod(path.c_str(), 0755);
                write_file(path + "/" + c.content, "");
                chmod(path.c_str(), 0);
            }
        } else {
            write_file(path, c.content);
            chmod(path.c_str(), 0);
        }
        // The talloc chunk is the path string itself, so freeing it hands the destructor the name
        // to remove.
        char *placeholder = talloc_strdup(nullptr, path.c_str());
        talloc_set_destructor(placeholder, remove_placeholder);
        // A destructor that returns -1 makes talloc_free fail, so 0 here shows that keeping a used
        // placeholder also counts as success.
        EXPECT_EQ(talloc_free(placeholder), 0);
        EXPECT_EQ(exists(path), c.kept) << c.name;
    }
    EXPECT_EQ(remove_placeholder(const_cast<char *>("/nonexistent/placeholder")), 0);
    remove_tree(top);
}

// Placeholders and the glue directory are examined when the tracer exits normally, so this runs
// in a freshly executed test process that shares the fixture through the environment.
constexpr const char *FIXTURE_VARIABLE = "OVRIN_GLUE_TEST_FIXTURE";

// Returns only on failure, with 1; on success it ends the process itself with status 0.
int set_up_and_exit(const std::string &top)
{
    Tracee *tracee = new_rooted_tracee(top + "/rootfs");
    if (tracee == nullptr)
        return 1;
    new_binding(tracee, (top + "/hostfile").c_str(), "/m1/m2/f", true);
    new_binding(tracee, (top + "/hostdir").c_str(), "/k/l", true);
    if (initialize_bindings(tracee) < 0 || tracee->glue == nullptr)
        return 1;
    // The name is passed through a file because the checks run in the parent process, which never
    // sees this tracee.
    write_file(top + "/glue-path", tracee->glue);
    // The guest keeps a file in one of the placeholder directories.
    write_file(top + "/rootfs/k/kept", "guest data");
    // The glue name is not freed along with the tracee, so its directory is left for the exit
    // handlers, which exit runs and _exit would skip.
    talloc_free(tracee);
    exit(0);
}

TEST(GlueRemovalDeathTest, AtExit)
{
    std::string top;
    // The re-executed process runs this test from its beginning; finding the variable, it reuses
    // the parent's tree instead of making one the parent couldn't inspect.
    if (const char *inherited = getenv(FIXTURE_VARIABLE)) {
        top = inherited;
    } else {
        top = make_fixture();
        ASSERT_FALSE(top.empty());
        setenv(FIXTURE_VARIABLE, top.c_str(), 1);
    }

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(set_up_and_exit(top)), ::testing::ExitedWithCode(0), "");
    unsetenv(FIXTURE_VARIABLE);

    int fd = open((top + "/glue-path").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Zero filling and reading one byte less than the size keep the path terminated.
    char glue[PATH_MAX] = {};
    ASSERT_GT(read(fd, glue, sizeof(glue) - 1), 0);
    close(fd);

    EXPECT_FALSE(exists(glue));
    // /m1 can disappear only after f and m2 inside it have gone, whereas /k loses its placeholder
    // l but stays because of the guest's file.
    EXPECT_FALSE(exists(top + "/rootfs/m1"));
    EXPECT_TRUE(exists(top + "/rootfs/k/kept"));
    EXPECT_FALSE(exists(top + "/rootfs/k/l"));
    remove_tree(top);
}

} // namespace
