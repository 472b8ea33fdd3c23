// Canonicalization, translation and detranslation against a small guest root on disk, the /proc
// links answered by the tracer, and the search for the program to start.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/talloc.h"
#include "fixture.h"
#include "path/binding.h"
#include "path/canon.h"
#include "path/path.h"
#include "path/proc.h"
#include "tracee/extension.h"
#include "tracee/tracee.h"

namespace
{

// The guest root file system:
//   etc/passwd etc/hosts, usr/bin/{tool (executable), data, toollink -> tool}, usr/lib,
//   bin -> usr/bin, lib -> /usr/lib, pw -> /etc/passwd, escape -> ../../../../../../../../etc,
//   home/a/b, home/a/l -> /x/y, x/y, loop1 <-> loop2, l1 -> /l2 ... l9 -> /etc/passwd,
//   sd -> ., mnt/data (covered by a binding);
// and, bound at /mnt/data, the host directory host/ with h, same -> <host>/h, rel -> h,
// other -> /etc/hosts.
class GuestTree : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(directory.path.empty());
        top = directory.path;
        root = top + "/rootfs";
        host = top + "/host";

        for (const char *dir : {"", "/etc", "/usr", "/usr/bin", "/usr/lib", "/home", "/home/a",
                                "/home/a/b", "/x", "/x/y", "/mnt", "/mnt/data"})
            make_dir(root + dir);
        write(root + "/etc/passwd", "guest passwd");
        write(root + "/etc/hosts", "guest hosts");
        write(root + "/usr/bin/tool", "#!/bin/sh\n", 0755);
        write(root + "/usr/bin/data", "data", 0644);
        link("tool", root + "/usr/bin/toollink");
        link("usr/bin", root + "/bin");
        link("/usr/lib", root + "/lib");
        link("/etc/passwd", root + "/pw");
        link("../../../../../../../../etc", root + "/escape");
        link("/x/y", root + "/home/a/l");
        link("loop2", root + "/loop1");
        link("loop1", root + "/loop2");
        for (int i = 1; i < 9; i++)
            link("/l" + std::to_string(i + 1), root + "/l" + std::to_string(i));
        link("/etc/passwd", root + "/l9");
        link(".", root + "/sd");

        make_dir(host);
        write(host + "/h", "host file");
        link(host + "/h", host + "/same");
        link("h", host + "/rel");
        link("/etc/hosts", host + "/other");

        tracee = new_rooted_tracee(root);
        ASSERT_NE(tracee, nullptr);
        tracee->pid = getpid();
        ASSERT_NE(new_binding(tracee, host.c_str(), "/mnt/data", true), nullptr);
    }

    void TearDown() override { talloc_free(tracee); }

    void make_dir(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }
    void write(const std::string &path, const std::string &content, mode_t mode = 0644)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        close(fd);
    }
    void link(const std::string &target, const std::string &path)
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    void initialize() { ASSERT_EQ(initialize_bindings(tracee), 0); }

    void set_cwd(const char *cwd)
    {
        talloc_free(tracee->fs->cwd);
        tracee->fs->cwd = dup_string(tracee->fs, cwd, "$cwd");
    }

    // The canonical guest path, or the error as text.
    std::string canon(const std::string &user_path, bool deref_final = true, const char *base = "/")
    {
        char guest_path[OVRIN_PATH_MAX];
        strcpy(guest_path, base);
        int status = canonicalize(tracee, user_path.c_str(), deref_final, guest_path, 0);
        if (status < 0)
            return std::string("error: ") + strerror(-status);
        return guest_path;
    }

    std::string translate(const std::string &user_path, bool deref_final = true,
                          int dir_fd = AT_FDCWD)
    {
        char result[OVRIN_PATH_MAX];
        int status = translate_path(tracee, result, dir_fd, user_path.c_str(), deref_final);
        if (status < 0)
            return std::string("error: ") + strerror(-status);
        return result;
    }

    TempDir directory{"canon"};
    std::string top, root, host;
    Tracee *tracee = nullptr;
};

std::string error(int code)
{
    return std::string("error: ") + strerror(code);
}

struct CanonCase {
    std::string user_path;
    bool deref_final;
    const char *base;
    std::string expected;
};

