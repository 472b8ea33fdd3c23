// --link2symlink makes hard links of symbolic links and hidden files, -H hides ovrin's own files
// from listings, -L gives links the size of their target. Each test works on a throwaway copy
// of the busybox guest root; where the kernel defines the answer, a native run of the same
// guest program (with real hard links) is the oracle.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

class Links : public GuestRootTest
{
  protected:
    Links() : GuestRootTest("links") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        for (const char *variant : VARIANTS)
            install(std::string("hard_links") + variant, std::string("/bin/hard_links") + variant);
        fs::create_directories(root + "/work");
    }

    RunResult run(const std::vector<std::string> &options, const std::vector<std::string> &command,
                  std::vector<std::string> env = {})
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-r", root, "-w", "/work"});
        args.insert(args.end(), command.begin(), command.end());
        env.push_back("OVRIN_TMP_DIR=" + temp);
        return run_ovrin(args, env);
    }

    RunResult shell(const std::vector<std::string> &options, const std::string &script,
                    std::vector<std::string> env = {})
    {
        return run(options, {"/bin/sh", "-c", script}, std::move(env));
    }

    // What a host directory holds: each name with the target of a link, or "=" and the content
    // of a file.
    static std::map<std::string, std::string> contents(const std::string &directory)
    {
        std::map<std::string, std::string> found;
        for (const auto &entry : fs::directory_iterator(directory)) {
            std::string name = entry.path().filename();
            found[name] = entry.is_symlink()     ? fs::read_symlink(entry.path()).string()
                          : entry.is_directory() ? "/"
                                                 : "=" + read_file(entry.path());
        }
        return found;
    }
};

class LinkSequence : public Links, public testing::WithParamInterface<const char *>
{
};

