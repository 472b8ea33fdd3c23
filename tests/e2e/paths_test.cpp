// Guests see only the guest root and its bindings: paths going in are translated, paths coming
// back (working directory, link contents, socket addresses) are guest paths, and bad guest
// pointers fail the call, not the tracer. Every test works on a throwaway copy of the busybox
// guest root, with the path_calls probe in /bin and a host directory bound at /mnt/h.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

// A guest directory whose host path, under the copy of the root, exceeds the 108 bytes of a
// Unix-socket address while the guest path fits.
const std::string LONG_GUEST_DIR = "/tmp/" + std::string(75, 'd');
const std::string LONG_SOCKET = LONG_GUEST_DIR + "/server-socket";

class Paths : public GuestRootTest
{
  protected:
    Paths() : GuestRootTest("paths") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        host = top + "/host";
        install("path_calls-static", "/bin/path_calls");
        fs::create_directories(host);
        fs::create_directories(root + LONG_GUEST_DIR);
        fs::create_directories(root + "/tmp/a/b/c");
        fs::create_directory(root + "/tmp/noexec");
        fs::permissions(root + "/tmp/noexec", fs::perms::owner_read | fs::perms::owner_write);
        // Contents as the host wrote them: a host path, and a guest path.
        fs::create_symlink(host + "/target", host + "/hostlink");
        fs::create_symlink("/etc/os-release", root + "/tmp/release-link");
        fs::create_symlink("/tmp/dangling-target", root + "/tmp/dangling");
    }

    RunResult run(const std::vector<std::string> &command, std::vector<std::string> env = {})
    {
        std::vector<std::string> args = {"-r", root,    "-w", "/",
                                         "-b", "/proc", "-b", host + ":/mnt/h"};
        args.insert(args.end(), command.begin(), command.end());
        env.push_back("OVRIN_TMP_DIR=" + temp);
        return run_ovrin(args, env);
    }

    std::string host;
};

struct ShellCase {
    const char *name;
    const char *script;
    const char *expected_out;
    // A host file (relative to the test's directory) and its expected content, or null.
    const char *host_file;
    const char *host_content;
};

