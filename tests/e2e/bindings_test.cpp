// How the guest's file system is put together from the command line: which binding serves a
// path, the placeholders and glue that make bindings under missing guest paths reachable, the
// initial working directory, the program search, the recommended bindings, and that a run
// leaves nothing behind, in the guest root, the bound host directories or the temporary
// directory. Every test works on a throwaway copy of the busybox guest root; "@" in options and
// scripts stands for the test's own directory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

// The search goes on after the inserted text, so a `to` that contains `from` isn't replaced again.
// `from` must not be empty, since an empty string is found at every position. With `top` as /t,
// "@/one:/mnt/a" becomes "/t/one:/mnt/a".
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every node under `top` with its type, permissions and size or link target; times left out.
using Tree = std::map<std::string, std::string>;

// Walks the tree without following links and takes the mode and size from lstat, so a link is
// described as a link and not as what it leads to. Directories that can't be read are passed over
// with their contents unlisted.
Tree list_tree(const std::string &top)
{
    Tree tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(
             top, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry &entry = *it;
        struct stat statl;
        if (lstat(entry.path().c_str(), &statl) < 0)
            continue;
        std::ostringstream description;
        // The whole st_mode goes in, type bits included: a directory with mode 755 reads 40755,
        // and a regular file with 644 reads 100644 before its size.
        description << std::oct << statl.st_mode << std::dec;
        if (S_ISLNK(statl.st_mode))
            description << " -> " << fs::read_symlink(entry.path(), error).string();
        else if (S_ISREG(statl.st_mode))
            description << " " << statl.st_size << " bytes";
        tree[fs::relative(entry.path(), top).string()] = description.str();
    }
    // A walk that broke off leaves a mark in the map, so it shows as a difference from a complete
    // listing instead of as missing nodes alone.
    if (error)
        tree["(listing failed)"] = error.message();
    return tree;
}

// What changed between two listings, one line per node; empty when nothing did.
std::string tree_changes(const Tree &before, const Tree &after)
{
    std::string changes;
    // A map is sorted by key, so the lines come in a fixed order, new and changed nodes first and
    // removed ones after, and a test can compare the text with a literal.
    for (const auto &[path, description] : after) {
        auto old = before.find(path);
        if (old == before.end())
            changes += "left behind: " + path + " (" + description + ")\n";
        else if (old->second != description)
            changes += "changed: " + path + " (" + old->second + " -> " + description + ")\n";
    }
    for (const auto &[path, description] : before) {
        if (after.count(path) == 0)
            changes += "removed: " + path + " (" + description + ")\n";
    }
    return changes;
}

// Sets or unsets an environment variable of this test program, which ovrin inherits (the
// harness only appends variables, and the first of two equal names wins).
class ScopedVariable
{
  public:
    // The old value is copied before setenv(), which may invalidate the pointer that getenv()
    // returned. A null `value` takes the variable out of the environment.
    ScopedVariable(const char *name, const char *value) : name_(name)
    {
        const char *old = getenv(name);
        if (old != nullptr)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        // A variable that was not set is unset again, not left as an empty string, which programs
        // can tell apart.
        if (old_.has_value())
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

  private:
    const char *name_;
    std::optional<std::string> old_;
};

// The fixture for the tests here: SetUp() fills the guest root and the host directories and lists
// them, run() or run_script() starts ovrin on them, and expect_nothing_left() compares a new
// listing with the remembered one. A test that adds nodes or changes modes after SetUp() must call
// remember_tree() again before the run, or its own changes are reported as left by ovrin.
class Bindings : public GuestRootTest
{
  protected:
    Bindings() : GuestRootTest("bindings") {}