TEST_F(GuestTree, CanonicalizeResolvesInsideTheGuest)
{
    initialize();
    const std::string name255(255, 'n');
    const std::string name256(256, 'n');
    // The kernel follows at most 40 links in one lookup, nested or one after another.
    for (int i = 1; i <= 40; i++)
        link("/c" + std::to_string(i + 1), root + "/c" + std::to_string(i));
    link("/etc/passwd", root + "/c41");
    auto links_in_a_row = [](int count) {
        std::string path = "/";
        for (int i = 0; i < count; i++)
            path += "sd/";
        return path + "etc";
    };

    const CanonCase cases[] = {
        {"/etc/passwd", true, "/", "/etc/passwd"},
        {"////etc///passwd", true, "/", "/etc/passwd"},
        {"/pw", true, "/", "/etc/passwd"},
        {"/pw", false, "/", "/pw"},
        {"/pw/", false, "/", "/etc/passwd/"},
        {"/bin/tool", true, "/", "/usr/bin/tool"},
        {"/bin", false, "/", "/bin"},
        {"/bin/", false, "/", "/usr/bin/"},
        {"/lib", true, "/", "/usr/lib"},
        {"/usr/bin/toollink", false, "/", "/usr/bin/toollink"},
        {"/usr/bin/toollink", true, "/", "/usr/bin/tool"},
        // Climbing above the guest root stays at the guest root.
        {"/..", true, "/", "/"},
        {"/../../../etc/./passwd", true, "/", "/etc/passwd"},
        {"/escape/passwd", true, "/", "/etc/passwd"},
        {"a/b/../c", true, "/home", "/home/a/c"},
        {"a/l/..", true, "/home", "/x/"},
        {"a/l/../../home", true, "/home", "/home"},
        // The user's trailing characters survive at the top level.
        {"/usr/", true, "/", "/usr/"},
        {"/usr/.", true, "/", "/usr/."},
        {"/usr/..", true, "/", "/"},
        {"/", true, "/", "/"},
        {"", true, "/home", "/home"},
        {"/l1", true, "/", "/etc/passwd"},
        {"/c2", true, "/", "/etc/passwd"},
        {"/c1", true, "/", error(ELOOP)},
        {"/loop1", true, "/", error(ELOOP)},
        {"/loop1", false, "/", "/loop1"},
        {links_in_a_row(40), true, "/", "/etc"},
        {links_in_a_row(41), true, "/", error(ELOOP)},
        {"/sd/sd/c4", true, "/", "/etc/passwd"},
        {"/sd/sd/c3", true, "/", error(ELOOP)},
        // Missing or non-directory components.
        {"/nope", true, "/", "/nope"},
        {"/nope/x", true, "/", error(ENOENT)},
        {"/etc/passwd/x", true, "/", error(ENOTDIR)},
        {"relative", true, "not-absolute", error(EINVAL)},
        // The file system judges a name's length where the kernel looks it up: a final name
        // is the call's to refuse.
        {"/" + name255, true, "/", "/" + name255},
        {"/" + name255 + "/x", true, "/", error(ENOENT)},
        {"/" + name256, true, "/", "/" + name256},
        {"/" + name256 + "/x", true, "/", error(ENAMETOOLONG)},
        {"/nope/" + name256, true, "/", error(ENOENT)},
        // Inside the binding: links into the same bound directory stay in it; a link that
        // points elsewhere keeps its text and is resolved in the guest.
        {"/mnt/data/h", true, "/", "/mnt/data/h"},
        {"/mnt/data/same", true, "/", "/mnt/data/h"},
        {"/mnt/data/rel", true, "/", "/mnt/data/h"},
        {"/mnt/data/other", true, "/", "/etc/hosts"},
    };
    for (const CanonCase &c : cases)
        EXPECT_EQ(canon(c.user_path, c.deref_final, c.base), c.expected)
            << "\"" << c.user_path << "\" from " << c.base;
}

TEST_F(GuestTree, ClosedDirectoriesOnTheWayGiveEacces)
{
    initialize();
    if (geteuid() == 0)
        GTEST_SKIP() << "root searches any directory";
    make_dir(root + "/home/closed");
    make_dir(root + "/home/closed/in");
    ASSERT_EQ(chmod((root + "/home/closed").c_str(), 0), 0);

    const CanonCase cases[] = {
        {"/home/closed/in/x", true, "/", error(EACCES)},
        // "." and ".." are looked up in the closed directory too.
        {"/home/closed/.", true, "/", error(EACCES)},
        {"/home/closed/../a", true, "/", error(EACCES)},
        // The final name is the call's: the kernel refuses it with the same error.
        {"/home/closed/x", true, "/", "/home/closed/x"},
        {"/home/closed", true, "/", "/home/closed"},
    };
    for (const CanonCase &c : cases)
        EXPECT_EQ(canon(c.user_path, c.deref_final, c.base), c.expected) << c.user_path;
    chmod((root + "/home/closed").c_str(), 0755);
}