// Links made, written through one name and read through another, renamed over each other, to a
// directory, and removed in every order: the same as natively with real hard links.
TEST_P(LinkSequence, AsNativelyWithRealHardLinks)
{
    std::string native_dir = top + "/native";
    fs::create_directories(native_dir);
    std::string program = guest_program(std::string("hard_links") + GetParam());
    RunResult native = run_native({program, "sequence", native_dir});
    ASSERT_EQ(native.status, 0) << describe(native);
    ASSERT_TRUE(has(native.out, "links 3")) << native.out;

    // The static program in the guest root, the dynamic one in the host's.
    bool in_guest_root = std::string(GetParam()) == "-static";
    std::string work = in_guest_root ? root + "/work" : top + "/traced";
    fs::create_directories(work);
    for (const char *directory : {"", "/l2s"}) {
        std::vector<std::string> env = {"OVRIN_TMP_DIR=" + temp};
        if (directory[0] != '\0') {
            fs::create_directories(top + directory);
            env.push_back("OVRIN_L2S_DIR=" + top + directory);
        }
        RunResult run_result =
            in_guest_root
                ? run({"--link2symlink"},
                      {std::string("/bin/hard_links") + GetParam(), "sequence", "/work"}, env)
                : run_ovrin({"--link2symlink", program, "sequence", work}, env);
        EXPECT_EQ(run_result.status, 0) << describe(run_result);
        EXPECT_EQ(run_result.err, "");
        EXPECT_EQ(run_result.out, native.out) << directory;
        // Every name gone, nothing of the scheme is left.
        EXPECT_TRUE(contents(work).empty());
        if (directory[0] != '\0') {
            EXPECT_TRUE(contents(top + directory).empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, LinkSequence, testing::ValuesIn(VARIANTS), VariantName());

// The files on the host, step by step: names link to the intermediate link, which links to the
// data file, whose name holds the count.
TEST_F(Links, OnDiskScheme)
{
    std::string work = root + "/work";
    std::string intermediate = work + "/.l2s.a0001";
    auto names = [&](const std::string &data) {
        return std::map<std::string, std::string>{{".l2s.a0001", work + "/" + data}};
    };

    RunResult run_result = shell({"--link2symlink"}, "echo data > a && ln a b && "
                                                     "stat -c '%h %i %F' a b");
    ASSERT_EQ(run_result.status, 0) << describe(run_result);
    auto expected = names(".l2s.a0001.0002");
    expected.insert({{".l2s.a0001.0002", "=data\n"}, {"a", intermediate}, {"b", intermediate}});
    EXPECT_EQ(contents(work), expected);
    struct stat data;
    ASSERT_EQ(stat((work + "/.l2s.a0001.0002").c_str(), &data), 0);
    std::string shown = std::to_string(2) + " " + std::to_string(data.st_ino) + " regular file\n";
    EXPECT_EQ(run_result.out, shown + shown);

    run_result = shell({"--link2symlink"}, "ln a c && stat -c '%h %i' a b c && rm b && "
                                           "stat -c '%h' a c && rm a && stat -c '%h' c");
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    std::string three = "3 " + std::to_string(data.st_ino) + "\n";
    EXPECT_EQ(run_result.out, three + three + three + "2\n2\n1\n");
    expected = names(".l2s.a0001.0001");
    expected.insert({{".l2s.a0001.0001", "=data\n"}, {"c", intermediate}});
    EXPECT_EQ(contents(work), expected);

    // A new file of a name whose files are still taken gets the next serial.
    run_result = shell({"--link2symlink"}, "echo new > a && ln a d && cat d && rm c && ls -A");
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, "new\na\nd\n");
    expected = {{".l2s.a0002", work + "/.l2s.a0002.0002"},
                {".l2s.a0002.0002", "=new\n"},
                {"a", work + "/.l2s.a0002"},
                {"d", work + "/.l2s.a0002"}};
    EXPECT_EQ(contents(work), expected);

    // With a directory of their own, the files go there (its name has no final slash).
    fs::create_directories(top + "/l2s");
    run_result = shell({"--link2symlink"}, "echo e > e && ln e f && cat f",
                       {"OVRIN_L2S_DIR=" + top + "/l2s"});
    EXPECT_EQ(run_result.out, "e\n") << describe(run_result);
    expected = {{".l2s.e0001", top + "/l2s/.l2s.e0001.0002"}, {".l2s.e0001.0002", "=e\n"}};
    EXPECT_EQ(contents(top + "/l2s"), expected);
    EXPECT_EQ(fs::read_symlink(work + "/f"), top + "/l2s/.l2s.e0001");
}

// Names, their scheme's files and the errors of the kernel where links can't be made or the
// scheme was broken by hand; nothing is lost and the tracer carries on.
TEST_F(Links, BrokenSchemesAndRefusals)
{
    std::string work = root + "/work";
    RunResult run_result =
        shell({"--link2symlink"},
              "echo data > a && ln a b && rm -f /work/.l2s.a0001 && cat b; ln b c; echo $?; "
              "rm b && ls -A; mkdir dir && ln dir d2; echo $?; ln missing x; echo $?");
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, "1\na\n1\n1\n");
    EXPECT_TRUE(has(run_result.err, "Operation not permitted")) << run_result.err;
    // The data file stays, as it had a name when its link was removed.
    EXPECT_EQ(read_file(work + "/.l2s.a0001.0002"), "data\n");

    // When every serial of a name is taken, no link is made and the file stays as it was.
    for (int serial = 1; serial <= 999; serial++) {
        char name[32];
        snprintf(name, sizeof(name), "/.l2s.s%04d", serial);
        ASSERT_EQ(symlink("x", (work + name).c_str()), 0);
    }
    run_result = shell({"--link2symlink"}, "echo s > s && ln s t; echo $?; cat s");
    EXPECT_EQ(run_result.out, "1\ns\n") << describe(run_result);
    EXPECT_TRUE(has(run_result.err, "No space left on device")) << run_result.err;

    // A count of 9999 is the last one.
    symlink((work + "/.l2s.m0001.9999").c_str(), (work + "/.l2s.m0001").c_str());
    write_file(work + "/.l2s.m0001.9999", "m\n", fs::perms::owner_read | fs::perms::owner_write);
    symlink((work + "/.l2s.m0001").c_str(), (work + "/m").c_str());
    run_result = shell({"--link2symlink"}, "stat -c %h m; ln m n; echo $?; cat m");
    EXPECT_EQ(run_result.out, "9999\n1\nm\n") << describe(run_result);
    EXPECT_TRUE(has(run_result.err, "Too many links")) << run_result.err;
}

// Listings show each name as the file it shares, and none of the scheme's files; a tree whose
// file has a name elsewhere goes with rm -rf, and the other name keeps the data.
TEST_F(Links, ListingsAndRemovedTrees)
{
    fs::create_directories(root + "/work/one/deep");
    fs::create_directories(root + "/work/two");
    RunResult run_result =
        shell({"--link2symlink"},
              "echo data > one/deep/f && ln one/deep/f two/g && ln two/g two/h && ls -F two && "
              "find . -type f | sort && find . -samefile two/h | sort && "
              "tar cf /archive.tar two && tar tvf /archive.tar | grep -c ' -> ' && "
              "rm -rf one && cat two/g && ls -A two && stat -c %h two/h");
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, "g\nh\n"
                              "./one/deep/f\n./two/g\n./two/h\n"
                              "./one/deep/f\n./two/g\n./two/h\n"
                              "1\n"
                              "data\ng\nh\n2\n");
    EXPECT_FALSE(fs::exists(root + "/work/one"));

    // -H and --link2symlink together list what each lists alone.
    write_file(root + "/work/two/.ovrin-own", "own\n", fs::perms::owner_read);
    RunResult both = shell({"--link2symlink", "-H"}, "ls -A two");
    RunResult hidden = shell({"-H"}, "ls -A two | grep -v '^.l2s'");
    RunResult links = shell({"--link2symlink"}, "ls -A two | grep -v '^.ovrin'");
    EXPECT_EQ(both.out, "g\nh\n") << describe(both);
    EXPECT_EQ(hidden.out, both.out);
    EXPECT_EQ(links.out, both.out);
}