    void SetUp() override
    {
        // Modes of created nodes appear in expectations.
        old_umask = umask(022);
        // A fatal failure in the base's SetUp() only returns from that function; the macro makes
        // this one stop as well, before it writes into a root that may not exist.
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("bad_dirfd-static", "/bin/bad_dirfd");
        install("rename2_cwd-static", "/bin/rename2_cwd");

        // A guest link to a guest directory, and two host directories to bind.
        fs::create_directories(root + "/opt/local");
        write_file(root + "/opt/local/name", "guest local\n", fs::perms(0644));
        // The link's absolute target is meant for the guest, where it leads to root/opt/local;
        // followed on the host, it would lead to the host's own /opt/local.
        fs::create_directory_symlink("/opt/local", root + "/usr/local");
        fs::create_directories(top + "/one/sub");
        write_file(top + "/one/name", "one\n", fs::perms(0644));
        write_file(top + "/one/sub/name", "one/sub\n", fs::perms(0644));
        fs::create_directories(top + "/two");
        write_file(top + "/two/name", "two\n", fs::perms(0644));
        remember_tree();
    }

    void TearDown() override
    {
        GuestRootTest::TearDown();
        // The mask belongs to the whole process, so later tests would inherit it. googletest calls
        // TearDown() after a failed SetUp() too, and SetUp() saves the mask first of all.
        umask(old_umask);
    }

    void remember_tree() { before = list_tree(top); }

    // Nothing that ovrin made is left, anywhere under the test's directory.
    void expect_nothing_left() { EXPECT_EQ(tree_changes(before, list_tree(top)), ""); }

    // Takes away the right to create or remove nodes in the root, which depends on the modes of
    // the directories; files keep theirs. Links are skipped because fs::permissions() follows
    // them, and /usr/local could lead to a directory of the host.
    void make_root_read_only()
    {
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_directory() && !entry.is_symlink())
                fs::permissions(entry.path(), fs::perms(0555));
        }
        // The iterator visits what is below the root, not the root itself.
        fs::permissions(root, fs::perms(0555));
    }

    std::string expand(const std::string &text) const { return replace_all(text, "@", top); }

    // Runs ovrin on the copy of the guest root, with `options` before the command.
    RunResult run(const std::vector<std::string> &options, const std::vector<std::string> &command,
                  std::vector<std::string> env = {})
    {
        std::vector<std::string> args = {"-r", root};
        for (const std::string &option : options)
            args.push_back(expand(option));
        for (const std::string &word : command)
            args.push_back(expand(word));
        // The temporary directory lies under `top`, so what a run leaves in it shows in the
        // listing too.
        env.push_back("OVRIN_TMP_DIR=" + temp);
        return run_ovrin(args, env, 30);
    }

    RunResult run_script(const std::vector<std::string> &options, const std::string &script,
                         const std::vector<std::string> &env = {})
    {
        // The script reaches sh as one argument, in which run() has replaced each `@` by the path
        // as it is, without quotes.
        std::vector<std::string> with_cwd = {"-w", "/"};
        with_cwd.insert(with_cwd.end(), options.begin(), options.end());
        return run(with_cwd, {"/bin/sh", "-c", script}, env);
    }

    mode_t old_umask = 0;
    Tree before;
};

// One command line and what its script must print. The script has to end with status 0, and `@`
// may stand in the options, the script and both expected texts.
struct RuleCase {
    const char *name;
    std::vector<std::string> options;
    const char *script;
    const char *expected_out;
    // The whole standard error, or with -v a part of it.
    const char *expected_err;
};