TEST_F(GuestTree, NamesThatCallsCreateOrRemoveStayAsWritten)
{
    initialize();
    link("/home/a", root + "/home/dirlink");
    link("/nowhere", root + "/home/dangling");
    struct NameCase {
        std::string user_path;
        FinalName final_name;
        std::string expected; // host path below the root, or "/" for the host's own root
    };
    const NameCase cases[] = {
        // A trailing slash makes a lookup follow the link, but mkdir, unlink and rename are
        // given the link itself, for the kernel to refuse.
        {"/home/dirlink/", KEEP_LINK, "/home/a/"},
        {"/home/dirlink/", KEEP_NAME, "/home/dirlink/"},
        {"/home/dangling/", KEEP_NAME, "/home/dangling/"},
        {"/home/dangling", KEEP_NAME, "/home/dangling"},
        {"/home/dirlink/b", KEEP_NAME, "/home/a/b"},
        // "." and ".." stay what the kernel refuses to create, remove or rename.
        {"/home/a/..", KEEP_NAME, "/home/a/.."},
        {"/home/a/.", KEEP_NAME, "/home/a/."},
        {"/home/a/..", KEEP_LINK, "/home/"},
        {"/home/dirlink/..", KEEP_NAME, "/home/a/.."},
        {"/", KEEP_NAME, "/"},
    };
    for (const NameCase &c : cases) {
        char result[OVRIN_PATH_MAX];
        ASSERT_EQ(translate_path(tracee, result, AT_FDCWD, c.user_path.c_str(), c.final_name), 0)
            << c.user_path;
        EXPECT_EQ(result, c.expected == "/" ? "/" : root + c.expected) << c.user_path;
    }
}

TEST_F(GuestTree, CanonicalizeRejectsOverlongBase)
{
    initialize();
    char guest_path[OVRIN_PATH_MAX];
    memset(guest_path, 'a', sizeof(guest_path));
    EXPECT_EQ(canonicalize(tracee, "x", true, guest_path, 0), -ENAMETOOLONG);
    EXPECT_EQ(canonicalize(tracee, "x", true, guest_path, 41), -ELOOP);
}

TEST_F(GuestTree, TranslateReachesTheGuestFiles)
{
    initialize();
    EXPECT_EQ(translate("/etc/passwd"), root + "/etc/passwd");
    // An absolute link target is resolved inside the guest, never on the host root.
    EXPECT_EQ(read_file(translate("/pw")), "guest passwd");
    EXPECT_EQ(translate("/pw", false), root + "/pw");
    EXPECT_EQ(translate("/"), root);
    EXPECT_EQ(translate("/mnt/data/h"), host + "/h");
    EXPECT_EQ(translate("/mnt/data"), host);
    EXPECT_EQ(translate("/mnt/data/other"), root + "/etc/hosts");

    set_cwd("/usr/bin");
    EXPECT_EQ(translate("tool"), root + "/usr/bin/tool");
    EXPECT_EQ(translate("../lib/"), root + "/usr/lib/");
    EXPECT_EQ(translate("/nope/x"), error(ENOENT));
}

TEST_F(GuestTree, TranslateRelativeToDirectoryDescriptor)
{
    initialize();
    int usr = open((root + "/usr").c_str(), O_PATH | O_DIRECTORY);
    int bound = open((host).c_str(), O_PATH | O_DIRECTORY);
    int outside = open(top.c_str(), O_PATH | O_DIRECTORY);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int closed = dup(usr);
    close(closed);

    EXPECT_EQ(translate("bin/tool", true, usr), root + "/usr/bin/tool");
    EXPECT_EQ(translate("same", true, bound), host + "/h");
    // An absolute path ignores the descriptor.
    EXPECT_EQ(translate("/etc/hosts", true, pipe_fds[0]), root + "/etc/hosts");
    EXPECT_EQ(translate("x", true, pipe_fds[0]), error(ENOTDIR));
    EXPECT_EQ(translate("x", true, closed), error(EBADF));
    // A host directory the guest can't name.
    EXPECT_EQ(translate("x", true, outside), error(EPERM));

    for (int fd : {usr, bound, outside, pipe_fds[0], pipe_fds[1]})
        close(fd);
}