void PrintTo(const ShellCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const ShellCase SHELL_CASES[] = {
    {"CatReadsTheGuestFile", "cat /etc/hostname", "ovrin guest\n"},
    {"LsListsTheGuestRoot", "ls /", "bin\ndev\netc\nhome\nmnt\nproc\nroot\nsys\ntmp\nusr\n"},
    {"CdThenPwd", "cd /tmp && pwd && pwd -P && cd .. && pwd -P", "/tmp\n/tmp\n/\n"},
    {"ProcSelfCwdIsTheGuestPath", "cd /etc && readlink /proc/self/cwd", "/etc\n"},
    {"DotDotStopsAtTheRoot", "cd /../../.. && pwd -P && cat ../../etc/hostname",
     "/\novrin guest\n"},
    {"RelativeLinkInsideTheGuest",
     "ln -s ../etc/hostname /tmp/rel && readlink /tmp/rel && "
     "cat /tmp/rel",
     "../etc/hostname\novrin guest\n"},
    {"AbsoluteLinkReachesTheGuestPasswd", "ln -s /etc/passwd /tmp/pw && grep guest /tmp/pw",
     "guest:x:1000:1000:guest:/home/guest:/bin/sh\n"},
    {"LinkClimbingAboveTheRootStaysInside",
     "ln -s ../../../../../../etc /tmp/up && cat /tmp/up/hostname", "ovrin guest\n"},
    {"MkdirTouchMvRmFind",
     "mkdir -p /tmp/a/b && touch /tmp/a/b/f && mv /tmp/a/b/f /tmp/a/g && rm -r /tmp/a/b && "
     "find /tmp/a | sort",
     "/tmp/a\n/tmp/a/g\n", "root/tmp/a/g", ""},
    {"Redirections", "echo hello > /tmp/out && echo more >> /tmp/out && cat < /tmp/out",
     "hello\nmore\n", "root/tmp/out", "hello\nmore\n"},
    {"StatAndTestX",
     "stat -c '%n %s %a' /etc/os-release && test -x /bin/busybox && test ! -x /etc/passwd && "
     "echo ok",
     "/etc/os-release 24 644\nok\n"},
    {"FindWalksTheGuestTree", "find /etc | sort",
     "/etc\n/etc/group\n/etc/hostname\n/etc/os-release\n/etc/passwd\n"},
    {"BoundHostDirectory",
     "echo bound > /mnt/h/new && ls /mnt/h && cd /mnt/h && pwd -P && readlink hostlink",
     "hostlink\nnew\n/mnt/h\n/mnt/h/target\n", "host/new", "bound\n"},
    {"CreatingThroughADanglingLinkStaysInside",
     "echo x > /tmp/dangling && cat /tmp/dangling-target", "x\n", "root/tmp/dangling-target",
     "x\n"},
    {"GetcwdOfARemovedDirectory",
     "mkdir /tmp/gone && cd /tmp/gone && rmdir /tmp/gone && path_calls chdir", "cwd: ENOENT\n"},
};

class ShellInGuest : public Paths, public testing::WithParamInterface<ShellCase>
{
};

TEST_P(ShellInGuest, SeesOnlyTheGuest)
{
    const ShellCase &test_case = GetParam();
    RunResult run_result = run({"/bin/sh", "-c", test_case.script});
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, test_case.expected_out) << describe(run_result);
    if (test_case.host_file != nullptr) {
        EXPECT_EQ(read_file(top + "/" + test_case.host_file), test_case.host_content);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, ShellInGuest, testing::ValuesIn(SHELL_CASES), CaseName());

struct ProbeCase {
    const char *name;
    std::vector<std::string> args;
    const char *expected_out;
};

void PrintTo(const ProbeCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const ProbeCase PROBE_CASES[] = {
    {"Getcwd",
     {"getcwd", "/tmp"},
     "chdir: 0\nexact: 5 /tmp\nshort: ERANGE\nzero: ERANGE\nunmapped: EFAULT\nproc: 4 /tmp\n"},
    // The host link's content is a host path in the bound directory; four bytes are cut from
    // the guest path, not from the host one.
    {"ReadlinkOfAHostLink",
     {"readlink", "/mnt/h/hostlink"},
     "full: 13 /mnt/h/target\nfour: 4 /mnt\n"},
    {"ReadlinkOfAGuestLink",
     {"readlink", "/tmp/release-link"},
     "full: 15 /etc/os-release\nfour: 4 /etc\n"},
    {"BadPointers",
     {"badptr"},
     "null: EFAULT\nunmapped: EFAULT\npage_end: EFAULT\nunterminated: ENAMETOOLONG\n"
     "4096_bytes: ENAMETOOLONG\n4095_bytes: ENAMETOOLONG\nchdir_null: EFAULT\n"
     "chdir_unmapped: EFAULT\nrename_second: EFAULT\nconnect_unmapped: EFAULT\n"
     "still_there: 0\n"},
    {"Chdir",
     {"chdir", "/etc/hostname", "/nonexistent", "/tmp/noexec", "/etc/../tmp"},
     "/etc/hostname: ENOTDIR\n/nonexistent: ENOENT\n/tmp/noexec: EACCES\n/etc/../tmp: 0\n"
     "cwd: 5 /tmp\n"},
    // The working directory is the guest's own: it follows renames that its tracee makes.
    {"RenamingAParentMovesTheCwd",
     {"rename_cwd", "/tmp/a/b/c", "/tmp/a/b", "/tmp/a/x"},
     "chdir: 0\nrenameat: 0\ncwd: 11 /tmp/a/x/c\nback: 0\ncwd: 11 /tmp/a/b/c\n"},
    {"OpenExclDoesNotFollowADanglingLink",
     {"open_excl", "/tmp/dangling"},
     "excl: EEXIST\ncreat: 0\n"},
    {"EmptyAndNullPathsNameTheDescriptor",
     {"fd_self", "/etc/os-release"},
     "fstatat_size: 24\nstatx_size: 24\nutimensat_null: 0\nmtime: 2000000\n"},
    {"ModernCalls",
     {"modern", "/etc/os-release", "/bin/busybox", "/tmp/release-link"},
     "statx_link_kept: 1\nstatx_link_followed: 1\nstatx_size: 24\nstatx_mode: 644\n"
     "faccessat2_exe: 0\nfaccessat2_file: EACCES\nopenat2: 0 NAME=\"ovrin test guest\"\n"},
    {"DescriptorRelativeCallsInABoundDirectory",
     {"dirfd", "/mnt/h"},
     "dirfd: 0\nopenat: 0\nmkdirat: 0\nfstatat_dir: 1\nreadlinkat: 13 /mnt/h/target\n"
     "readlinkat_four: 4 /mnt\nsymlinkat: 0\nrenameat: 0\nunlinkat: 0\nfchdir: 0\n"
     "cwd: 7 /mnt/h\nopenat_pipe: ENOTDIR\n"},
};

class ProbeInGuest : public Paths, public testing::WithParamInterface<ProbeCase>
{
};

TEST_P(ProbeInGuest, PrintsWhatTheGuestShouldSee)
{
    const ProbeCase &test_case = GetParam();
    std::vector<std::string> command = {"/bin/path_calls"};
    command.insert(command.end(), test_case.args.begin(), test_case.args.end());
    RunResult run_result = run(command);
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, test_case.expected_out) << describe(run_result);
}

INSTANTIATE_TEST_SUITE_P(Calls, ProbeInGuest, testing::ValuesIn(PROBE_CASES), CaseName());

TEST_F(Paths, HostSideOfGuestCalls)
{
    RunResult run_result = run({"/bin/path_calls", "open_excl", "/tmp/dangling"});
    ASSERT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(read_file(root + "/tmp/dangling-target"), "created\n");

    run_result = run({"/bin/path_calls", "dirfd", "/mnt/h"});
    ASSERT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_TRUE(fs::is_regular_file(host + "/renamed"));
    EXPECT_FALSE(fs::exists(host + "/sub"));
    // The stored link content is exactly what the guest passed.
    EXPECT_EQ(fs::read_symlink(host + "/guestlink"), "/guest/text");
}

TEST_F(Paths, UnixSocketWithAHostPathLongerThanTheAddress)
{
    ASSERT_GT((root + LONG_SOCKET).size(), 108u);
    ASSERT_LT(LONG_SOCKET.size(), 100u);

    RunResult run_result = run({"/bin/path_calls", "socket", LONG_SOCKET});
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    std::string length = std::to_string(2 + LONG_SOCKET.size() + 1);
    EXPECT_EQ(run_result.out, "bind: 0\nlisten: 0\ngetsockname: " + length + " " + LONG_SOCKET +
                                  "\ngetsockname_50: " + length +
                                  " prefix\nstat_is_socket: 1\n"
                                  "connect: 0\ngetpeername: " +
                                  length + " " + LONG_SOCKET +
                                  "\naccept: 2 ping\nunlink: 0\nbind_abstract: 0\n"
                                  "getsockname_abstract: 1\n")
        << describe(run_result);
    // The socket file was where the guest put it, removed with the guest's unlink; the short
    // links that reached it went with their calls.
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_TRUE(fs::is_empty(root + LONG_GUEST_DIR));
}

TEST_F(Paths, RaisingTheStackLimitRaisesTheTracers)
{
    constexpr long HIGH = 16L << 20;
    constexpr long LOW = 12L << 20;
    struct rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &own), 0);
    if (own.rlim_cur >= static_cast<rlim_t>(LOW) || own.rlim_max < static_cast<rlim_t>(HIGH))
        GTEST_SKIP() << "the stack limit here is not below 12 MiB with room for 16 MiB";

    RunResult run_result =
        run({"/bin/path_calls", "stack", std::to_string(HIGH), std::to_string(LOW)});
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    // The lower request of the guest leaves the tracer's limit where it was.
    EXPECT_EQ(run_result.out, "setrlimit_high: 0\ntracer: " + std::to_string(HIGH) +
                                  "\nprlimit_low: 0\nquery: 0\ntracer: " + std::to_string(HIGH) +
                                  "\n")
        << describe(run_result);
}