// Whole answers of hidden entries are asked again: a small buffer lists every visible entry, as
// a native loop over the same directory without the hidden ones does.
TEST_F(Links, HiddenFilesWithASmallBuffer)
{
    std::string native_dir = top + "/native";
    fs::create_directories(native_dir);
    for (int i = 0; i < 300; i++) {
        std::string number = std::to_string(i);
        write_file(root + "/work/.ovrin-hidden-" + number, "", fs::perms::owner_read);
        if (i % 50 == 0) {
            write_file(root + "/work/visible-" + number, "", fs::perms::owner_read);
            write_file(native_dir + "/visible-" + number, "", fs::perms::owner_read);
        }
    }
    // The test is on six characters.
    for (const char *name : {".ovrinfoo", ".ovrin.conf"})
        write_file(root + "/work/" + name, "", fs::perms::owner_read);
    write_file(root + "/work/.ovri", "", fs::perms::owner_read);
    write_file(native_dir + "/.ovri", "", fs::perms::owner_read);

    RunResult native = run_native({guest_program("hard_links-static"), "list", native_dir, "256"});
    ASSERT_EQ(native.status, 0) << describe(native);
    RunResult hidden = run({"-H"}, {"/bin/hard_links-static", "list", "/work", "256"});
    EXPECT_EQ(hidden.status, 0) << describe(hidden);
    EXPECT_EQ(hidden.out, native.out);

    // Reachable by name; and a host directory bound into the guest is listed as it is.
    RunResult by_name = shell({"-H"}, "cat /work/.ovrinfoo && echo found");
    EXPECT_EQ(by_name.out, "found\n") << describe(by_name);
    fs::create_directories(top + "/bound");
    for (const char *name : {".ovrin-a", ".ovrin.b", "c"})
        write_file(top + "/bound/" + name, "", fs::perms::owner_read);
    RunResult bound = run({"-H", "-b", top + "/bound:/bound"}, {"/bin/ls", "-A", "/bound"});
    EXPECT_EQ(bound.out, ".ovrin-a\n.ovrin.b\nc\n") << describe(bound);
}