struct DetranslateCase {
    std::string path;
    std::string referrer; // empty: none
    int status;           // 0: unchanged, 1: rewritten, else the error
    std::string expected;
};

TEST_F(GuestTree, DetranslatePath)
{
    initialize();
    const std::string overlong(OVRIN_PATH_MAX, 'a');
    const DetranslateCase cases[] = {
        {root, "", 1, "/"},
        {root + "/tmp", "", 1, "/tmp"},
        {"/system/bin", "", -EPERM, "/system/bin"},
        {host + "/b", "", 1, "/mnt/data/b"},
        {host, "", 1, "/mnt/data"},
        {"relative/x", "", 0, "relative/x"},
        // Links inside the guest root hold guest paths: only the root prefix is stripped.
        {"/usr/lib/x", root + "/lnk", 0, "/usr/lib/x"},
        {root + "/usr", root + "/lnk", 1, "/usr"},
        {host + "/b", root + "/lnk", 0, host + "/b"},
        // Links inside a bound host directory follow the binding only into itself.
        {host + "/b", host + "/a", 1, "/mnt/data/b"},
        {"/etc/hosts", host + "/c", 0, "/etc/hosts"},
        {root + "/usr", host + "/c", 1, "/usr"},
    };
    for (const DetranslateCase &c : cases) {
        char path[OVRIN_PATH_MAX];
        strcpy(path, c.path.c_str());
        int status =
            detranslate_path(tracee, path, c.referrer.empty() ? nullptr : c.referrer.c_str());
        if (c.status == 1)
            EXPECT_EQ(status, static_cast<int>(c.expected.size()) + 1) << c.path;
        else
            EXPECT_EQ(status, c.status) << c.path;
        EXPECT_EQ(path, c.expected) << c.path << " from " << c.referrer;
    }

    char path[OVRIN_PATH_MAX];
    memcpy(path, overlong.data(), sizeof(path));
    EXPECT_EQ(detranslate_path(tracee, path, nullptr), -ENAMETOOLONG);
}

TEST_F(GuestTree, DetranslateWithHostRootKeepsPaths)
{
    Tracee *plain = new_dummy_tracee(nullptr);
    plain->fs->cwd = dup_string(plain->fs, "/", "$cwd");
    ASSERT_NE(new_binding(plain, "/", "/", true), nullptr);
    const std::string sd = top + "/sd";
    make_dir(sd);
    ASSERT_NE(new_binding(plain, host.c_str(), sd.c_str(), true), nullptr);
    ASSERT_EQ(initialize_bindings(plain), 0);

    char path[OVRIN_PATH_MAX];
    strcpy(path, "/etc/hosts");
    EXPECT_EQ(detranslate_path(plain, path, nullptr), 0);
    EXPECT_STREQ(path, "/etc/hosts");
    strcpy(path, (host + "/b").c_str());
    EXPECT_EQ(detranslate_path(plain, path, nullptr), static_cast<int>(sd.size() + 3));
    EXPECT_EQ(path, sd + "/b");
    talloc_free(plain);
}

TEST_F(GuestTree, InheritedDescriptorsAreListedAtVerbosityOne)
{
    int fd = open((host + "/h").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string expected = "info: pid " + std::to_string(getpid()) + ": access to \"" + host +
                           "/h\" (fd " + std::to_string(fd) + ") won't be translated until closed";

    testing::internal::CaptureStderr();
    list_open_fd(tracee);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    tracee->verbose = 1;
    testing::internal::CaptureStderr();
    list_open_fd(tracee);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find(expected), std::string::npos) << messages;
    // Not the descriptor of the listing itself, which nothing inherits.
    std::string listing = "\"/proc/" + std::to_string(getpid()) + "/fd\"";
    EXPECT_EQ(messages.find(listing), std::string::npos) << messages;
    close(fd);
}

// The guest sees the host's /proc through a binding, with the process links answered by the
// tracer: this process stands for the tracee.
class ProcLinks : public GuestTree
{
  protected:
    void SetUp() override
    {
        GuestTree::SetUp();
        make_dir(root + "/proc");
        ASSERT_NE(new_binding(tracee, "/proc", "/proc", true), nullptr);
        initialize();
        tracee->exe = dup_string(tracee, "/usr/bin/tool", "$exe");
        set_cwd("/home/a");
        self = "/proc/" + std::to_string(getpid());
    }
    std::string self;
};

