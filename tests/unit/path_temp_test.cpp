// Temporary files and directories: names, creation, and removal with their owner.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/talloc.h"
#include "fixture.h"
#include "path/temp.h"

namespace
{

// The directory, the prefix, the tracer's pid and the unique part.
bool is_temp_name(const std::string &name, const std::string &directory, const char *prefix,
                  const char *unique = "[A-Za-z0-9]{6}")
{
    // The whole string has to match, so an extra slash or a longer suffix fails. The pid is that
    // of the calling process, so a name only matches in the process that built it.
    std::regex pattern(directory + "/" + prefix + "-" + std::to_string(getpid()) + "-" + unique);
    return std::regex_match(name, pattern);
}

// The returned string is also the handle of the file: it hangs under the context, so freeing the
// context frees the string and removes the file with it.
TEST(TempFiles, FileLivesAsLongAsItsName)
{
    void *context = talloc_new(nullptr);
    char *name = create_temp_file(context, "unit");
    ASSERT_NE(name, nullptr);
    // The name's memory goes away with the context, so the path is copied for the check after
    // talloc_free().
    std::string copy = name;
    EXPECT_TRUE(is_temp_name(copy, get_temp_directory(), "unit")) << copy;

    // lstat() doesn't follow links, so a symbolic link at this path would fail the regular file
    // check.
    struct stat statl;
    ASSERT_EQ(lstat(name, &statl), 0);
    EXPECT_TRUE(S_ISREG(statl.st_mode));
    // The mask 07777 keeps the set-id and sticky bits besides the permissions, so exactly owner
    // read and write must be set.
    EXPECT_EQ(statl.st_mode & 07777, 0600u);
    EXPECT_EQ(statl.st_size, 0);

    talloc_free(context);
    EXPECT_FALSE(exists(copy));
}

// The unique part stays the literal XXXXXX here. That is why two calls with the same prefix give
// equal strings and no file exists under that name.
TEST(TempFiles, NameTemplateCreatesNothing)
{
    void *context = talloc_new(nullptr);
    char *first = create_temp_name(context, "name");
    char *second = create_temp_name(context, "name");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(is_temp_name(first, get_temp_directory(), "name", "XXXXXX")) << first;
    EXPECT_STREQ(first, second);
    EXPECT_FALSE(exists(first));
    EXPECT_EQ(talloc_parent(first), context);
    talloc_free(context);
}

// Here the file's lifetime hangs on the context and not on the stream: it must survive fclose()
// and vanish with talloc_free().
TEST(TempFiles, StreamFileGoesWithItsContext)
{
    void *context = talloc_new(nullptr);
    FILE *stream = open_temp_file(context, "stream");
    ASSERT_NE(stream, nullptr);
    fputs("load script", stream);
    // Closing flushes the stdio buffer. Without it the text might not yet be in the file when it
    // is read back below.
    fclose(stream);

    // open_temp_file() hands back only the stream, so the name is found by pattern. The pid keeps
    // files of other processes out, and exactly one match is required.
    std::string pattern =
        std::string(get_temp_directory()) + "/stream-" + std::to_string(getpid()) + "-*";
    glob_t found;
    ASSERT_EQ(glob(pattern.c_str(), 0, nullptr, &found), 0);
    ASSERT_EQ(found.gl_pathc, 1u);
    // The strings in gl_pathv belong to the glob result, so the name is copied before globfree().
    std::string name = found.gl_pathv[0];
    globfree(&found);

    // The buffer is zeroed and at most 31 bytes are read, so the text is terminated for the string
    // comparison. "load script" is 11 bytes long.
    char buffer[32] = {};
    int fd = open(name.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, buffer, sizeof(buffer) - 1), 11);
    close(fd);
    EXPECT_STREQ(buffer, "load script");

    talloc_free(context);
    EXPECT_FALSE(exists(name));
}