void PrintTo(const RuleCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

// The contents of the name files tell which binding served a path. In the first case one/sub/name
// holds "one/sub", so "two" at /mnt/a/sub/name shows that the deeper binding hides the sub
// directory which the shallower one brings along.
const RuleCase RULE_CASES[] = {
    {"DeeperBindingWinsInsideAShallowerOne",
     {"-b", "@/one:/mnt/a", "-b", "@/two:/mnt/a/sub"},
     "cat /mnt/a/name /mnt/a/sub/name",
     "one\ntwo\n",
     ""},
    {"DeeperBindingWinsWhateverTheOrder",
     {"-b", "@/two:/mnt/a/sub", "-b", "@/one:/mnt/a"},
     "cat /mnt/a/name /mnt/a/sub/name",
     "one\ntwo\n",
     ""},
    {"SecondBindingOfAGuestPathReplacesTheFirst",
     {"-b", "@/one:/mnt/x", "-b", "@/two:/mnt/x"},
     "ls /mnt/x && cat /mnt/x/name",
     "name\ntwo\n",
     ""},
    {"ReplacementIsReportedWhenVerbose",
     {"-v", "1", "-b", "@/one:/mnt/x", "-b", "@/two:/mnt/x"},
     "cat /mnt/x/name",
     "two\n",
     "ovrin warning: both '@/one' and '@/two' are bound to '/mnt/x', only the last binding is "
     "active.\n"},
    {"OneHostPathAtTwoGuestPaths",
     {"-b", "@/one:/mnt/p", "-b", "@/one:/mnt/q"},
     "cat /mnt/p/name /mnt/q/sub/name",
     "one\none/sub\n",
     ""},
    // The guest has no @: it exists there only to lead to the binding.
    {"HostPathAloneIsBoundAtTheSamePath",
     {"-b", "@/one"},
     "cat @/one/name && ls @",
     "one\none\n",
     ""},
    {"BangBindsTheLinkItself",
     {"-b", "@/one:/usr/local!"},
     "cat /usr/local/name /opt/local/name; test -L /usr/local || echo not a link",
     "one\nguest local\nnot a link\n",
     ""},
    {"WithoutBangTheLinksTargetIsBound",
     {"-b", "@/one:/usr/local"},
     "cat /usr/local/name /opt/local/name && readlink /usr/local",
     "one\none\n/opt/local\n",
     ""},
    {"LinkOnTheWayToAMissingGuestPathIsFollowed",
     {"-b", "@/two:/usr/local/deeper"},
     "cat /usr/local/deeper/name /opt/local/deeper/name",
     "two\ntwo\n",
     ""},
    {"HostFileOverAGuestFile",
     {"-b", "@/two/name:/etc/hostname"},
     "cat /etc/hostname",
     "two\n",
     ""},
    // The missing /new/a/b is made inside the host directory bound at /new/a, and removed again.
    {"MissingPathInsideAnotherBinding",
     {"-b", "@/one:/new/a", "-b", "@/two:/new/a/b/c"},
     "cat /new/a/name /new/a/b/c/name",
     "one\ntwo\n",
     ""},
};

// Bindings also serves plain TEST_F tests, so it has no parameter of its own, and the
// parameterized suites add one through WithParamInterface.
class BindingRules : public Bindings, public testing::WithParamInterface<RuleCase>
{
};

TEST_P(BindingRules, DecideWhatTheGuestSees)
{
    const RuleCase &test_case = GetParam();
    RunResult run_result = run_script(test_case.options, test_case.script);
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, expand(test_case.expected_out)) << describe(run_result);
    bool verbose = std::find(test_case.options.begin(), test_case.options.end(), "-v") !=
                   test_case.options.end();
    if (verbose) {
        EXPECT_NE(run_result.err.find(expand(test_case.expected_err)), std::string::npos)
            << describe(run_result);
    } else {
        EXPECT_EQ(run_result.err, expand(test_case.expected_err)) << describe(run_result);
    }
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(CommandLines, BindingRules, testing::ValuesIn(RULE_CASES), CaseName());

// The state of the guest root for a run: WRITABLE leaves it as it is, DONT_POLLUTE leaves it
// writable but sets OVRIN_DONT_POLLUTE_ROOTFS, and READ_ONLY takes the write permission from its
// directories. In the cases below, the nodes of the missing path then appear in the root for the
// first and only in the temporary directory for the other two.
enum class GuestRoot { WRITABLE, DONT_POLLUTE, READ_ONLY };

// The expected output is `check_out` followed by `nodes_during`, whose lines hold a path relative
// to the test's directory, the octal permissions and the type, in the order in which the script's
// patterns list them.
struct MissingPathCase {
    const char *name;
    const char *host;
    const char *guest;
    GuestRoot guest_root;
    const char *check;        // what the guest does with the bound path
    const char *check_out;    // and prints
    const char *nodes_during; // the nodes on the host side during the run
};

void PrintTo(const MissingPathCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

// With the glue, the ovrin-PID-XXXXXX directory itself takes the place of /new: /new/deep/file is
// found there as deep/file. In a writable root, /new, /new/deep and the last node are made in the
// root, the last with mode 0, and the directory in temp stays empty.
const MissingPathCase MISSING_PATH_CASES[] = {
    {"FileBelowMissingDirectoriesGetsPlaceholders", "@/one/name", "/new/deep/file",
     GuestRoot::WRITABLE, "cat /new/deep/file", "one\n",
     "root/new 755 directory\nroot/new/deep 755 directory\n"
     "root/new/deep/file 0 regular empty file\ntemp/ovrin-PID-XXXXXX 700 directory\n"},
    {"DirectoryGetsADirectoryPlaceholder", "@/one", "/new/deep/dir", GuestRoot::WRITABLE,
     "ls /new/deep/dir", "name\nsub\n",
     "root/new 755 directory\nroot/new/deep 755 directory\nroot/new/deep/dir 0 directory\n"
     "temp/ovrin-PID-XXXXXX 700 directory\n"},
    {"CharacterDeviceGetsARegularPlaceholder", "/dev/null", "/new/deep/null", GuestRoot::WRITABLE,
     "echo gone > /new/deep/null && wc -c < /new/deep/null", "0\n",
     "root/new 755 directory\nroot/new/deep 755 directory\n"
     "root/new/deep/null 0 regular empty file\ntemp/ovrin-PID-XXXXXX 700 directory\n"},
    {"DontPolluteServesTheMissingDirectoryFromTheGlue", "@/one/name", "/new/deep/file",
     GuestRoot::DONT_POLLUTE, "cat /new/deep/file", "one\n",
     "temp/ovrin-PID-XXXXXX 700 directory\ntemp/ovrin-PID-XXXXXX/deep 755 directory\n"
     "temp/ovrin-PID-XXXXXX/deep/file 755 regular empty file\n"},
    {"ReadOnlyRootServesTheMissingDirectoryFromTheGlue", "@/one/name", "/new/deep/file",
     GuestRoot::READ_ONLY, "cat /new/deep/file", "one\n",
     "temp/ovrin-PID-XXXXXX 700 directory\ntemp/ovrin-PID-XXXXXX/deep 755 directory\n"
     "temp/ovrin-PID-XXXXXX/deep/file 755 regular empty file\n"},
    {"ReadOnlyRootWithADirectoryBinding", "@/one", "/new/deep/dir", GuestRoot::READ_ONLY,
     "ls /new/deep/dir", "name\nsub\n",
     "temp/ovrin-PID-XXXXXX 700 directory\ntemp/ovrin-PID-XXXXXX/deep 755 directory\n"
     "temp/ovrin-PID-XXXXXX/deep/dir 755 directory\n"},
};

class MissingGuestPath : public Bindings, public testing::WithParamInterface<MissingPathCase>
{
};

TEST_P(MissingGuestPath, IsReachableDuringTheRunAndGoneAfter)
{
    const MissingPathCase &test_case = GetParam();
    // The listing is taken again because the new modes would count as differences: a directory
    // listed as 40755 becomes 40555.
    if (test_case.guest_root == GuestRoot::READ_ONLY) {
        make_root_read_only();
        remember_tree();
    }
    std::vector<std::string> env;
    if (test_case.guest_root == GuestRoot::DONT_POLLUTE)
        env.push_back("OVRIN_DONT_POLLUTE_ROOTFS=1");

    // The host side is seen from inside the run, through the test's directory bound over an
    // existing guest directory; the glue's name has the tracer's pid and a random part. The
    // guest has no /dev/null to send errors to.
    std::string script = std::string(test_case.check) +
                         "; cd /home/guest && for p in root/new root/new/* root/new/*/* "
                         "temp/ovrin-* temp/ovrin-*/* temp/ovrin-*/*/*; do test -e $p && "
                         "stat -c '%n %a %F' $p; done | "
                         "sed -E 's/ovrin-[0-9]+-[^/ ]+/ovrin-PID-XXXXXX/'";
    // In sh a pattern without a match stays as written, and `test -e` drops it. Once the cd has
    // worked, the status is that of the final sed, so a check that failed shows in the output and
    // not in the status.
    RunResult run_result = run_script(
        {"-b", "@:/home/guest", "-b", std::string(test_case.host) + ":" + test_case.guest}, script,
        env);
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, std::string(test_case.check_out) + test_case.nodes_during)
        << describe(run_result);
    EXPECT_EQ(run_result.err, "") << describe(run_result);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Roots, MissingGuestPath, testing::ValuesIn(MISSING_PATH_CASES),
                         CaseName());

TEST_F(Bindings, PlaceholderKeepsWhatTheGuestPutInIt)
{
    // /new exists only as a placeholder, and the guest's file keeps it from being empty, so both
    // stay while deep and the file below it go. The umask of 022 turns the 666 that the shell asks
    // for into 644, and "mine" with its newline is 5 bytes.
    RunResult run_result =
        run_script({"-b", "@/one/name:/new/deep/file"}, "echo mine > /new/mine && ls /new");
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, "deep\nmine\n") << describe(run_result);
    // Only the empty placeholders went.
    EXPECT_EQ(tree_changes(before, list_tree(top)),
              "left behind: root/new (40755)\nleft behind: root/new/mine (100644 5 bytes)\n");
}

