// With -0 (or -i uid:gid) the guest sees a fake identity: the identity calls answer from it and
// change it as the kernel would for that identity, files of the real user look owned by it,
// and privileged operations that the kernel refuses report success. Every test works on a
// throwaway copy of the busybox guest root, owned by the user running the tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

// Replaces every "{uid}" and "{gid}" of `text` by the IDs of the user running the tests.
std::string with_real_ids(std::string text)
{
    for (auto [name, value] : {std::pair{"{uid}", getuid()}, std::pair{"{gid}", getgid()}}) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name))
            text.replace(at, strlen(name), std::to_string(value));
    }
    return text;
}

mode_t mode_of(const std::string &path)
{
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

class FakeRoot : public GuestRootTest
{
  protected:
    FakeRoot() : GuestRootTest("fake-root") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        for (const char *program :
             {"identity_calls", "owner_calls", "peer_credentials", "seccomp_launcher"})
            install(std::string(program) + "-static", std::string("/bin/") + program);
        fs::create_directories(root + "/work/closed");
        write_file(root + "/work/file", "content\n",
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        write_file(root + "/work/closed/inner", "inner\n", fs::perms::owner_read);
        fs::permissions(root + "/work/closed", fs::perms::owner_read | fs::perms::owner_exec |
                                                   fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
    }

    RunResult run(const std::vector<std::string> &options, const std::vector<std::string> &command,
                  std::vector<std::string> env = {})
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-r", root, "-w", "/"});
        args.insert(args.end(), command.begin(), command.end());
        env.push_back("OVRIN_TMP_DIR=" + temp);
        return run_ovrin(args, env);
    }

    // The same under a platform's filter with `rule`, in force before ovrin starts.
    RunResult run_under_filter(const std::string &rule, const std::vector<std::string> &options,
                               const std::vector<std::string> &command)
    {
        std::vector<std::string> args = {guest_program("seccomp_launcher-static"), rule, "--",
                                         ovrin_path()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-r", root, "-w", "/"});
        args.insert(args.end(), command.begin(), command.end());
        return run_native(args, {"OVRIN_TMP_DIR=" + temp});
    }
};

struct IdentityCase {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> operations;
    const char *expected; // "{uid}" and "{gid}" stand for the real IDs
};

void PrintTo(const IdentityCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

// The kernel's rules, with a fake effective user ID of 0 as the only privilege.
const IdentityCase IDENTITY_CASES[] = {
    {"RootIsTheDefault",
     {"-0"},
     {"ids", "auxv"},
     "uid 0 0 0 0 gid 0 0 0 0\n"
     "auxv uid 0 euid 0 gid 0 egid 0\n"},
    {"ChangeIdWithoutGroupKeepsTheRealGroup",
     {"-i", "1000"},
     {"ids"},
     "uid 1000 1000 1000 1000 gid {gid} {gid} {gid} {gid}\n"},
    {"LastIdentityOptionWins",
     {"-0", "-i", "1000:1000"},
     {"ids"},
     "uid 1000 1000 1000 1000 gid 1000 1000 1000 1000\n"},
    {"SetuidOfRootChangesAllFourForGood",
     {"-0"},
     {"setuid:1000", "ids", "setuid:0", "ids"},
     "setuid(1000) = 0\n"
     "uid 1000 1000 1000 1000 gid 0 0 0 0\n"
     "setuid(0) = EPERM\n"
     "uid 1000 1000 1000 1000 gid 0 0 0 0\n"},
    // Each thread has its own IDs, which the C library changes one after the other.
    {"ThreadsChangeTogether",
     {"-0"},
     {"threaded-setuid:1000", "ids"},
     "thread uid 1000 1000\n"
     "threaded-setuid(1000) = 0\n"
     "uid 1000 1000 1000 1000 gid 0 0 0 0\n"},
    {"DroppedEffectiveIdComesBack",
     {"-0"},
     {"setresuid:-1,1000,-1", "ids", "setuid:0", "ids"},
     "setresuid(-1,1000,-1) = 0\n"
     "uid 0 1000 0 1000 gid 0 0 0 0\n"
     "setuid(0) = 0\n"
     "uid 0 0 0 0 gid 0 0 0 0\n"},
    {"UnprivilegedSetresuidPicksAmongItsOwnIds",
     {"-0"},
     {"setresuid:1000,2000,3000", "ids", "setresuid:3000,1000,-1", "ids", "setresuid:-1,4000,-1",
      "setuid:2000", "setuid:3000", "ids"},
     "setresuid(1000,2000,3000) = 0\n"
     "uid 1000 2000 3000 2000 gid 0 0 0 0\n"
     "setresuid(3000,1000,-1) = 0\n"
     "uid 3000 1000 3000 1000 gid 0 0 0 0\n"
     "setresuid(-1,4000,-1) = EPERM\n"
     "setuid(2000) = EPERM\n"
     "setuid(3000) = 0\n"
     "uid 3000 3000 3000 3000 gid 0 0 0 0\n"},
    // The real ID may become the effective one, and the effective ID the saved one.
    {"UnprivilegedSetreuid",
     {"-0"},
     {"setresuid:1000,2000,3000", "setreuid:2000,3000", "ids", "setreuid:4000,-1",
      "setreuid:-1,2000", "ids"},
     "setresuid(1000,2000,3000) = 0\n"
     "setreuid(2000,3000) = 0\n"
     "uid 2000 3000 3000 3000 gid 0 0 0 0\n"
     "setreuid(4000,-1) = EPERM\n"
     "setreuid(-1,2000) = 0\n"
     "uid 2000 2000 3000 2000 gid 0 0 0 0\n"},
    {"UnprivilegedSetfsuidAnswersThePreviousId",
     {"-0"},
     {"setresuid:1000,2000,3000", "setfsuid:5000", "ids", "setfsuid:3000", "ids"},
     "setresuid(1000,2000,3000) = 0\n"
     "setfsuid(5000) = 2000\n"
     "uid 1000 2000 3000 2000 gid 0 0 0 0\n"
     "setfsuid(3000) = 2000\n"
     "uid 1000 2000 3000 3000 gid 0 0 0 0\n"},
    {"GroupsFollowTheEffectiveUser",
     {"-0"},
     {"setgid:42", "setresgid:-1,7,-1", "ids", "setresuid:1000,1000,1000", "setgid:0",
      "setregid:7,42", "setfsgid:9", "ids"},
     "setgid(42) = 0\n"
     "setresgid(-1,7,-1) = 0\n"
     "uid 0 0 0 0 gid 42 7 42 7\n"
     "setresuid(1000,1000,1000) = 0\n"
     "setgid(0) = EPERM\n"
     "setregid(7,42) = 0\n"
     "setfsgid(9) = 42\n"
     "uid 1000 1000 1000 1000 gid 7 42 42 42\n"},
    // Refused by the kernel, told as done, after the checks the kernel makes for root.
    {"SetgroupsOfRoot",
     {"-0"},
     {"setgroups:2", "setgroups:0", "setgroups:65537", "setgroups:-1", "setgroups:2:bad",
      "setgroups:3000:bad"},
     "setgroups(2) = 0\n"
     "setgroups(0) = 0\n"
     "setgroups(65537) = EINVAL\n"
     "setgroups(-1) = EINVAL\n"
     "setgroups(2:bad) = EFAULT\n"
     "setgroups(3000:bad) = EFAULT\n"},
    {"SetgroupsOfAUser",
     {"-i", "1000:1000"},
     {"setgroups:1", "setuid:0", "setgid:0"},
     "setgroups(1) = EPERM\n"
     "setuid(0) = EPERM\n"
     "setgid(0) = EPERM\n"},
};

class FakeIdentityCalls : public FakeRoot, public testing::WithParamInterface<IdentityCase>
{
  protected:
    // Runs the case's operations, after the words of `command` that go in front of the probe.
    // Under the platform's filter `rule`, when one is given.
    void check(const std::string &rule = "")
    {
        const IdentityCase &test_case = GetParam();
        std::vector<std::string> command = {"/bin/identity_calls"};
        command.insert(command.end(), test_case.operations.begin(), test_case.operations.end());
        RunResult run_result = rule.empty() ? run(test_case.options, command)
                                            : run_under_filter(rule, test_case.options, command);
        EXPECT_EQ(run_result.status, 0) << describe(run_result);
        EXPECT_EQ(run_result.out, with_real_ids(test_case.expected)) << describe(run_result);
    }
};

TEST_P(FakeIdentityCalls, AnswerAsTheKernelWould)
{
    check();
}

// The same calls under a filter that traps them, as an application platform's does.
TEST_P(FakeIdentityCalls, AnswerAlsoWhenAPlatformFilterTrapsThem)
{
    check("trap:setuid,setgid,setreuid,setregid,setresuid,setresgid");
}

INSTANTIATE_TEST_SUITE_P(Cases, FakeIdentityCalls, testing::ValuesIn(IDENTITY_CASES), CaseName());

// With the real IDs as the fake ones, the guest can't tell the emulation from the kernel.
TEST_F(FakeRoot, RealIdentityAnswersAsTheKernel)
{
    const std::vector<std::string> operations = {
        "ids",        "setuid:0",       "setuid:{uid}", "setresuid:-1,-1,-1", "setreuid:0,-1",
        "setfsuid:0", "setfsgid:{gid}", "setgid:0",     "setregid:-1,{gid}",  "setgroups:1",
        "ids"};
    std::vector<std::string> native = {guest_program("identity_calls-static")};
    std::vector<std::string> command = {"/bin/identity_calls"};
    for (const std::string &operation : operations) {
        native.push_back(with_real_ids(operation));
        command.push_back(with_real_ids(operation));
    }
    RunResult run_result = run({"-i", with_real_ids("{uid}:{gid}")}, command);
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, run_native(native).out) << describe(run_result);
}

// A set-user-ID program makes the effective and saved IDs root's, while its auxiliary vector
// keeps the IDs it was started with; any execve copies the effective IDs to the saved ones.
TEST_F(FakeRoot, ExecveTellsTheIdentityAndHonoursSetIdBits)
{
    install("identity_calls-static", "/bin/setid_calls");
    fs::permissions(root + "/bin/setid_calls", fs::perms::set_uid | fs::perms::set_gid,
                    fs::perm_options::add);
    RunResult run_result =
        run({"-0"}, {"/bin/identity_calls", "setresgid:5,5,5", "setresuid:1000,1000,1000",
                     "exec:/bin/setid_calls", "auxv", "ids", "setresuid:-1,1000,-1",
                     "exec:/bin/identity_calls", "ids"});
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, "setresgid(5,5,5) = 0\n"
                              "setresuid(1000,1000,1000) = 0\n"
                              "auxv uid 1000 euid 1000 gid 5 egid 5\n"
                              "uid 1000 0 0 0 gid 5 0 0 0\n"
                              "setresuid(-1,1000,-1) = 0\n"
                              "uid 1000 1000 1000 1000 gid 5 0 0 0\n")
        << describe(run_result);
}

TEST_F(FakeRoot, IdShowsRoot)
{
    RunResult run_result = run({"-0"}, {"id"});
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out.rfind("uid=0(root) gid=0(root)", 0), 0u) << describe(run_result);

    run_result = run({"-i", "1000:1000"}, {"id", "-u"});
    EXPECT_EQ(run_result.out, "1000\n") << describe(run_result);
}