// Frees the owner of a tree that is hard to delete and checks three things: nothing of the tree
// remains, nothing outside it changed, and the process is still in its old working directory.
TEST(TempFiles, DirectoryTreeIsRemovedCompletely)
{
    std::string outside = make_temp_dir("temp");
    ASSERT_FALSE(outside.empty());
    write_file(outside + "/precious", "");
    ASSERT_EQ(mkdir((outside + "/keep").c_str(), 0755), 0);
    write_file(outside + "/keep/inner", "");

    char cwd_before[PATH_MAX];
    ASSERT_NE(getcwd(cwd_before, sizeof(cwd_before)), nullptr);

    void *context = talloc_new(nullptr);
    char *directory = create_temp_directory(context, "tree");
    ASSERT_NE(directory, nullptr);
    std::string top = directory;
    EXPECT_TRUE(is_temp_name(top, get_temp_directory(), "tree")) << top;
    EXPECT_EQ(mode_of(top), S_IFDIR | 0700);

    // Read-only and permission-less entries, and links that lead out of the tree.
    for (const char *dir : {"/sub", "/sub/deeper", "/locked", "/empty"})
        ASSERT_EQ(mkdir((top + dir).c_str(), 0755), 0);
    // The files are made before the modes are tightened: an unprivileged process couldn't create
    // an entry in /locked once it is 0500.
    for (const char *file : {"/sub/deeper/file", "/locked/file", "/readonly"}) {
        int fd = open((top + file).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    ASSERT_EQ(chmod((top + "/readonly").c_str(), 0400), 0);
    // Mode 0500 lets a directory be listed but not changed, so its file can't be unlinked by an
    // unprivileged process until write permission is back. The modes of 0 below also prevent
    // listing and entering, and /sub has further levels under it.
    ASSERT_EQ(chmod((top + "/locked").c_str(), 0500), 0);
    ASSERT_EQ(chmod((top + "/sub").c_str(), 0), 0);
    ASSERT_EQ(chmod((top + "/empty").c_str(), 0), 0);
    // Both links must be unlinked themselves. Following them would delete or chmod the targets in
    // the outside directory, which the checks after the removal would notice.
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (top + "/to-file").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (top + "/to-dir").c_str()), 0);

    testing::internal::CaptureStderr();
    talloc_free(context);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages, "");

    EXPECT_FALSE(exists(top));
    // The mode is compared as well as the existence, since a chmod() through a link would leave
    // the file in place but change its permissions.
    EXPECT_EQ(mode_of(outside + "/precious"), S_IFREG | 0644);
    EXPECT_TRUE(exists(outside + "/keep/inner"));
    EXPECT_EQ(mode_of(outside + "/keep"), S_IFDIR | 0755);
    char cwd_after[PATH_MAX];
    ASSERT_NE(getcwd(cwd_after, sizeof(cwd_after)), nullptr);
    EXPECT_STREQ(cwd_after, cwd_before);
    remove_tree(outside);
}

// The file is unlinked behind the owner's back, so the removal on free fails with ENOENT. The
// failure must be printed, yet talloc_free() must still return 0, which means the memory was
// released.
TEST(TempFiles, RemovalFailuresAreReportedNotFatal)
{
    void *context = talloc_new(nullptr);
    char *name = create_temp_file(context, "gone");
    ASSERT_NE(name, nullptr);
    std::string copy = name;
    ASSERT_EQ(unlink(name), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(talloc_free(context), 0);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("error: can't remove '" + copy + "': No such file or directory"),
              std::string::npos)
        << messages;
}

// The temporary directory is chosen once per process: these run in a freshly executed test
// process each. They report problems on standard error and with the exit status.
int report(const std::string &problems)
{
    if (problems.empty())
        return 0;
    fprintf(stderr, "%s\n", problems.c_str());
    return 1;
}

// The "threadsafe" style executes the test binary again for the child, whereas a plain fork would
// inherit a directory already chosen by an earlier test. The empty pattern accepts any standard
// error, so only the exit status decides.
#define EXPECT_IN_FRESH_PROCESS(body)                                                              \
    do {                                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                            \
        EXPECT_EXIT(exit(report(body())), ::testing::ExitedWithCode(0), "");                       \
    } while (0)

// The variable is removed before the first call that needs the directory, because that call fixes
// the choice for the process.
std::string check_default_directory()
{
    unsetenv("OVRIN_TMP_DIR");
    char canonical[PATH_MAX];
#ifdef __ANDROID__
    const char *expected = realpath("/data/data/com.kestal/files/usr/tmp/", canonical);
#else
    // The expectation is resolved too, so the test also holds where /tmp is itself a symbolic
    // link.
    const char *expected = realpath("/tmp", canonical);
#endif
    if (expected == nullptr)
        return "the default temporary directory doesn't exist";

    char *name = create_temp_name(nullptr, "dflt");
    if (name == nullptr || !is_temp_name(name, expected, "dflt", "XXXXXX"))
        return std::string("unexpected name ") + (name ? name : "(null)");
    if (strcmp(get_temp_directory(), expected) != 0)
        return std::string("directory ") + get_temp_directory();
    return "";
}

TEST(TempFilesDeathTest, DefaultDirectory)
{
    EXPECT_IN_FRESH_PROCESS(check_default_directory);
}