struct EndCase {
    const char *name;
    std::vector<std::string> options;
    const char *script;
    int expected_status;
    const char *expected_out;
};

void PrintTo(const EndCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

// Shell built-ins only, so that the command's own end decides the status.
const EndCase END_CASES[] = {
    // No process ever exited normally.
    {"GuestKilledBySignal",
     {},
     "read a < /new/deep/file; read b < /mnt/x/name; echo $a $b; "
     "kill -KILL $$",
     255,
     "one two\n"},
    // Without the option ovrin would wait for the sleeper, past the harness's timeout.
    {"KillOnExitWithABackgroundProcess",
     // The shell opens /dev/null for a background command whatever its redirections, and a
     // guest without it ends that command at once, with a status of its own.
     {"--kill-on-exit", "-b", "/dev/null"},
     "sleep 60 & read a < /new/deep/file; read b < /mnt/x/name; echo $a $b",
     0,
     "one two\n"},
};

// Each end is run twice, with the missing paths made as placeholders and with the glue, which
// makes four tests from two cases.
class EndOfRun : public Bindings, public testing::WithParamInterface<std::tuple<EndCase, bool>>
{
};

TEST_P(EndOfRun, LeavesNothingBehind)
{
    const auto &[test_case, dont_pollute] = GetParam();
    // /new/deep is missing from the guest root, so the first binding needs nodes made for it,
    // which must be removed even when no guest process exits normally.
    std::vector<std::string> options = {"-b", "@/one/name:/new/deep/file", "-b", "@/two:/mnt/x"};
    options.insert(options.end(), test_case.options.begin(), test_case.options.end());
    std::vector<std::string> env;
    if (dont_pollute)
        env.push_back("OVRIN_DONT_POLLUTE_ROOTFS=1");

    RunResult run_result = run_script(options, test_case.script, env);
    EXPECT_EQ(run_result.status, test_case.expected_status) << describe(run_result);
    EXPECT_EQ(run_result.out, test_case.expected_out) << describe(run_result);
    EXPECT_TRUE(run_result.left.empty()) << describe(run_result);
    // The glue, the placeholders and the loader's files alike.
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndOfRun,
                         testing::Combine(testing::ValuesIn(END_CASES), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<EndCase, bool>> &info) {
                             // googletest wants unique names without spaces or punctuation, so the
                             // flag adds a suffix, as in GuestKilledBySignalThroughTheGlue.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ThroughTheGlue"
                                                             : "ThroughPlaceholders");
                         });

