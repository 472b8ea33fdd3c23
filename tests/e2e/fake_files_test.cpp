// A fake root remembers what it did to files for the whole run, across its processes: owners
// and groups it gave, modes the host refused, device nodes it made; every stat call shows them,
// access decisions follow them for the caller's fake identity, and --fake-state keeps them from
// one run to the next. Every test works on a throwaway copy of the busybox guest root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

class FakeFiles : public GuestRootTest
{
  protected:
    FakeFiles() : GuestRootTest("fake-files") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("owner_calls-static", "/bin/owner_calls");
        install("identity_calls-static", "/bin/identity_calls");
        fs::create_directories(root + "/w");
        state = top + "/state";
    }

    RunResult run(const std::vector<std::string> &options, const std::vector<std::string> &command)
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-r", root, "-w", "/w"});
        args.insert(args.end(), command.begin(), command.end());
        return run_ovrin(args, {"OVRIN_TMP_DIR=" + temp});
    }

    RunResult run_sh(const std::vector<std::string> &options, const std::string &script)
    {
        return run(options, {"sh", "-c", script});
    }

    std::string state;
};

// Every way of asking shows the same, also for a static program, which no preloaded library
// could fake for.
TEST_F(FakeFiles, StatCallsShowOwnersModesAndNodes)
{
    RunResult result =
        run({"-0"}, {"/bin/owner_calls", "create:/w/f", "chown:/w/f:1:2", "stat:/w/f", "lstat:/w/f",
                     "fstat:/w/f", "fstatat:/w/f", "statx:/w/f", "statx-empty:/w/f",
                     // Set-ID bits go at a chown, but the group's without group execution.
                     "chmod:/w/f:6755", "chown:/w/f:3:-1", "stat:/w/f", "chmod:/w/f:2644",
                     "fchown:/w/f:-1:-1", "stat:/w/f", "mknod:/w/c:c", "mknod:/w/b:b", "stat:/w/c",
                     "lstat:/w/b", "statx:/w/c", "fstat:/w/b", "types:/w", "mknod:/w/c:c"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "create:/w/f = 0\n"
                          "chown:/w/f:1:2 = 0\n"
                          "stat:/w/f = 1:2 644\n"
                          "lstat:/w/f = 1:2 644\n"
                          "fstat:/w/f = 1:2 644\n"
                          "fstatat:/w/f = 1:2 644\n"
                          "statx:/w/f = 1:2 644\n"
                          "statx-empty:/w/f = 1:2 644\n"
                          "chmod:/w/f:6755 = 0\n"
                          "chown:/w/f:3:-1 = 0\n"
                          "stat:/w/f = 3:2 755\n"
                          "chmod:/w/f:2644 = 0\n"
                          "fchown:/w/f:-1:-1 = 0\n"
                          "stat:/w/f = 3:2 2644\n"
                          "mknod:/w/c:c = 0\n"
                          "mknod:/w/b:b = 0\n"
                          "stat:/w/c = 0:0 644 c rdev 1,3\n"
                          "lstat:/w/b = 0:0 640 b rdev 7,0\n"
                          "statx:/w/c = 0:0 644 c rdev 1,3\n"
                          "fstat:/w/b = 0:0 640 b rdev 7,0\n"
                          "types:/w = b:b c:c f:-\n"
                          "mknod:/w/c:c = EEXIST\n")
        << describe(result);
    // On the host, the nodes are empty files of the user, and the file keeps what it had.
    EXPECT_TRUE(fs::is_regular_file(root + "/w/c"));
    EXPECT_EQ(fs::file_size(root + "/w/c"), 0u);
}

// The record is one for the run: what a child did, its parent and the next program see.
TEST_F(FakeFiles, EveryProcessSeesTheRecord)
{
    RunResult result = run_sh({"-0"}, "touch a b && mkdir d && (chown 1:1 a; chown -R 42:7 d) && "
                                      "sh -c 'mknod d/null c 1 3 && mkfifo d/fifo' && "
                                      "ln -s a l && chown -h 5:5 l && chmod 0600 b && "
                                      "stat -c '%n %u %g %a %F %t,%T' a b d d/null d/fifo l");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "a 1 1 644 regular empty file 0,0\n"
                          "b 0 0 600 regular empty file 0,0\n"
                          "d 42 7 755 directory 0,0\n"
                          "d/null 0 0 644 character special file 1,3\n"
                          "d/fifo 0 0 644 fifo 0,0\n"
                          "l 5 5 777 symbolic link 0,0\n")
        << describe(result);

    // Copies and archives carry them; an archive extracted by root gives its owners.
    result = run_sh({"-0"}, "touch a && chown 1:2 a && mknod n b 7 1 && cp -a a n /tmp/ && "
                            "tar cf /tmp/t.tar a n && mkdir x && cd x && tar xpf /tmp/t.tar && "
                            "stat -c '%n %u %g %a %t,%T' /tmp/a /tmp/n a n && tar tvf /tmp/t.tar | "
                            "cut -c1-20");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "/tmp/a 1 2 644 0,0\n"
                          "/tmp/n 0 0 644 7,1\n"
                          "a 1 2 644 0,0\n"
                          "n 0 0 644 7,1\n"
                          "-rw-r--r-- 1/2      \n"
                          "brw-r--r-- root/root\n")
        << describe(result);
}

