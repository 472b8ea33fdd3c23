// Ways out of the guest view that a guest program can try on purpose: each must stay inside the
// guest, and the tracer must survive it. Every test works on a throwaway copy of the busybox
// guest root with the containment probe in /bin, a file only the guest has (/guest-only) and one
// only the host has (`secret`, outside the guest root).

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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
        fs::create_directories(top + "/host");
        fs::create_symlink(top + "/host/target", top + "/host/hostlink");
        fs::create_symlink("/etc/hostname", root + "/tmp/guestlink");
    }

    RunResult run(const std::vector<std::string> &command, const std::vector<std::string> &env = {})
    {
        std::vector<std::string> args = {"-r", root,    "-w", "/",
                                         "-b", "/proc", "-b", top + "/host:/mnt/h"};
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
// never the host's.
TEST_F(Containment, NewerPathCallsAreTranslated)
{
    RunResult result = run({"/bin/containment", "newer", "/guest-only", secret});
    EXPECT_EQ(result.status, 0) << describe(result);
    for (const char *call : {"getxattrat", "setxattrat", "listxattrat", "removexattrat",
                             "open_tree_attr", "file_getattr", "file_setattr"}) {
        // A kernel without the call: the translation refuses the missing path first.
        std::string line = std::string(call) + ": guest found host absent\n";
        std::string missing = std::string(call) + ": guest ENOSYS host absent\n";
        EXPECT_TRUE(has(result.out, line) || has(result.out, missing)) << call << "\n"
                                                                       << describe(result);
    }
}

// A child that asks not to be traced is traced all the same; clone3's structure is the guest's
// again afterwards.
TEST_F(Containment, UntracedClonesAreTraced)
{
    expect_probe({"untraced", secret}, "clone_child: ENOENT\n"
                                       "clone3_child: ENOENT\n"
                                       "clone3_flags: 0x800000\n");
}

// The tracer runs as the guest's user, but keeps its memory and descriptors to itself.
TEST_F(Containment, TracerMemoryAndDescriptorsAreClosed)
{
    expect_probe({"tracer"}, "mem: EACCES\n"
                             "pidfd_getfd: EPERM\n");
}

// A filter of the guest's whose listener lets every openat go on: the call reaches the kernel
// translated, as any other, and the secret outside the root stays missing. With the listener
// closed at once, the call fails as natively. The kernel takes one listener per chain of
// filters: this runs without the tracer's own.
TEST_F(Containment, GuestListenerPassesOnlyTranslatedCalls)
{
    install("listener-static", "/bin/listener");
    const std::vector<std::string> without_answer_path = {"OVRIN_NO_USER_NOTIF=1"};
    RunResult result = run({"/bin/listener", "answer", "/guest-only", secret}, without_answer_path);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "/guest-only: guest only\n" + secret + ": ENOENT\n") << describe(result);

    RunResult native = run_native({guest_program("listener-static"), "closed", "/proc/version"});
    result = run({"/bin/listener", "closed", "/proc/version"}, without_answer_path);
    EXPECT_EQ(result.status, native.status) << describe(result);
    EXPECT_EQ(result.out, native.out) << describe(result);
    EXPECT_TRUE(has(native.out, "ENOSYS")) << describe(native);
}

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    return address;
}

// A host datagram socket bound at `path`, or -1.
int bound_datagram_socket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address = unix_address(path);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Datagrams between guest paths reach each other, senders show guest paths, and a socket that
// only the host has can't be reached.
TEST_F(Containment, DatagramAddressesAreTranslated)
{
    std::string host_socket = top + "/hsock";
    int receiver = bound_datagram_socket(host_socket);
    ASSERT_GE(receiver, 0);
    chmod(host_socket.c_str(), 0777);

    expect_probe({"sockets", "/tmp", host_socket}, "sendto: 1\n"
                                                   "recvfrom: 1 14 /tmp/client\n"
                                                   "sendmsg: 2\n"
                                                   "recvmsg: 2 14 /tmp/client\n"
                                                   "sendmmsg: 2 1 2\n"
                                                   "recvmmsg: 2 1 14 /tmp/client 2 14 /tmp/client\n"
                                                   "sendto_host: ENOENT\n"
                                                   "sendmsg_host: ENOENT\n");
    char byte;
    EXPECT_LT(recv(receiver, &byte, 1, MSG_DONTWAIT), 0);
    close(receiver);
    EXPECT_TRUE(fs::exists(root + "/tmp/server"));
}