// `expected_cwd` is the guest's path with links and `..` resolved. A directory that can't be used
// gives a warning and the root instead, and the command still runs and ends with status 0.
struct CwdCase {
    const char *name;
    std::vector<std::string> options;
    const char *expected_cwd;
    const char *expected_err;
};

void PrintTo(const CwdCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const CwdCase CWD_CASES[] = {
    {"GuestDirectory", {"-w", "/etc"}, "/etc", ""},
    {"DotDotAndTrailingSlash", {"-w", "/etc/../tmp/"}, "/tmp", ""},
    {"ThroughAGuestLink", {"-w", "/usr/local"}, "/opt/local", ""},
    {"BoundDirectory", {"-b", "@/two:/mnt/x", "-w", "/mnt/x"}, "/mnt/x", ""},
    {"LongOptionSpelling", {"--cwd=/etc"}, "/etc", ""},
    {"MissingDirectoryFallsBackToTheRoot",
     {"-w", "/nonexistent"},
     "/",
     "ovrin warning: can't chdir(\"/nonexistent\") in the guest rootfs: No such file or "
     "directory\novrin info: default working directory is now \"/\"\n"},
    {"FileFallsBackToTheRoot",
     {"-w", "/etc/hostname"},
     "/",
     "ovrin warning: can't chdir(\"/etc/hostname\") in the guest rootfs: Not a directory\n"
     "ovrin info: default working directory is now \"/\"\n"},
    // The directory is a guest path: the host's own directories mean nothing there.
    {"HostDirectoryFallsBackToTheRoot",
     {"-w", "@/one"},
     "/",
     "ovrin warning: can't chdir(\"@/one\") in the guest rootfs: No such file or directory\n"
     "ovrin info: default working directory is now \"/\"\n"},
};

class WorkingDirectory : public Bindings, public testing::WithParamInterface<CwdCase>
{
};

TEST_P(WorkingDirectory, IsTheGuestsOwn)
{
    const CwdCase &test_case = GetParam();
    // `pwd -P` asks for the physical directory and $PWD is the shell's variable; both have to
    // agree, also when `-w` named a link. run() is used because run_script() would add a `-w /`
    // before the case's own.
    RunResult run_result = run(test_case.options, {"/bin/sh", "-c", "pwd -P; echo \"$PWD\""});
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    std::string cwd = test_case.expected_cwd;
    EXPECT_EQ(run_result.out, cwd + "\n" + cwd + "\n") << describe(run_result);
    EXPECT_EQ(run_result.err, expand(test_case.expected_err)) << describe(run_result);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Options, WorkingDirectory, testing::ValuesIn(CWD_CASES), CaseName());

struct WhichCase {
    const char *name;
    const char *path_variable;
    const char *command;
    int expected_status;
    const char *expected_out;
    const char *expected_err; // "ROOT" stands for the guest root
};

void PrintTo(const WhichCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

// As in shells, 127 means that no program was found and 126 that the file is there but can't be
// run. A command without a slash is looked up in $PATH inside the guest, so @/hostbin, a directory
// of the host alone, gives nothing.
const WhichCase WHICH_CASES[] = {
    {"ProgramOnlyInTheGuestsPath", "/opt/bin:/bin", "guest-only", 0, "only in the guest\n", ""},
    {"NonExecutableCandidateIsPassedOver", "/opt/bin:/opt/sbin", "tool", 0, "executable tool\n",
     ""},
    {"ProgramOnlyOnTheHost", "@/hostbin:/bin", "host-only", 127, "",
     "ovrin error: 'host-only' not found (root = ROOT, cwd = /, $PATH=@/hostbin:/bin)\n"},
    {"PathWithoutTheProgram", "/opt/sbin", "guest-only", 127, "",
     "ovrin error: 'guest-only' not found (root = ROOT, cwd = /, $PATH=/opt/sbin)\n"},
    {"SlashedCommandThatIsNotExecutable", "/bin", "/etc/hostname", 126, "",
     "ovrin error: '/etc/hostname' is not executable\n"},
    {"SlashedCommandThatIsADirectory", "/bin", "/etc", 126, "",
     "ovrin error: '/etc' is not a regular file\n"},
};

class Which : public Bindings, public testing::WithParamInterface<WhichCase>
{
};

TEST_P(Which, SearchesTheGuest)
{
    const WhichCase &test_case = GetParam();
    fs::create_directories(root + "/opt/bin");
    fs::create_directories(root + "/opt/sbin");
    write_file(root + "/opt/bin/guest-only", "#!/bin/sh\necho only in the guest\n",
               fs::perms(0755));
    // Comes first in the search with /opt/bin:/opt/sbin but has no execute permission, so the
    // search has to go on to the tool in /opt/sbin.
    write_file(root + "/opt/bin/tool", "#!/bin/sh\necho readable tool\n", fs::perms(0644));
    write_file(root + "/opt/sbin/tool", "#!/bin/sh\necho executable tool\n", fs::perms(0755));
    fs::create_directories(top + "/hostbin");
    write_file(top + "/hostbin/host-only", "#!/bin/sh\necho on the host\n", fs::perms(0755));
    remember_tree();

    ScopedVariable path("PATH", expand(test_case.path_variable).c_str());
    // `-w /` fixes the directory that the error messages quote as cwd.
    RunResult run_result = run({"-w", "/"}, {test_case.command});
    EXPECT_EQ(run_result.status, test_case.expected_status) << describe(run_result);
    EXPECT_EQ(run_result.out, test_case.expected_out) << describe(run_result);
    std::string expected_err = replace_all(expand(test_case.expected_err), "ROOT", root);
    EXPECT_EQ(run_result.err, expected_err) << describe(run_result);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Commands, Which, testing::ValuesIn(WHICH_CASES), CaseName());

// -R is -r with the host files that most guests need, each only when the host has it.
TEST_F(Bindings, RecommendedBindingsBringTheHostsFilesAndHome)
{
    fs::create_directories(top + "/home");
    write_file(top + "/home/mine", "in my home\n", fs::perms(0644));
    remember_tree();
    ScopedVariable home("HOME", (top + "/home").c_str());

    // run() puts `-r` and the root first, so ovrin is called directly here. The guest's own
    // /etc/hostname must still show through, while /etc/passwd has to be the host's, byte for
    // byte, and /proc/self shows that /proc is there.
    RunResult run_result =
        run_ovrin({"-R", root, "-w", "/", "/bin/sh", "-c",
                   "cat /etc/hostname \"$HOME/mine\" && test -d /proc/self && cat /etc/passwd"},
                  {"OVRIN_TMP_DIR=" + temp}, 30);
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, "ovrin guest\nin my home\n" + read_file("/etc/passwd"))
        << describe(run_result);
    EXPECT_EQ(run_result.err, "") << describe(run_result);
    expect_nothing_left();
}

TEST_F(Bindings, RecommendedBindingsWithoutHome)
{
    // With HOME unset there is no home to bind, and the run has to go on without a message.
    ScopedVariable home("HOME", nullptr);
    RunResult run_result = run_ovrin({"-R", root, "-w", "/", "/bin/cat", "/etc/hostname"},
                                     {"OVRIN_TMP_DIR=" + temp}, 30);
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.out, "ovrin guest\n") << describe(run_result);
    EXPECT_EQ(run_result.err, "") << describe(run_result);
    expect_nothing_left();
}

