// Mounts that a guest makes in a user and mount namespace of its own: its bind and overlay
// mounts of guest directories work, files below them included, and a source that names a host
// directory fails as a missing guest path would.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

// Whether this user may make a user namespace with a mount namespace in it.
bool user_namespaces_work()
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the kernel mounts an overlay in such a namespace, of directories under `top`.
bool overlay_mounts_work(const std::string &top)
{
    std::string base = top + "/overlay-probe";
    for (const char *dir : {"/lower", "/upper", "/work", "/mnt"})
        fs::create_directories(base + dir);
    std::string options =
        "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
    uid_t uid = getuid();
    gid_t gid = getgid();
    pid_t pid = fork();
    if (pid == 0) {
        // Root of the namespace, as unshare -r makes it.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            _exit(1);
        auto put = [](const char *file, const std::string &text) {
            int fd = open(file, O_WRONLY);
            bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
            close(fd);
            return written;
        };
        if (!put("/proc/self/setgroups", "deny") ||
            !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            _exit(1);
        _exit(mount("overlay", (base + "/mnt").c_str(), "overlay", 0, options.c_str()) == 0 ? 0
                                                                                            : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    remove_tree(base);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class GuestNamespace : public GuestRootTest
{
  protected:
    GuestNamespace() : GuestRootTest("namespace") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        if (!user_namespaces_work())
            GTEST_SKIP() << "unprivileged user namespaces are not available here";
        for (const char *applet : {"unshare", "mount"})
            fs::create_symlink("busybox", root + "/bin/" + applet);
        for (const char *dir : {"/tmp/src/a/b", "/tmp/mnt", "/tmp/up", "/tmp/work", "/tmp/ov"})
            fs::create_directories(root + dir);
        write_file(root + "/tmp/src/a/b/file", "deep\n", fs::perms::owner_all);
        fs::create_symlink("a/b/file", root + "/tmp/src/link");
        fs::create_directories(top + "/outside");
        write_file(top + "/outside/secret", "host only\n", fs::perms::owner_all);
    }

    RunResult run_in_namespace(const std::string &script)
    {
        return run_ovrin(
            {"-r", root, "-b", "/proc", "-w", "/", "/bin/unshare", "-rm", "/bin/sh", "-c", script},
            {"OVRIN_TMP_DIR=" + temp});
    }
};

TEST_F(GuestNamespace, BindMountsShowTheGuestsDirectories)
{
    RunResult result = run_in_namespace(
        "mount --bind /tmp/src /tmp/mnt && ls /tmp/mnt && cat /tmp/mnt/a/b/file /tmp/mnt/link; "
        "mount --bind bin/../../outside /tmp/mnt 2>/dev/null || echo dotdot refused; "
        "cd /tmp && mount --bind ../../outside /tmp/mnt 2>/dev/null || echo relative refused; "
        "ls /tmp/mnt");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "a\nlink\ndeep\ndeep\ndotdot refused\nrelative refused\na\nlink\n")
        << describe(result);
}

// Its root and bindings are mounts in its view: their propagation changes as natively; a
// directory that is no mount point is refused.
TEST_F(GuestNamespace, PropagationChangesOnlyOnMountPoints)
{
    RunResult result = run_in_namespace(
        "mount --make-rprivate / && echo root; mount --make-private /proc && echo binding; "
        "mount --make-private /tmp/src 2>/dev/null || echo directory refused; "
        "mount --bind /tmp/src /tmp/mnt && mount --make-private /tmp/mnt && echo own mount");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "root\nbinding\ndirectory refused\nown mount\n") << describe(result);
}

TEST_F(GuestNamespace, OverlayMountsOfGuestDirectoriesWork)
{
    if (!overlay_mounts_work(top))
        GTEST_SKIP() << "this kernel mounts no overlay in a user namespace";
    RunResult result = run_in_namespace(
        "mount -t overlay overlay -o lowerdir=/tmp/src,upperdir=/tmp/up,workdir=/tmp/work "
        "/tmp/ov && cat /tmp/ov/a/b/file && echo new > /tmp/ov/new && ls /tmp/up; "
        "mount -t overlay overlay -o lowerdir=/../outside,upperdir=/tmp/up,workdir=/tmp/work "
        "/tmp/mnt 2>/dev/null || echo outside refused");
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "deep\nnew\noutside refused\n") << describe(result);
    EXPECT_TRUE(fs::exists(root + "/tmp/up/new"));
    EXPECT_FALSE(fs::exists(top + "/outside/new"));
}

// Natively and with the host's root as the guest's, where the tracer only reads the calls: the
// same results, errors in the kernel's order.
TEST(MountCalls, AnswerAsNatively)
{
    std::string dir = make_temp_dir("mount-calls");
    std::vector<std::string> command = {guest_program("mount_calls"), dir};
    RunResult native = run_native(command);
    RunResult traced = run_ovrin(command);
    remove_tree(dir);
    if (native.out == "no namespace\n")
        GTEST_SKIP() << "unprivileged user namespaces are not available here";
    EXPECT_EQ(native.status, 0) << describe(native);
    EXPECT_EQ(traced.status, 0) << describe(traced);
    EXPECT_EQ(traced.out, native.out) << describe(traced);
}

} // namespace