std::string check_directory_through_link()
{
    std::string top = make_temp_dir("temp");
    std::string real = top + "/real";
    std::string link = top + "/link";
    mkdir(real.c_str(), 0755);
    // The target is relative to the directory of the link, so it resolves to the "real" directory
    // next to it. Names must then start with that path and not with the link's.
    symlink("real", link.c_str());
    setenv("OVRIN_TMP_DIR", link.c_str(), 1);

    std::string problems;
    char *file = create_temp_file(nullptr, "linked");
    if (file == nullptr || !is_temp_name(file, real, "linked"))
        problems += std::string("unexpected file ") + (file ? file : "(null)") + "\n";
    else if (!exists(file))
        problems += "the file was not created\n";

    // Chosen once: later changes of the variable don't count.
    setenv("OVRIN_TMP_DIR", top.c_str(), 1);
    if (get_temp_directory() != real)
        problems += std::string("directory changed to ") + get_temp_directory() + "\n";

    // The copy outlives the free below. It stays empty if no file was created, which skips the
    // removal check.
    std::string name = file != nullptr ? file : "";
    talloc_free(file);
    if (!name.empty() && exists(name))
        problems += "the file outlived its name\n";
    remove_tree(top);
    return problems;
}

TEST(TempFilesDeathTest, DirectoryThroughSymbolicLink)
{
    EXPECT_IN_FRESH_PROCESS(check_directory_through_link);
}

// Three creations fail in the same process, and the number of each message is checked: one warning
// for the single choice of the directory, one error and one advice line for each attempt.
std::string check_missing_directory()
{
    const std::string missing = "/nonexistent-ovrin-temp-directory";
    setenv("OVRIN_TMP_DIR", missing.c_str(), 1);

    testing::internal::CaptureStderr();
    bool created = create_temp_file(nullptr, "a") != nullptr;
    // The |= operator doesn't short-circuit, so all three functions run and the message counts
    // below hold.
    created |= create_temp_directory(nullptr, "b") != nullptr;
    created |= open_temp_file(nullptr, "c") != nullptr;
    std::string messages = testing::internal::GetCapturedStderr();

    std::string problems;
    if (created)
        problems += "something was created\n";
    if (count_of(messages,
                 "warning: can't canonicalize " + missing + ": No such file or directory\n") != 1)
        problems += "expected one canonicalization warning\n";
    // Two, because open_temp_file() reports its failure with the same text as create_temp_file().
    if (count_of(messages, "error: can't create temporary file: No such file or directory\n") != 2)
        problems += "expected two file errors\n";
    if (count_of(messages,
                 "error: can't create temporary directory: No such file or directory\n") != 1)
        problems += "expected one directory error\n";
    if (count_of(messages, "info: Please set OVRIN_TMP_DIR env. variable to an alternate location "
                           "(with write permission).\n") != 3)
        problems += "expected three advice lines\n";
    if (get_temp_directory() != missing)
        problems += "the unresolved value should be used\n";
    return problems.empty() ? "" : problems + messages;
}

TEST(TempFilesDeathTest, MissingDirectory)
{
    EXPECT_IN_FRESH_PROCESS(check_missing_directory);
}

// clean_temp_cwd() works on the current directory, so the test moves there first: outside it must
// refuse with status 1, inside it must clean and return 0.
std::string check_clean_outside()
{
    std::string top = make_temp_dir("temp");
    std::string temp = top + "/tmp";
    std::string other = top + "/other";
    mkdir(temp.c_str(), 0755);
    mkdir(other.c_str(), 0755);
    write_file(other + "/file", "");
    setenv("OVRIN_TMP_DIR", temp.c_str(), 1);

    std::string problems;
    if (chdir(other.c_str()) != 0)
        return "can't enter the fixture";
    testing::internal::CaptureStderr();
    int status = clean_temp_cwd();
    std::string messages = testing::internal::GetCapturedStderr();
    if (status != 1)
        problems += "status " + std::to_string(status) + "\n";
    if (!exists(other + "/file"))
        problems += "a file outside the temporary directory was removed\n";
    if (messages.find("error: trying to remove a directory outside of '" + temp +
                      "', please report this error.\n") == std::string::npos)
        problems += "missing message: " + messages;

    // Inside the temporary directory it cleans.
    mkdir((temp + "/inner").c_str(), 0755);
    write_file(temp + "/inner/file", "");
    // The order matters: the process enters the directory, cleans it, and only then is the entry
    // looked for. A failure at one step skips the rest.
    if (chdir(temp.c_str()) != 0 || clean_temp_cwd() != 0 || exists(temp + "/inner"))
        problems += "the temporary directory was not cleaned\n";

    // The process still stands inside the tree, so it steps out before the tree is removed.
    chdir("/");
    remove_tree(top);
    return problems;
}

TEST(TempFilesDeathTest, CleaningNeverLeavesTheTemporaryDirectory)
{
    EXPECT_IN_FRESH_PROCESS(check_clean_outside);
}

} // namespace