TEST_F(Bindings, DescriptorRelativeCallsOnUnusableDescriptorsFailAsTheKernelSays)
{
    RunResult run_result = run({"-w", "/"}, {"/bin/bad_dirfd", "/etc/hostname"});
    ASSERT_EQ(run_result.status, 0) << describe(run_result);
    EXPECT_EQ(run_result.err, "") << describe(run_result);
    // The same program without ovrin, on the host's view of the same file.
    RunResult native = run_native({guest_program("bad_dirfd-static"), root + "/etc/hostname"});
    EXPECT_EQ(native.status, 0) << describe(native);
    EXPECT_EQ(run_result.out, native.out);

    // What the kernel says, spelt out: the descriptor counts only for relative paths, and an
    // empty path names the descriptor itself.
    std::istringstream lines(run_result.out);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, call, result;
        words >> kind >> call >> result;
        // The kinds "file" and "deleted" stand for open descriptors that are no directories, so a
        // relative path fails with ENOTDIR; the other kinds except "after" give EBADF. An absolute
        // path succeeds whatever the kind, an empty one with fstatat only on an open file, and
        // lines of kind "after" expect 0 throughout. So "file fstatat_empty: 0" passes, while the
        // same call on a descriptor that isn't open has to say EBADF.
        bool open_file = kind == "file" || kind == "deleted";
        std::string expected = open_file ? "ENOTDIR" : "EBADF";
        if (call == "openat_absolute:" || (open_file && call == "fstatat_empty:") ||
            kind == "after")
            expected = "0";
        EXPECT_EQ(result, expected) << line;
        checked++;
    }
    // Empty output would pass the loop without a single check.
    EXPECT_GT(checked, 0);
    expect_nothing_left();
}