// The entry goes with the last name of its file: a new file, which may take its inode, is
// the fake identity's. A name left keeps it.
TEST_F(FakeFiles, EntriesGoWithTheLastName)
{
    RunResult result = run_sh({"-0"}, "touch f g && chown 9:9 f g && ln g h && rm f g && "
                                      "touch f && mkdir d && chown 8 d && rmdir d && mkdir d && "
                                      "touch m && chown 6 m && mv m n && touch o && chown 4 o && "
                                      "mv n o && stat -c '%n %u %g' f h d o");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "f 0 0\nh 9 9\nd 0 0\no 6 0\n") << describe(result);
}

// An access call is answered for the caller's fake identity from the recorded owner and mode,
// as the kernel answers for real owners.
TEST_F(FakeFiles, AccessFollowsTheFakeIdentity)
{
    RunResult result = run({"-0"}, {"sh", "-c",
                                    "/bin/owner_calls create:/w/mine create:/w/root "
                                    "chown:/w/mine:1000:1000 chmod:/w/mine:0640 "
                                    "chmod:/w/root:0060 chown:/w/root:0:1000 >/dev/null && "
                                    "/bin/owner_calls access:/w/root:rw access:/w/root:x && "
                                    "/bin/identity_calls setresgid:2000,2000,2000 "
                                    "setresuid:1000,1000,1000 exec:/bin/owner_calls "
                                    "access:/w/mine:rw access:/w/mine:x access:/w/root:r "
                                    "eaccess:/w/root:r access:/w/root: && "
                                    "/bin/identity_calls setresuid:42,42,42 "
                                    "exec:/bin/owner_calls access:/w/mine:r"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "access:/w/root:rw = 0\n"
                          "access:/w/root:x = EACCES\n"
                          "setresgid(2000,2000,2000) = 0\n"
                          "setresuid(1000,1000,1000) = 0\n"
                          "access:/w/mine:rw = 0\n"
                          "access:/w/mine:x = EACCES\n"
                          "access:/w/root:r = EACCES\n"
                          "eaccess:/w/root:r = EACCES\n"
                          "access:/w/root: = 0\n"
                          "setresuid(42,42,42) = 0\n"
                          "access:/w/mine:r = EACCES\n")
        << describe(result);
}

// A node gets the creator's file-system IDs as the kernel gives them, or the group of a
// set-group-ID directory (which a new directory inherits); an existing file opened with O_CREAT
// keeps its owner. A run that never changes its identity records nothing.
TEST_F(FakeFiles, NewNodesBelongToTheirCreator)
{
    const char *made = "create:f open-create:g open-create:old creat:c mkdir:d symlink:l "
                       "mknod:p:p bind:s create:shared/f mkdir:shared/d";
    const char *shown = "stat:f stat:g stat:old stat:c stat:d lstat:l stat:p stat:s "
                        "stat:shared/f stat:shared/d";
    for (const char *option : {"-0", "-S"}) {
        SCOPED_TRACE(option);
        fs::remove_all(root + "/w");
        fs::create_directories(root + "/w");
        std::vector<std::string> options = {option};
        if (option[1] == 'S')
            options.push_back(root);
        RunResult result = run_sh(
            options, std::string("/bin/owner_calls create:old mkdir:shared chown:shared:0:50 "
                                 "chmod:shared:2775 >/dev/null && /bin/identity_calls "
                                 "setresgid:100,100,100 setresuid:1000,1000,1000 "
                                 "exec:/bin/owner_calls ") +
                         made + " >/dev/null && /bin/identity_calls setfsuid:7 setfsgid:8 " +
                         "mkdir:fs >/dev/null && /bin/owner_calls " + shown + " stat:fs");
        EXPECT_EQ(result.status, 0) << describe(result);
        EXPECT_EQ(result.out, "stat:f = 1000:100 644\n"
                              "stat:g = 1000:100 644\n"
                              "stat:old = 0:0 644\n"
                              "stat:c = 1000:100 644\n"
                              "stat:d = 1000:100 755\n"
                              "lstat:l = 1000:100 777\n"
                              "stat:p = 1000:100 644\n"
                              "stat:s = 1000:100 755\n"
                              "stat:shared/f = 1000:50 644\n"
                              "stat:shared/d = 1000:50 2755\n"
                              "stat:fs = 7:8 755\n")
            << describe(result);
    }

    fs::remove_all(root + "/w");
    fs::create_directories(root + "/w");
    RunResult result = run_sh({"-0", "--fake-state", state},
                              "touch f && mkdir d && ln -s f l && mkfifo p && echo x >r && "
                              "/bin/owner_calls bind:s >/dev/null && stat -c '%n %u %g' f d l");
    EXPECT_EQ(result.out, "f 0 0\nd 0 0\nl 0 0\n") << describe(result);
    EXPECT_TRUE(has(read_file(state), "\nend 0\n")) << read_file(state);
}

// A chmod that the host refuses (a file of another host user, where the kernel lets only its
// owner) is what a real root would have got, and the owner stays the host's.
TEST_F(FakeFiles, ModesTheHostRefusesAreRecorded)
{
    if (getuid() == 0)
        GTEST_SKIP() << "needs an unprivileged user, whom the host refuses";
    // A host file of another user: the build's, root's.
    std::string theirs = guest_program("owner_calls-static");
    struct stat host;
    ASSERT_EQ(stat(theirs.c_str(), &host), 0);
    if (host.st_uid == getuid())
        GTEST_SKIP() << "the build is the user's own";
    RunResult result =
        run({"-0", "-b", theirs + ":/w/theirs"},
            {"/bin/owner_calls", "chmod:/w/theirs:0600", "chown:/w/theirs:-1:5", "stat:/w/theirs"});
    EXPECT_EQ(result.out, "chmod:/w/theirs:0600 = 0\n"
                          "chown:/w/theirs:-1:5 = 0\n"
                          "stat:/w/theirs = " +
                              std::to_string(host.st_uid) + ":5 600\n")
        << describe(result);
}

std::string state_entries(const std::string &text)
{
    std::string entries;
    size_t first = text.find('\n');
    return first == std::string::npos ? entries : text.substr(first + 1);
}

// Whether the file system of `path` tells a file from a later one with its inode.
bool tells_files_apart(const std::string &path)
{
    struct statx status;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &status) == 0 &&
        (status.stx_mask & STATX_BTIME) != 0)
        return true;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int generation;
    return fd.valid() && ioctl(fd.get(), FS_IOC_GETVERSION, &generation) == 0;
}