TEST_F(FakeRoot, FilesOfTheRealUserLookOwnedByTheFakeIdentity)
{
    const std::vector<std::string> command = {
        "/bin/owner_calls",   "stat:/work/file",  "lstat:/work/file",       "fstat:/work/file",
        "fstatat:/work/file", "statx:/work/file", "statx-empty:/work/file", "stat:/nothing"};
    RunResult run_result = run({"-0"}, command);
    EXPECT_EQ(run_result.out, "stat:/work/file = 0:0 444\n"
                              "lstat:/work/file = 0:0 444\n"
                              "fstat:/work/file = 0:0 444\n"
                              "fstatat:/work/file = 0:0 444\n"
                              "statx:/work/file = 0:0 444\n"
                              "statx-empty:/work/file = 0:0 444\n"
                              "stat:/nothing = ENOENT\n")
        << describe(run_result);

    run_result = run({"-0"}, {"sh", "-c", "ls -ln /work/file; stat -c %U:%G /work/file"});
    EXPECT_TRUE(has(run_result.out, "-r--r--r--    1 0        0 ")) << describe(run_result);
    EXPECT_TRUE(has(run_result.out, "root:root\n")) << describe(run_result);

    // The saved ID is the owner shown, also after the effective ID was dropped.
    run_result = run({"-0"}, {"/bin/identity_calls", "setresuid:-1,1000,-1", "owner:/work/file"});
    EXPECT_EQ(run_result.out, "setresuid(-1,1000,-1) = 0\n"
                              "owner:/work/file = 0:0\n")
        << describe(run_result);

    run_result = run({"-i", "1000:1000"}, {"stat", "-c", "%u:%g %U", "/work/file"});
    EXPECT_EQ(run_result.out, "1000:1000 guest\n") << describe(run_result);
}