TEST_F(ProcLinks, SelfAndProcessLinksAreGuestPaths)
{
    EXPECT_EQ(canon("/proc/self"), self);
    EXPECT_EQ(canon("/proc/self", false), "/proc/self");
    EXPECT_EQ(canon("/proc/self/exe"), "/usr/bin/tool");
    EXPECT_EQ(canon("/proc/self/cwd/b"), "/home/a/b");
    EXPECT_EQ(canon(self + "/cwd/.."), "/home/");
    EXPECT_EQ(canon("/proc/self/root/etc/passwd"), "/etc/passwd");
    EXPECT_EQ(translate("/proc/self/exe"), root + "/usr/bin/tool");
}

TEST_F(ProcLinks, DescriptorLinksStayUnresolvedAtTheEnd)
{
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    int usr = open((root + "/usr").c_str(), O_PATH | O_DIRECTORY);
    std::string pipe_link = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
    std::string usr_link = "/proc/self/fd/" + std::to_string(usr);

    EXPECT_EQ(canon(pipe_link), self + "/fd/" + std::to_string(pipe_fds[0]));
    EXPECT_EQ(translate(pipe_link), self + "/fd/" + std::to_string(pipe_fds[0]));
    // Followed by more components, the descriptor is read on the host and detranslated.
    EXPECT_EQ(canon(usr_link + "/bin/tool"), "/usr/bin/tool");
    EXPECT_EQ(canon(usr_link + "/"), "/usr/");

    for (int fd : {pipe_fds[0], pipe_fds[1], usr})
        close(fd);
}

TEST_F(ProcLinks, ReadlinkProcAnswers)
{
    char result[OVRIN_PATH_MAX];
    EXPECT_EQ(readlink_proc(tracee, result, "/proc", "self", PATHS_ARE_EQUAL), 1);
    EXPECT_EQ(result, self);
    EXPECT_EQ(readlink_proc(tracee, result, "/proc", "mounts", PATHS_ARE_EQUAL), 0);
    EXPECT_EQ(readlink_proc(tracee, result, self.c_str(), "exe", PATH1_IS_PREFIX), 1);
    EXPECT_STREQ(result, "/usr/bin/tool");
    EXPECT_EQ(readlink_proc(tracee, result, self.c_str(), "root", PATH1_IS_PREFIX), 1);
    EXPECT_STREQ(result, "/");
    EXPECT_EQ(readlink_proc(tracee, result, self.c_str(), "environ", PATH1_IS_PREFIX), 0);
    EXPECT_EQ(readlink_proc(tracee, result, (self + "/fd").c_str(), "7", PATH1_IS_PREFIX), 2);
    EXPECT_EQ(result, self + "/fd/7");
    EXPECT_EQ(readlink_proc(tracee, result, (self + "/fd").c_str(), "abc", PATH1_IS_PREFIX), -1);
    EXPECT_EQ(readlink_proc(tracee, result, (self + "/task").c_str(), "1", PATH1_IS_PREFIX), 0);
    EXPECT_EQ(readlink_proc(tracee, result, "/proc/sys", "x", PATH1_IS_PREFIX), 0);

    EXPECT_EQ(readlink_proc2(tracee, result, (self + "/cwd").c_str()),
              static_cast<ssize_t>(strlen("/home/a")));
    EXPECT_STREQ(result, "/home/a");
    EXPECT_EQ(readlink_proc2(tracee, result, (self + "/fd/3").c_str()), 0);
    EXPECT_EQ(readlink_proc2(tracee, result, (self + "/").c_str()), 0);
    std::string overlong = "/proc/" + std::string(OVRIN_PATH_MAX, '1');
    EXPECT_EQ(readlink_proc2(tracee, result, overlong.c_str()), -ENAMETOOLONG);

    // A guest readlink of /proc/N/exe gets the tracer's answer.
    char path[OVRIN_PATH_MAX];
    strcpy(path, (root + "/usr/bin/loader").c_str());
    EXPECT_EQ(detranslate_path(tracee, path, (self + "/exe").c_str()),
              static_cast<int>(strlen("/usr/bin/tool")) + 1);
    EXPECT_STREQ(path, "/usr/bin/tool");
}