// A host whose security policy refuses hard links (a filter that makes link and linkat fail with
// EACCES, in force before ovrin starts): ln and tar x fail as they would, and succeed with
// --link2symlink. Without the tracer's own filter only: the platform's ERRNO outranks its trace
// action, which a security policy does not.
TEST_F(Links, RefusedByTheHost)
{
    std::string rule = "eacces:linkat";
#ifdef SYS_link
    rule += ",link";
#endif
    // An archive with a file under two names, made natively.
    fs::create_directories(top + "/tree/d");
    write_file(top + "/tree/d/one", "shared\n", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(link((top + "/tree/d/one").c_str(), (top + "/tree/d/two").c_str()), 0);
    RunResult archive = run_native(
        {root + "/bin/busybox", "tar", "-C", top + "/tree", "-cf", root + "/a.tar", "d"});
    ASSERT_EQ(archive.status, 0) << describe(archive);

    const std::string script =
        "echo a > a; ln a b; echo ln $?; mkdir x && cd x && tar xf /a.tar; echo tar $?; "
        "ls -i d | sort -k2 | awk '{print $1 == prev ? \"same\" : \"new\", $2; prev = $1}'";
    auto under_filter = [&](const std::vector<std::string> &options) {
        std::vector<std::string> args = {guest_program("seccomp_launcher-static"), rule, "--",
                                         ovrin_path()};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"-r", root, "-w", "/work", "/bin/sh", "-c", script});
        return run_native(args, {"OVRIN_TMP_DIR=" + temp, "OVRIN_NO_SECCOMP=1"});
    };
    RunResult refused = under_filter({});
    EXPECT_TRUE(has(refused.out, "ln 1\n")) << describe(refused);
    EXPECT_TRUE(has(refused.err, "Permission denied")) << describe(refused);
    EXPECT_FALSE(has(refused.out, "tar 0\n")) << describe(refused);
    remove_tree(root + "/work");
    fs::create_directories(root + "/work");

    RunResult made = under_filter({"--link2symlink"});
    EXPECT_EQ(made.out, "ln 0\ntar 0\nnew one\nsame two\n") << describe(made);
    EXPECT_EQ(read_file(root + "/work/x/d/two"), "shared\n");
}

// -L: a link in sysfs, whose size sysfs reports as 0, has its target's length; the other calls
// and files are as natively.
TEST_F(Links, LinkSizes)
{
    std::string link = "/sys/class/net/lo";
    std::error_code error;
    fs::path target = fs::read_symlink(link, error);
    if (error)
        GTEST_SKIP() << link << ": " << error.message();
    std::string length = std::to_string(target.string().size());

    RunResult native = run_native({guest_program("hard_links-static"), "sizes", link});
    ASSERT_TRUE(has(native.out, "nofollow: 0\n")) << describe(native);
    RunResult plain = run({"-b", "/sys"}, {"/bin/hard_links-static", "sizes", link});
    EXPECT_EQ(plain.out, native.out) << describe(plain);

    // stat follows the link, to a directory whose size is left alone.
    std::string fixed;
    std::istringstream lines(native.out);
    for (std::string line; std::getline(lines, line);)
        fixed += line.rfind("stat:", 0) == 0
                     ? line + "\n"
                     : line.substr(0, line.find(':')) + ": " + length + "\n";
    RunResult sized = run({"-L", "-b", "/sys"}, {"/bin/hard_links-static", "sizes", link});
    EXPECT_EQ(sized.out, fixed) << describe(sized);

    // A regular file, and a call that fails.
    for (const std::string &path : {std::string("/bin/busybox"), std::string("/missing")}) {
        RunResult native_other =
            run_native({guest_program("hard_links-static"), "sizes", root + path});
        RunResult other = run({"-L"}, {"/bin/hard_links-static", "sizes", path});
        EXPECT_EQ(other.out, native_other.out) << describe(other);
    }
}

} // namespace