// The same under an application platform's filter, which refuses chroot, sethostname and on
// x86_64 the old calls (chown, mknod...) before the kernel sees them.
TEST_F(FakeRoot, PrivilegedOperationsSucceed)
{
    for (std::string rule : {"", "trap:@app,@legacy"}) {
        if (!rule.empty() && SANITIZED)
            continue;
        SCOPED_TRACE(rule);
        auto run_with = [&](const std::vector<std::string> &options,
                            const std::vector<std::string> &command) {
            return rule.empty() ? run(options, command) : run_under_filter(rule, options, command);
        };
        for (const char *made : {"/work/fifo", "/work/null", "/work/null2"})
            fs::remove(root + made);
        RunResult run_result = run_with(
            {"-0"}, {"/bin/owner_calls", "chown:/work/file:42:42", "lchown:/work/file:42:-1",
                     "fchownat:/work/file:0:0", "fchown:/work/file:7:7",
                     "fchownat-empty:/work/file:0:42", "stat:/work/file", "mknod:/work/null:c",
                     "mknod:/work/fifo:p", "chroot:/", "chroot:/tmp", "chroot:/nothing",
                     "chroot:/work/file", "sethostname:guest", "chown:/nothing:0:0"});
        EXPECT_EQ(run_result.out, "chown:/work/file:42:42 = 0\n"
                                  "lchown:/work/file:42:-1 = 0\n"
                                  "fchownat:/work/file:0:0 = 0\n"
                                  "fchown:/work/file:7:7 = 0\n"
                                  "fchownat-empty:/work/file:0:42 = 0\n"
                                  "stat:/work/file = 0:42 444\n"
                                  "mknod:/work/null:c = 0\n"
                                  "mknod:/work/fifo:p = 0\n"
                                  "chroot:/ = 0\n"
                                  "chroot:/tmp = EPERM\n"
                                  "chroot:/nothing = ENOENT\n"
                                  "chroot:/work/file = ENOTDIR\n"
                                  "sethostname:guest = 0\n"
                                  "chown:/nothing:0:0 = ENOENT\n")
            << describe(run_result);
        EXPECT_TRUE(fs::is_fifo(root + "/work/fifo"));

        // The fake identity given away reaches the kernel as the real user's own.
        run_result =
            run_with({"-i", "1000:1000"},
                     {"/bin/owner_calls", "chown:/work/file:1000:1000", "chown:/work/file:42:42",
                      "mknod:/work/null2:c", "chroot:/", "sethostname:guest"});
        EXPECT_EQ(run_result.out, "chown:/work/file:1000:1000 = 0\n"
                                  "chown:/work/file:42:42 = EPERM\n"
                                  "mknod:/work/null2:c = EPERM\n"
                                  "chroot:/ = EPERM\n"
                                  "sethostname:guest = EPERM\n")
            << describe(run_result);
    }
}