// The same program on a host file of the same mode gives the kernel's answer.
RunResult run_path_calls_natively(const std::string &top, const std::string &check)
{
    std::string file = top + "/native-file";
    std::ofstream(file) << "contents\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
    return run_native({guest_program("path_calls-static"), check, file});
}

TEST_F(Paths, Fchmodat2ChangesTheGuestFile)
{
    RunResult native = run_path_calls_natively(top, "fchmodat2");
    if (native.out.find("ENOSYS") != std::string::npos)
        GTEST_SKIP() << "fchmodat2 needs Linux 6.6";
    ASSERT_EQ(native.status, 0) << describe(native);
    RunResult run_result = run({"/bin/path_calls", "fchmodat2", "/etc/os-release"});
    EXPECT_EQ(run_result.out, native.out) << describe(run_result);
    EXPECT_EQ(fs::status(root + "/etc/os-release").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Paths, UtimeRefusedByTheKernelIsIssuedAsUtimensat)
{
    // The guest's filter answers before the tracer's, which then never sees the call: only
    // without it does that answer look like the kernel's.
    RunResult run_result =
        run({"/bin/path_calls", "utime_enosys", "/etc/os-release"}, {"OVRIN_NO_SECCOMP=1"});
    if (run_result.out.find("none on this processor") != std::string::npos)
        GTEST_SKIP() << "no utime system call on this processor";
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    // The answer of a kernel that has the call.
    RunResult native = run_path_calls_natively(top, "utime");
    ASSERT_EQ(native.status, 0) << describe(native);
    EXPECT_EQ(run_result.out, native.out) << describe(run_result);
    struct stat statl;
    ASSERT_EQ(stat((root + "/etc/os-release").c_str(), &statl), 0);
    EXPECT_EQ(statl.st_mtime, 4000000);
}

} // namespace