// `old_path` is renamed to `new_path` while the process stands in `cwd`, and `moved_cwd` is what
// its directory is called then.
struct Rename2Case {
    const char *name;
    std::vector<std::string> options;
    const char *cwd;
    const char *old_path;
    const char *new_path;
    const char *moved_cwd;
};

void PrintTo(const Rename2Case &test_case, std::ostream *out)
{
    *out << test_case.name;
}

// Where `old_path` is the cwd or a parent of it, that part is exchanged for `new_path`: in the
// first case /tmp/a/b of /tmp/a/b/c becomes /tmp/a/x, which gives /tmp/a/x/c.
const Rename2Case RENAME2_CASES[] = {
    {"ParentOfTheCwd", {}, "/tmp/a/b/c", "/tmp/a/b", "/tmp/a/x", "/tmp/a/x/c"},
    {"TheCwdItself", {}, "/tmp/a/b/c", "/tmp/a/b/c", "/tmp/a/b/d", "/tmp/a/b/d"},
    // Only whole components count: /tmp/a/b is no parent of /tmp/a/bc.
    {"NameThatIsAPrefixOfTheCwd", {}, "/tmp/a/bc", "/tmp/a/b", "/tmp/a/x", "/tmp/a/bc"},
    {"InABoundDirectory",
     {"-b", "@/one:/mnt/x"},
     "/mnt/x/sub",
     "/mnt/x/sub",
     "/mnt/x/moved",
     "/mnt/x/moved"},
};