// Closed files and directories of the real user open to the fake root for the time of a call.
TEST_F(FakeRoot, PermissionsOpenDuringACallOnly)
{
    RunResult run_result = run({"-0"}, {"/bin/owner_calls", "write:/work/file", "stat:/work/file",
                                        "create:/work/closed/new", "mkdir:/work/closed/dir",
                                        "stat:/work/closed", "chmod:/work/closed/inner:0440",
                                        "write:/work/closed/inner", "unlink:/work/closed/new"});
    EXPECT_EQ(run_result.out, "write:/work/file = 0\n"
                              "stat:/work/file = 0:0 444\n"
                              "create:/work/closed/new = 0\n"
                              "mkdir:/work/closed/dir = 0\n"
                              "stat:/work/closed = 0:0 555\n"
                              "chmod:/work/closed/inner:0440 = 0\n"
                              "write:/work/closed/inner = 0\n"
                              "unlink:/work/closed/new = 0\n")
        << describe(run_result);
    EXPECT_EQ(mode_of(root + "/work/file"), 0444u);
    EXPECT_EQ(mode_of(root + "/work/closed"), 0555u);

    // Put back at the call's exit, not at the process's next stop.
    run_result = run({"-0"}, {"/bin/owner_calls", "held-write:/work/file"});
    EXPECT_EQ(run_result.out, "mode seen meanwhile: 444\n"
                              "held-write:/work/file = 0\n")
        << describe(run_result);
    EXPECT_EQ(mode_of(root + "/work/closed/inner"), 0440u);
    EXPECT_TRUE(fs::is_directory(root + "/work/closed/dir"));

    // Only root is let through.
    run_result = run({"-i", "1000:1000"}, {"/bin/owner_calls", "write:/work/file"});
    EXPECT_EQ(run_result.out, "write:/work/file = EACCES\n") << describe(run_result);
}