TEST_F(ProcLinks, OtherProcesses)
{
    // A process we don't trace: its links come from the kernel, detranslated.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir((root + "/x/y").c_str()) == 0)
            pause();
        _exit(1);
    }
    std::string proc_child = "/proc/" + std::to_string(child);
    std::string seen;
    for (int attempt = 0; attempt < 1000; attempt++) {
        seen = canon(proc_child + "/cwd");
        if (seen == "/x/y")
            break;
        usleep(1000);
    }
    EXPECT_EQ(seen, "/x/y");

    // The same pid as a tracee of ours: the tracer's knowledge wins.
    Tracee *known = get_tracee(nullptr, child, true);
    ASSERT_NE(known, nullptr);
    known->exe = dup_string(known, "/bin/other", "$exe");
    known->fs->cwd = dup_string(known->fs, "/home", "$cwd");
    EXPECT_EQ(canon(proc_child + "/cwd"), "/home");
    EXPECT_EQ(canon(proc_child + "/exe", false), proc_child + "/exe");
    char result[OVRIN_PATH_MAX];
    EXPECT_EQ(readlink_proc2(tracee, result, (proc_child + "/exe").c_str()),
              static_cast<ssize_t>(strlen("/bin/other")));
    EXPECT_STREQ(result, "/bin/other");
    talloc_free(known);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Extensions see every translation and every host component, and may veto or redirect them.
struct Recorded {
    int canon_components = 0;
    int final_components = 0;
    bool redirect = false;
    int veto = 0;
};
Recorded recorded;

int recording_callback(Extension *, ExtEvent event, word_t data1, word_t data2)
{
    switch (event) {
    case TRANSLATE_PATH_START:
        if (recorded.redirect) {
            strcpy(reinterpret_cast<char *>(data1), "/redirected");
            return 1;
        }
        return 0;
    case CANON_HOST_COMPONENT:
        recorded.canon_components++;
        recorded.final_components += data2 != 0;
        return recorded.veto;
    default:
        return 0;
    }
}

TEST_F(GuestTree, ExtensionsHookTranslation)
{
    initialize();
    ASSERT_EQ(initialize_extension(tracee, recording_callback, nullptr), 0);
    recorded = Recorded{};

    EXPECT_EQ(translate("/pw"), root + "/etc/passwd");
    // pw (final), then etc and passwd of its target (not final for the tracee's own path),
    // then the check of the resolved target.
    EXPECT_EQ(recorded.canon_components, 4);
    EXPECT_EQ(recorded.final_components, 2);

    recorded.redirect = true;
    EXPECT_EQ(translate("/etc/passwd"), "/redirected");
    recorded.redirect = false;

    recorded.veto = -EACCES;
    EXPECT_EQ(translate("/etc/passwd"), error(EACCES));
    recorded = Recorded{};
}

class Which : public GuestTree
{
  protected:
    void SetUp() override
    {
        GuestTree::SetUp();
        initialize();
    }

    std::string which_text(const char *paths, const char *command)
    {
        char result[OVRIN_PATH_MAX];
        int status = which(tracee, paths, result, command);
        if (status < 0)
            return "status " + std::to_string(status);
        return result;
    }
};

TEST_F(Which, FindsProgramsInTheGuest)
{
    EXPECT_EQ(which_text("/nope:/usr/bin", "tool"), root + "/usr/bin/tool");
    // The program is named by a final link itself, with the links on the way resolved.
    EXPECT_EQ(which_text("/bin", "toollink"), root + "/usr/bin/toollink");
    EXPECT_EQ(which_text(nullptr, "/bin/tool"), root + "/usr/bin/tool");
    set_cwd("/usr/bin");
    EXPECT_EQ(which_text(":/nope", "tool"), root + "/usr/bin/tool");
    EXPECT_EQ(which_text(nullptr, "./tool"), root + "/usr/bin/tool");
}

TEST_F(Which, ExplainsFailures)
{
    set_cwd("/usr/bin");
    const struct {
        const char *paths;
        const char *command;
        int status;
        const char *message;
    } cases[] = {
        {"/usr/bin", "data", -1, "'data' not found (root = "},
        {"/nope", "tool", -1,
         "to execute a local program, use the './' prefix, for "
         "example: ./tool"},
        {nullptr, "/usr/bin/data", -EACCES, "'/usr/bin/data' is not executable"},
        {nullptr, "/usr", -EACCES, "'/usr' is not a regular file"},
        {nullptr, "/usr/bin/missing", -1, "cwd = /usr/bin, $PATH="},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        std::string result = which_text(c.paths, c.command);
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, "status " + std::to_string(c.status)) << c.command;
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
    }
}

} // namespace