TEST_F(FakeFiles, SavedStateKeepsOwnersAcrossRuns)
{
    if (!tells_files_apart(root + "/w"))
        GTEST_SKIP() << "the file system gives no birth time nor generation";
    std::string bound = top + "/bound";
    fs::create_directories(bound);
    std::vector<std::string> options = {"-0", "--fake-state", state, "-b", bound + ":/bound"};
    RunResult result = run_sh(options, "touch f g /bound/x && chown 1:2 f && chown 3:4 g && "
                                       "chown 5:5 /bound/x && mknod dev c 4 64 && "
                                       "stat -c '%n %u %g' /bound/x");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "/bound/x 5 5\n") << describe(result);
    // Files of bound host directories are not saved.
    std::string saved = read_file(state);
    EXPECT_EQ(saved.rfind("ovrin fake-root state 1\n", 0), 0u) << saved;
    EXPECT_TRUE(has(saved, "\nend 3\n")) << saved;
    EXPECT_TRUE(has(saved, " /w/f\n") && has(saved, " /w/g\n") && has(saved, " c4,64 /w/dev\n"))
        << saved;
    EXPECT_FALSE(has(saved, "bound")) << saved;

    // g is replaced behind ovrin's back: its entry no longer names its file.
    fs::remove(root + "/w/g");
    write_file(root + "/w/g", "", fs::perms::owner_read | fs::perms::owner_write);
    result = run_sh(options, "stat -c '%n %u %g %F' f g dev /bound/x && rm f && touch f && "
                             "mv dev moved");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "f 1 2 regular empty file\n"
                          "g 0 0 regular empty file\n"
                          "dev 0 0 character special file\n"
                          "/bound/x 0 0 regular empty file\n")
        << describe(result);

    result = run_sh(options, "stat -c '%n %u %g %F %t,%T' f moved");
    EXPECT_EQ(result.out, "f 0 0 regular empty file 0,0\n"
                          "moved 0 0 character special file 4,40\n")
        << describe(result);
    EXPECT_EQ(state_entries(read_file(state)).find("/w/f"), std::string::npos);
}