TEST_F(FakeRoot, AuditSocketIsUnsupportedForRoot)
{
    // The platform refuses the socket as a kernel without audit support for users would. That
    // filter's refusal wins over the tracer's own filter, under which the call would never stop.
    std::vector<std::string> command = {"/bin/seccomp_launcher", "eperm:socket", "--",
                                        "/bin/owner_calls", "audit"};
    RunResult run_result = run({"-0"}, command, {"OVRIN_NO_SECCOMP=1"});
    EXPECT_EQ(run_result.out, "audit = EPROTONOSUPPORT\n") << describe(run_result);
    run_result = run({"-i", "1000:1000"}, command, {"OVRIN_NO_SECCOMP=1"});
    EXPECT_EQ(run_result.out, "audit = EPERM\n") << describe(run_result);
}

// The peer's fake identity shows through SO_PEERCRED, while the kernel only ever receives the
// real one in SCM_CREDENTIALS, which it would refuse otherwise.
TEST_F(FakeRoot, SocketCredentials)
{
    std::vector<std::string> command = {"/bin/peer_credentials", "/tmp/credentials-socket"};
    RunResult run_result = run({"-0"}, command);
    EXPECT_EQ(run_result.out, with_real_ids("peer: pid client, uid 0, gid 0\n"
                                            "received: pid client, uid {uid}, gid {gid}\n"
                                            "client: exit 0\n"))
        << describe(run_result);

    // Every credentials message is given the real IDs; a malformed one is the kernel's to refuse.
    run_result = run({"-0"}, {"/bin/peer_credentials", "/tmp/credentials-socket", "twice"});
    EXPECT_TRUE(has(run_result.out, with_real_ids("received: pid client, uid {uid}, gid {gid}\n"
                                                  "client: exit 0\n")))
        << describe(run_result);
    run_result = run({"-0"}, {"/bin/peer_credentials", "/tmp/credentials-socket", "long"});
    EXPECT_TRUE(has(run_result.out, "client: exit 1\n")) << describe(run_result);
    EXPECT_EQ(run_result.err, "client: sendmsg: Invalid argument\n") << describe(run_result);

    run_result = run({}, command);
    RunResult native =
        run_native({guest_program("peer_credentials-static"), top + "/native-socket"});
    EXPECT_EQ(run_result.out, native.out) << describe(run_result);
}

} // namespace