// A datagram from a host socket outside the guest view arrives without its sender's name.
TEST_F(Containment, OutsideSenderIsUnnamed)
{
    int sender = bound_datagram_socket(top + "/sender");
    ASSERT_GE(sender, 0);
    sockaddr_un inbox = unix_address(root + "/tmp/inbox");

    RunResult result = run_ovrin(
        {"-r", root, "-w", "/", "/bin/containment", "outside_sender", "/tmp"},
        {"OVRIN_TMP_DIR=" + temp}, 60, [&](int) {
            for (int i = 0; i < 500 && !fs::exists(inbox.sun_path); i++)
                usleep(10000);
            sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr *>(&inbox), sizeof(inbox));
        });
    close(sender);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "recvfrom: 1 2 \"\"\n") << describe(result);
}

// An O_PATH descriptor of a link, read with an empty path: the kernel's answer in guest terms.
TEST_F(Containment, EmptyPathReadsTheDescriptorsLink)
{
    expect_probe({"readlink_empty", "/tmp/guestlink"}, "full: 13 /etc/hostname\n"
                                                       "four: 4 /etc\n"
                                                       "cwd: ENOENT\n");
    expect_probe({"readlink_empty", "/mnt/h/hostlink"}, "full: 13 /mnt/h/target\n"
                                                        "four: 4 /mnt\n"
                                                        "cwd: ENOENT\n");
}

// Each thread sees itself through /proc/thread-self and its task directory, never the tracer.
TEST_F(Containment, ThreadLinksNameTheCaller)
{
    std::string expected;
    for (const char *thread : {"leader", "worker"}) {
        expected += std::string(thread) + " thread-self: own\n" + "comm: 7 " + thread + "\n\n";
        for (const char *link : {"exe: 16 /bin/containment\n", "cwd: 4 /tmp\n", "root: 1 /\n"})
            expected += std::string(link) + link;
    }
    expect_probe({"threads"}, expected);
}

struct ShellCase {
    const char *name;
    const char *script;
    const char *expected_out;
};

void PrintTo(const ShellCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const ShellCase SHELL_CASES[] = {
    {"ThreadSelfComm", "cat /proc/thread-self/comm", "cat\n"},
    {"SelfExe", "readlink /proc/self/exe", "/bin/busybox\n"},
    {"ThreadSelfExe", "readlink /proc/thread-self/exe", "/bin/busybox\n"},
    {"TaskLinks", "cd /tmp && readlink /proc/$$/task/$$/cwd && readlink /proc/$$/task/$$/root",
     "/tmp\n/\n"},
    {"TracerCwdAndExe", "readlink /proc/$PPID/cwd || readlink /proc/$PPID/exe || echo refused",
     "refused\n"},
    // The tracer is not dumpable: the kernel refuses its links to other processes.
    {"TracerLinksRefused",
     "cd /proc/$PPID/cwd 2>/dev/null || echo cwd refused; cd /proc/$PPID/root 2>/dev/null || "
     "echo root refused; cat /proc/$PPID/fd/0 2>/dev/null || echo fd refused; "
     "cat /proc/$PPID/exe >/dev/null 2>&1 || echo exe refused",
     "cwd refused\nroot refused\nfd refused\nexe refused\n"},
    // Its command line keeps its name and the guest's command, and no host path.
    {"TracerCommandLine", "tr '\\0' '\\n' < /proc/$PPID/cmdline | head -3", "ovrin\n/bin/sh\n-c\n"},
};

class ShellInContainment : public Containment, public testing::WithParamInterface<ShellCase>
{
};

TEST_P(ShellInContainment, StaysInside)
{
    const ShellCase &test_case = GetParam();
    RunResult result = run({"/bin/sh", "-c", test_case.script});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, test_case.expected_out) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Lines, ShellInContainment, testing::ValuesIn(SHELL_CASES), CaseName());