class Renameat2 : public Bindings, public testing::WithParamInterface<Rename2Case>
{
};

// The guest program renames, tries a rename that fails with EEXIST, and renames back, printing its
// cwd after each. The failed one must leave the cwd where the first had moved it, and the last
// must bring back the starting one.
TEST_P(Renameat2, MovesTheWorkingDirectoryAlong)
{
    const Rename2Case &test_case = GetParam();
    // Both b/c and bc are made, so the case with a common prefix has a real directory that must
    // not follow b.
    fs::create_directories(root + "/tmp/a/b/c");
    fs::create_directories(root + "/tmp/a/bc");
    remember_tree();

    std::vector<std::string> options = test_case.options;
    options.insert(options.end(), {"-w", "/"});
    RunResult run_result =
        run(options, {"/bin/rename2_cwd", test_case.cwd, test_case.old_path, test_case.new_path});
    EXPECT_EQ(run_result.status, 0) << describe(run_result);
    std::string moved = test_case.moved_cwd;
    EXPECT_EQ(run_result.out, "chdir: 0\nrenameat2: 0\ncwd: " + moved +
                                  "\nrenameat2_blocked: EEXIST\ncwd: " + moved +
                                  "\nrenameat2_back: 0\ncwd: " + test_case.cwd + "\n")
        << describe(run_result);
    // Everything was renamed back.
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Renames, Renameat2, testing::ValuesIn(RENAME2_CASES), CaseName());

} // namespace