// Past the longest line of an entry (4,096 bytes of a path, each escaped in four).
#define LONG_NAME_64                                                                               \
    "\\101\\101\\101\\101\\101\\101\\101\\101\\101\\101\\101\\101\\101\\101\\101\\101"
#define LONG_NAME_1K                                                                               \
    LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64     \
        LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 LONG_NAME_64 \
            LONG_NAME_64 LONG_NAME_64
#define LONG_NAME_5K LONG_NAME_1K LONG_NAME_1K LONG_NAME_1K LONG_NAME_1K LONG_NAME_1K
#define LONG_NAME LONG_NAME_5K LONG_NAME_5K LONG_NAME_5K LONG_NAME_5K

struct BadState {
    const char *name;
    const char *content; // null: a directory
    const char *message; // after "ovrin error: ", "%s" the file's name
};

void PrintTo(const BadState &state, std::ostream *out)
{
    *out << state.name;
}

const BadState BAD_STATES[] = {
    {"Corrupt", "ovrin fake-root state 1\n12 - 1 1 - - /a\nnot a line\nend 2\n",
     "the fake-root state file \"%s\" is corrupt at line 3"},
    {"Truncated", "ovrin fake-root state 1\n12 - 1 1 - - /a\n",
     "the fake-root state file \"%s\" is truncated"},
    {"CutInALine", "ovrin fake-root state 1\n12 - 1 1 - - /a\nend 1",
     "the fake-root state file \"%s\" is truncated"},
    {"WrongCount", "ovrin fake-root state 1\n12 - 1 1 - - /a\nend 2\n",
     "the fake-root state file \"%s\" is corrupt at line 3"},
    {"OtherVersion", "ovrin fake-root state 2\nend 0\n",
     "the fake-root state file \"%s\" is of version 2; this ovrin reads version 1"},
    {"NoState", "#!/bin/sh\n", "\"%s\" is no fake-root state file"},
    {"LongLine", "ovrin fake-root state 1\n1 - 1 - - - /" LONG_NAME "\nend 1\n",
     "the fake-root state file \"%s\" is corrupt at line 2"},
    {"Empty", "", "the fake-root state file \"%s\" is truncated"},
    {"Directory", nullptr, "the fake-root state file \"%s\" is not a regular file"},
};

class BadStateFile : public FakeFiles, public testing::WithParamInterface<BadState>
{
};

// One message naming the file, status 1, and the file as it was.
TEST_P(BadStateFile, IsRefused)
{
    const BadState &bad = GetParam();
    if (bad.content == nullptr)
        fs::create_directory(state);
    else
        write_file(state, bad.content, fs::perms::owner_read | fs::perms::owner_write);
    RunResult result = run({"-0", "--fake-state", state}, {"true"});
    char message[512];
    snprintf(message, sizeof(message), bad.message, state.c_str());
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(result.err, std::string("ovrin error: ") + message + "\n") << describe(result);
    if (bad.content != nullptr) {
        EXPECT_EQ(read_file(state), bad.content);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadStateFile, testing::ValuesIn(BAD_STATES), CaseName());

// A second run can't use a state that one holds; the first one's saves don't lose the lock.
TEST_F(FakeFiles, StateInUseIsRefused)
{
    RunResult result = run_sh({"-0", "--fake-state", state}, "chown 1 /w");
    ASSERT_EQ(result.status, 0) << describe(result);
    std::string saved = read_file(state);
    UniqueFd lock(open((state + ".lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(lock.valid());
    ASSERT_EQ(flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    result = run({"-0", "--fake-state", state}, {"true"});
    EXPECT_EQ(result.status, 1) << describe(result);
    EXPECT_EQ(result.err, "ovrin error: the fake-root state file \"" + state +
                              "\" is in use by another ovrin\n")
        << describe(result);
    EXPECT_EQ(read_file(state), saved);

    lock.reset();
    result = run({"--fake-state", state}, {"true"});
    EXPECT_EQ(result.err, "ovrin warning: option --fake-state is ignored without -0, -i or -S.\n")
        << describe(result);
}

} // namespace