// The pid of a process that has ended and been reaped.
int dead_pid()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// A guest that kills its tracer dies with it, untraced nothing runs, and the next start removes
// what the killed tracer left in the temporary directory.
TEST_F(Containment, KillingTheTracerLeavesNothing)
{
    std::string escaped = top + "/escaped";
    fs::permissions(top, fs::perms::all);
    RunResult killed = run({"/bin/sh", "-c", "kill -9 $PPID; sleep 1; echo out > " + escaped});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << describe(killed);
    EXPECT_TRUE(killed.left.empty()) << describe(killed);
    EXPECT_FALSE(fs::exists(escaped));
    EXPECT_FALSE(fs::is_empty(temp)) << "the killed tracer's loader";

    RunResult next = run({"/bin/true"});
    EXPECT_EQ(next.status, 0) << describe(next);
    EXPECT_TRUE(fs::is_empty(temp)) << describe(next);
}

// Only names of this system with the pid of a process that no longer runs are swept.
TEST_F(Containment, StartUpSweepsOnlyWhatDeadTracersLeft)
{
    std::string dead = std::to_string(dead_pid());
    std::string alive = std::to_string(getpid());
    const std::vector<std::string> swept = {
        "ovrined-" + dead + "-aB3dE9", "auxv-" + dead + "-Zz0000", "ovrin-" + dead + "-qwerty"};
    const std::vector<std::string> kept = {
        "ovrined-" + alive + "-aB3dE9", "ovrined-" + dead + "-abc", "other-" + dead + "-aB3dE9",
        "ovrined-" + dead + "-aB3dE9.x", "ovrined-x" + dead + "-aB3dE9"};
    for (const std::string &name : swept)
        write_file(temp + "/" + name, "", fs::perms::owner_all);
    for (const std::string &name : kept)
        write_file(temp + "/" + name, "", fs::perms::owner_all);
    // A glue directory with a read-only subdirectory goes whole.
    std::string glue = temp + "/ovrin-" + dead + "-gLuE00";
    fs::create_directories(glue + "/sub");
    write_file(glue + "/sub/file", "x", fs::perms::owner_read);
    fs::permissions(glue + "/sub", fs::perms::owner_read | fs::perms::owner_exec);

    RunResult result = run({"/bin/true"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.err, "") << describe(result);
    for (const std::string &name : swept)
        EXPECT_FALSE(fs::exists(temp + "/" + name)) << name;
    EXPECT_FALSE(fs::exists(glue));
    for (const std::string &name : kept)
        EXPECT_TRUE(fs::exists(temp + "/" + name)) << name;
}

// Garbage arguments to every call that carries a path, a socket address or a descriptor: the
// tracer neither crashes nor hangs nor reports an internal error, whatever the calls do to the
// guest root.
TEST_F(Containment, GarbageArgumentsLeaveTheTracerStanding)
{
    install("syscall_fuzz-static", "/bin/syscall_fuzz");
    write_file(root + "/tmp/.syscall_fuzz_root", "", fs::perms::owner_read);
    // A slow machine (an emulated processor) stops short after a minute.
    RunResult result = run_ovrin(
        {"-r", root, "-w", "/", "-b", "/proc", "/bin/syscall_fuzz", "20261230", "200000", "60"},
        {"OVRIN_TMP_DIR=" + temp}, 180);
    EXPECT_EQ(result.status, 0) << describe(result);
    long calls = 0;
    EXPECT_EQ(sscanf(result.out.c_str(), "calls: %ld", &calls), 1) << describe(result);
    EXPECT_GE(calls, 1000) << describe(result);
    // Bad pointers and the like are the guest's business: nothing is told at all.
    EXPECT_EQ(result.err, "") << describe(result);
    EXPECT_TRUE(result.left.empty()) << describe(result);
}

} // namespace
