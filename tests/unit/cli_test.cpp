// Command-line parsing, messages, usage and version texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/cli.h"
#include "cli/ovrin.h"
#include "common/note.h"
#include "common/talloc.h"
#include "extension/fake_root.h"
#include "extension/fix_symlink_size.h"
#include "extension/hidden_files.h"
#include "extension/kernel_compat.h"
#include "extension/link2symlink.h"
#include "extension/port_switch.h"
#include "fixture.h"
#include "path/binding.h"
#include "tracee/tracee.h"

namespace
{

// Everything written on one descriptor (1 or 2) while a capture is alive.
class Capture
{
  public:
    explicit Capture(int fd) : fd_(fd)
    {
        fflush(stdout);
        fflush(stderr);
        file_ = tmpfile();
        saved_ = dup(fd_);
        dup2(fileno(file_), fd_);
    }
    ~Capture() { restore(); }

    std::string text()
    {
        restore();
        return read_stream(file_);
    }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }

    int fd_;
    int saved_ = -1;
    FILE *file_;
};

// argv as the program receives it: mutable strings and a null terminator.
class Argv
{
  public:
    Argv(std::initializer_list<const char *> words) : Argv(std::vector<const char *>(words)) {}
    explicit Argv(const std::vector<const char *> &words) : storage_(words.begin(), words.end())
    {
        for (std::string &word : storage_)
            pointers_.push_back(word.data());
        pointers_.push_back(nullptr);
    }
    // The pointers refer to this object's own strings.
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;
    int argc() const { return static_cast<int>(storage_.size()); }
    char **argv() { return pointers_.data(); }

  private:
    std::vector<std::string> storage_;
    std::vector<char *> pointers_;
};

class CliTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        cli = get_ovrin_cli();
        tracee = new_dummy_tracee(nullptr);
        ASSERT_NE(tracee, nullptr);
        tracee->tool_name = cli->name;
    }
    void TearDown() override
    {
        talloc_free(tracee);
        exit_failure = true;
        global_verbose_level = 0;
        global_tool_name = cli->name;
    }

    // parse_config's result and everything it printed on standard error.
    int parse(Argv &&args, std::string *err) { return parse(args, err); }
    int parse(Argv &args, std::string *err)
    {
        Capture capture(2);
        int status = parse_config(tracee, cli, args.argc(), args.argv());
        *err = capture.text();
        return status;
    }

    const Cli *cli = nullptr;
    Tracee *tracee = nullptr;
};

struct ParseCase {
    std::vector<const char *> args;
    int status; // the command index, or -1
    const char *err;
};

TEST_F(CliTest, ParseMessages)
{
    const ParseCase cases[] = {
        {{"--", "/bin/true"}, -1, "ovrin error: unknown option '--'.\n"},
        {{"-"}, -1, "ovrin error: unknown option '-'.\n"},
        {{"-x", "ls"}, -1, "ovrin error: unknown option '-x'.\n"},
        {{"-r"}, -1, "ovrin error: missing value for option '-r'.\n"},
        {{"-v", "1", "-w"}, -1, "ovrin error: missing value for option '-w'.\n"},
        {{"--rootfs", "/tmp"},
         -1,
         "ovrin error: option '--rootfs' and its value must be separated by '='.\n"},
        {{"-r/tmp"}, -1, "ovrin error: option '-r' and its value must be separated by ' '.\n"},
        {{"-Vx"}, -1, "ovrin error: option '-V' expects no value.\n"},
        {{"-0v"}, -1, "ovrin error: option '-0' expects no value.\n"},
        {{"--root-id=1"}, -1, "ovrin error: option '--root-id' expects no value.\n"},
        {{"-i"}, -1, "ovrin error: missing value for option '-i'.\n"},
        {{"-i1000"}, -1, "ovrin error: option '-i' and its value must be separated by ' '.\n"},
        {{"--change-id", "1000:1000"},
         -1,
         "ovrin error: option '--change-id' and its value must be separated by '='.\n"},
        {{"--helpme"}, -1, "ovrin error: option '--help' expects no value.\n"},
        // The first form in table order that is a prefix decides, even when a later one fits.
        {{"-verbose=1"}, -1, "ovrin error: option '-v' and its value must be separated by ' '.\n"},
        {{"--pwdx"}, -1, "ovrin error: option '--pwd' and its value must be separated by '='.\n"},
        {{"-v", "abc"}, -1, "ovrin error: option `-v` expects an integer value.\n"},
        {{"-v", ""}, -1, "ovrin error: option `-v` expects an integer value.\n"},
        {{"-v", "99999999999"}, -1, "ovrin error: option `-v` expects an integer value.\n"},
        {{"--verbose=x"}, -1, "ovrin error: option `-v` expects an integer value.\n"},
        {{"-v", "2x", "ls", "-v"}, 3, ""},
        {{"--kill-on-exit"}, 2, ""},
        {{"ls", "--bogus"}, 1, ""},
        {{}, 1, ""},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(no argument)" : c.args[0]);
        std::vector<const char *> words = {"ovrin"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        Argv args(words);
        std::string err;
        int status = parse(args, &err);
        EXPECT_EQ(status < 0 ? -1 : status, c.status);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(CliTest, VerboseValueForms)
{
    struct {
        Argv args;
        int status;
        int level;
    } cases[] = {
        {{"ovrin", "-v", "2x", "ls"}, 3, 2},
        {{"ovrin", "-v 4", "ls"}, 2, 4},
        {{"ovrin", "--verbose=3"}, 2, 3},
        {{"ovrin", "-v", "-1", "ls"}, 3, -1}, // a value may start with '-'
        {{"ovrin", "-v", "1", "-v", "7"}, 5, 7},
    };
    for (auto &c : cases) {
        tracee->verbose = 0;
        std::string err;
        EXPECT_EQ(parse(c.args, &err), c.status);
        EXPECT_EQ(err, "");
        EXPECT_EQ(tracee->verbose, c.level);
        EXPECT_EQ(global_verbose_level, c.level);
    }
}

TEST_F(CliTest, VerboseOptionOverridesEnvironment)
{
    setenv("OVRIN_VERBOSE", "5", 1);
    read_verbose_environment(tracee);
    EXPECT_EQ(tracee->verbose, 5);
    EXPECT_EQ(global_verbose_level, 5);

    std::string err;
    EXPECT_EQ(parse({"ovrin", "-v", "2", "ls"}, &err), 3);
    EXPECT_EQ(tracee->verbose, 2);
    EXPECT_EQ(global_verbose_level, 2);

    // No validation of the environment: text that is not a number is level 0.
    setenv("OVRIN_VERBOSE", "loud", 1);
    read_verbose_environment(tracee);
    EXPECT_EQ(tracee->verbose, 0);
    unsetenv("OVRIN_VERBOSE");
}

TEST_F(CliTest, ParseIntegerOption)
{
    int value = 42;
    EXPECT_EQ(parse_integer_option(tracee, &value, "-12", "-x"), 0);
    EXPECT_EQ(value, -12);
    EXPECT_EQ(parse_integer_option(tracee, &value, "2147483647", "-x"), 0);
    EXPECT_EQ(value, INT_MAX);

    Capture capture(2);
    EXPECT_EQ(parse_integer_option(tracee, &value, "2147483648", "-x"), -1);
    EXPECT_EQ(parse_integer_option(tracee, &value, " ", "--long"), -1);
    EXPECT_EQ(capture.text(), "ovrin error: option `-x` expects an integer value.\n"
                              "ovrin error: option `--long` expects an integer value.\n");
    EXPECT_EQ(value, INT_MAX);
}

TEST_F(CliTest, KillOnExitAndWorkingDirectory)
{
    std::string err;
    EXPECT_EQ(parse({"ovrin", "--kill-on-exit", "-w", "/a", "--cwd=b/c", "ls"}, &err), 5);
    EXPECT_TRUE(tracee->kill_on_exit);
    ASSERT_NE(tracee->fs->cwd, nullptr);
    EXPECT_STREQ(tracee->fs->cwd, "b/c");
    EXPECT_TRUE(has_name(tracee->fs->cwd, "$cwd"));
    EXPECT_EQ(talloc_parent(tracee->fs->cwd), tracee->fs);
}

TEST_F(CliTest, HelpAndVersionStopWithoutFailure)
{
    for (const char *option : {"-h", "--help", "--usage", "-V", "--version", "--about"}) {
        SCOPED_TRACE(option);
        exit_failure = true;
        Capture out(1);
        std::string err;
        EXPECT_LT(parse({"ovrin", option, "ls"}, &err), 0);
        std::string text = out.text();
        EXPECT_EQ(err, "");
        EXPECT_FALSE(exit_failure);
        bool is_help = option[1] == 'h' || option[2] == 'h' || option[2] == 'u';
        if (is_help)
            EXPECT_EQ(text.rfind("ovrin " OVRIN_VERSION ": ", 0), 0u) << text;
        else
            EXPECT_EQ(text.rfind(cli->logo, 0), 0u) << text;
        // Both end with the colophon.
        EXPECT_EQ(text.substr(text.size() - strlen(cli->colophon) - 1),
                  std::string(cli->colophon) + "\n");
    }
}

// Each of these enables its extension; -H and -L given twice enable theirs twice, and a
// listing is filtered once all the same.
TEST_F(CliTest, FileExtensionOptions)
{
    struct {
        Argv args;
        ExtensionCallback callback;
        int records;
    } cases[] = {
        {{"ovrin", "--link2symlink", "ls"}, link2symlink_callback, 1},
        {{"ovrin", "-l", "ls"}, link2symlink_callback, 1},
        {{"ovrin", "-H", "-H", "ls"}, hidden_files_callback, 2},
        {{"ovrin", "-L", "ls"}, fix_symlink_size_callback, 1},
    };
    for (auto &c : cases) {
        std::string err;
        talloc_free(tracee->extensions);
        tracee->extensions = nullptr;
        EXPECT_EQ(parse(c.args, &err), c.args.argc() - 1);
        EXPECT_EQ(err, "");
        int records = 0;
        for (Extension *extension = tracee->extensions->first; extension != nullptr;
             extension = extension->next) {
            EXPECT_EQ(extension->callback, c.callback);
            EXPECT_NE(extension->filtered_sysnums, nullptr);
            records++;
        }
        EXPECT_EQ(records, c.records);
    }
}

// -k and -p enable their extensions; a malformed -k is discarded with its messages.
TEST_F(CliTest, KernelReleaseAndPortSwitchOptions)
{
    std::string err;
    Argv enabled = {"ovrin", "--kernel-release=5.4.0", "-p", "ls"};
    EXPECT_EQ(parse(enabled, &err), enabled.argc() - 1);
    EXPECT_EQ(err, "");
    EXPECT_NE(get_extension(tracee, kompat_callback), nullptr);
    EXPECT_NE(get_extension(tracee, port_switch_callback), nullptr);
}

TEST_F(CliTest, MalformedKernelReleaseIsDiscarded)
{
    std::string err;
    Argv malformed = {"ovrin", "-k", "\\linux", "ls"};
    EXPECT_EQ(parse(malformed, &err), malformed.argc() - 1);
    EXPECT_EQ(err, "ovrin error: can't find sysname field in '\\linux'\n"
                   "ovrin warning: option \"-k \\linux\" discarded\n");
    EXPECT_EQ(get_extension(tracee, kompat_callback), nullptr);
}

// The identity text "uid:gid", or "uid" with the real gid.
TEST_F(CliTest, FakeIdentityOptions)
{
    const int gid = static_cast<int>(getgid());
    struct {
        Argv args;
        int uid;
        int gid;
    } cases[] = {
        {{"ovrin", "-0", "ls"}, 0, 0},
        {{"ovrin", "--root-id", "ls"}, 0, 0},
        {{"ovrin", "-i", "1000:1000", "ls"}, 1000, 1000},
        {{"ovrin", "--change-id=1000:7", "ls"}, 1000, 7},
        {{"ovrin", "-i", "1000", "ls"}, 1000, gid},
        {{"ovrin", "-i", "4294967294:0", "ls"}, -2, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.argv()[2] != nullptr ? c.args.argv()[2] : "");
        talloc_free(tracee);
        tracee = new_dummy_tracee(nullptr);
        tracee->tool_name = cli->name;
        std::string err;
        EXPECT_EQ(parse(c.args, &err), c.args.argc() - 1);
        EXPECT_EQ(err, "");
        const FakeIdentity *identity = get_fake_identity(tracee);
        ASSERT_NE(identity, nullptr);
        for (int32_t id : {identity->user.real, identity->user.effective, identity->user.saved,
                           identity->user.fs})
            EXPECT_EQ(id, c.uid);
        for (int32_t id : {identity->group.real, identity->group.effective, identity->group.saved,
                           identity->group.fs})
            EXPECT_EQ(id, c.gid);
    }
}

// A text that is no ID would silently give the real IDs: it is a mistake of the command line.
TEST_F(CliTest, FakeIdentityTextThatIsNoIdIsRefused)
{
    const struct {
        const char *text;
        const char *named;
    } cases[] = {
        {"abc:5", "abc"},
        {"12x:", "12x"},
        {"5:", ""},
        {":-1", ""},
        {"1:-1", "-1"},
        {"4294967295:0", "4294967295"},
        {"0:99999999999", "99999999999"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        talloc_free(tracee);
        tracee = new_dummy_tracee(nullptr);
        tracee->tool_name = cli->name;
        std::string err;
        EXPECT_LT(parse({"ovrin", "-i", c.text, "ls"}, &err), 0);
        EXPECT_EQ(err, std::string("ovrin error: option '-i': \"") + c.named +
                           "\" is not a number from 0 to 4294967294.\n");
        EXPECT_EQ(get_fake_identity(tracee), nullptr);
    }
}

TEST_F(CliTest, LastFakeIdentityOptionWins)
{
    std::string err;
    EXPECT_EQ(parse({"ovrin", "-0", "-i", "1000:1000", "ls"}, &err), 4);
    EXPECT_EQ(err, "ovrin warning: option -i/-0/-S was already specified\n"
                   "ovrin info: only the last -i/-0/-S option is enabled\n");
    ASSERT_NE(tracee->extensions, nullptr);
    ASSERT_NE(tracee->extensions->first, nullptr);
    EXPECT_EQ(tracee->extensions->first->next, nullptr);
    EXPECT_EQ(get_fake_identity(tracee)->user.real, 1000);
}

TEST_F(CliTest, QemuCommandIsKept)
{
    std::string err;
    EXPECT_EQ(parse({"ovrin", "-q", "qemu-arm  -cpu max", "ls"}, &err), 3);
    EXPECT_EQ(err, "");
    ASSERT_NE(tracee->qemu, nullptr);
    EXPECT_STREQ(tracee->qemu[0], "qemu-arm");
    EXPECT_STREQ(tracee->qemu[1], "-cpu");
    EXPECT_STREQ(tracee->qemu[2], "max");
    EXPECT_EQ(tracee->qemu[3], nullptr);
    EXPECT_EQ(talloc_parent(tracee->qemu), tracee);
}

TEST(CliSplit, BindingValue)
{
    struct {
        const char *value;
        const char *host;
        const char *guest; // null: the same path
    } cases[] = {
        {"/usr", "/usr", nullptr},
        {"/usr:/opt/usr", "/usr", "/opt/usr"},
        {"/a:/b:/c", "/a", "/b:/c"},
        {"/a:/b!", "/a", "/b!"},
    };
    for (const auto &c : cases) {
        std::string copy = c.value;
        const char *host;
        const char *guest;
        split_binding_value(copy.data(), &host, &guest);
        EXPECT_STREQ(host, c.host);
        if (c.guest == nullptr)
            EXPECT_EQ(guest, nullptr);
        else
            EXPECT_STREQ(guest, c.guest);
    }
}

TEST(CliSplit, QemuCommand)
{
    struct {
        const char *value;
        std::vector<std::string> words;
    } cases[] = {
        {"qemu-arm", {"qemu-arm"}},
        {"qemu-arm   -L    /x", {"qemu-arm", "-L", "/x"}},
        {" qemu-arm", {"", "qemu-arm"}},
        {"qemu\t-x y", {"qemu\t-x", "y"}},
    };
    void *owner = new_context(nullptr, "owner");
    for (const auto &c : cases) {
        char **words = split_qemu_command(owner, c.value);
        ASSERT_NE(words, nullptr);
        EXPECT_TRUE(has_name(words, "@qemu"));
        EXPECT_EQ(talloc_parent(words), owner);
        std::vector<std::string> found;
        for (size_t i = 0; words[i] != nullptr; i++) {
            EXPECT_EQ(talloc_parent(words[i]), words);
            found.emplace_back(words[i]);
        }
        EXPECT_EQ(found, c.words) << c.value;
    }
    talloc_free(owner);
}

TEST(CliExpand, FrontVariable)
{
    setenv("OVRIN_TEST_DIR", "/home/user", 1);
    unsetenv("OVRIN_TEST_UNSET");
    void *context = new_context(nullptr, "context");
    struct {
        const char *text;
        const char *expected;
        bool unchanged; // the very same pointer comes back
    } cases[] = {
        {"/etc/hosts", "/etc/hosts", true},
        {"$OVRIN_TEST_DIR", "/home/user", false},
        {"$OVRIN_TEST_DIR/x", "/home/user/x", false},
        {"$OVRIN_TEST_DIR/x/", "/home/user/x/", false},
        {"$OVRIN_TEST_UNSET", "$OVRIN_TEST_UNSET", true},
        {"$OVRIN_TEST_UNSET/x", "$OVRIN_TEST_UNSET/x", true},
        {"$/x", "$/x", true},
        {"a$OVRIN_TEST_DIR", "a$OVRIN_TEST_DIR", true},
    };
    for (const auto &c : cases) {
        const char *result = expand_front_variable(context, c.text);
        EXPECT_STREQ(result, c.expected);
        EXPECT_EQ(result == c.text, c.unchanged) << c.text;
    }
    EXPECT_EQ(talloc_parent(expand_front_variable(context, "$OVRIN_TEST_DIR/y")), context);
    talloc_free(context);
    unsetenv("OVRIN_TEST_DIR");
}

class NoteTest : public CliTest
{
};

TEST_F(NoteTest, Prefixes)
{
    Capture capture(2);
    errno = ENOENT;
    note(tracee, ERROR, SYSTEM, "open(\"%s\")", "/x");
    EXPECT_EQ(errno, ENOENT);
    note(tracee, WARNING, USER, "w %d", 1);
    note(tracee, INFO, INTERNAL, "i");
    errno = EACCES;
    note(tracee, WARNING, SYSTEM, "w2");
    EXPECT_EQ(capture.text(), "ovrin error: open(\"/x\"): No such file or directory\n"
                              "ovrin warning: w 1\n"
                              "ovrin info: i\n"
                              "ovrin warning: w2: Permission denied\n");
}

TEST_F(NoteTest, WithoutTracee)
{
    // Before the Cli record is read there is no program name yet.
    global_tool_name = nullptr;
    {
        Capture capture(2);
        note(nullptr, ERROR, USER, "early");
        EXPECT_EQ(capture.text(), " error: early\n");
    }
    global_tool_name = "ovrin";
    global_verbose_level = -1;
    Capture capture(2);
    note(nullptr, WARNING, USER, "hidden");
    note(nullptr, ERROR, INTERNAL, "shown");
    EXPECT_EQ(capture.text(), "ovrin error: shown\n");
}

TEST_F(NoteTest, NegativeVerbosityKeepsOnlyErrors)
{
    tracee->verbose = -1;
    global_verbose_level = 3; // the tracee's level wins over the global one
    Capture capture(2);
    note(tracee, INFO, USER, "info");
    note(tracee, WARNING, USER, "warning");
    errno = EPERM;
    note(tracee, ERROR, SYSTEM, "error");
    print_argv(tracee, "argv", nullptr);
    EXPECT_EQ(capture.text(), "ovrin error: error: Operation not permitted\n");
}

TEST_F(NoteTest, PrintArgv)
{
    const size_t fits = 131072 - 1 - strlen("x = "); // longest element that still fits
    std::string fitting(fits, 'a');
    std::string too_long(fits + 1, 'a');
    char *empty[] = {nullptr};
    char first[] = "ls", second[] = "-l";
    char *two[] = {first, second, nullptr};
    char *long_ok[] = {fitting.data(), nullptr};
    char *long_bad[] = {too_long.data(), nullptr};

    Capture capture(2);
    print_argv(tracee, "argv", nullptr);
    print_argv(tracee, "argv", empty);
    print_argv(tracee, "qemu", two);
    print_argv(tracee, "x", long_bad);
    EXPECT_EQ(capture.text(), "ovrin info: argv =\n"
                              "ovrin info: qemu = ls -l\n");

    Capture again(2);
    print_argv(tracee, "x", long_ok);
    EXPECT_EQ(again.text(), "ovrin info: x = " + fitting + "\n");
}

class UsageTest : public CliTest
{
  protected:
    std::string usage(bool detailed)
    {
        Capture capture(1);
        print_usage(tracee, cli, detailed);
        return capture.text();
    }
};

TEST_F(UsageTest, Short)
{
    std::string text = usage(false);
    EXPECT_EQ(text.rfind("Usage:\n  ovrin [option] ... [command]\n"
                         "\nRegular options:\n"
                         "  -r *path*\tUse *path* as the new guest root file-system, default is "
                         "/.\n"
                         "  -b *path*\tMake the content of *path* accessible in the guest "
                         "rootfs.\n",
                         0),
              0u)
        << text;
    for (const char *line : {
             "  -q *command*\tExecute guest programs through QEMU as specified by *command*.\n",
             "  --kill-on-exit\t\tKill all processes on command exit.\n",
             "  -V\t\tPrint version, copyright, license and contact, then exit.\n",
             "\nExtension options:\n  -k *string*\t",
             "  --link2symlink\t\tReplace hard links with symlinks, pretending they are really "
             "hardlinks\n",
             "  -L\t\tCorrect the size returned from lstat for symbolic links.\n"
             "\nAlias options:\n"
             "  -R *path*\tAlias: -r *path* + a couple of recommended -b.\n"
             "  -S *path*\tAlias: -0 -r *path* + a couple of recommended -b.\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Only the first spelling, and no details or colophon.
    for (const char *absent : {"--rootfs", "--bind", "-m ", "\n\t", cli->colophon})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
}

TEST_F(UsageTest, Detailed)
{
    std::string text = usage(true);
    EXPECT_EQ(text.rfind("ovrin " OVRIN_VERSION ": chroot, mount --bind, and binfmt_misc without "
                         "privilege/setup.\n\n"
                         "Usage:\n  ovrin [option] ... [command]\n\n"
                         "\nRegular options:\n"
                         "  -r *path*, --rootfs=*path*\n"
                         "\tUse *path* as the new guest root file-system, default is /.\n"
                         "\n\t",
                         0),
              0u)
        << text;
    for (const char *piece : {
             "  -b *path*, --bind=*path*, -m *path*, --mount=*path*\n"
             "\tMake the content of *path* accessible in the guest rootfs.\n\n\t",
             "  -w *path*, --pwd=*path*, --cwd=*path*\n",
             "  -v *value*, --verbose=*value*\n",
             // Options without a detail paragraph are followed by a single empty line.
             "  -V, --version, --about\n"
             "\tPrint version, copyright, license and contact, then exit.\n\n"
             "  -h, --help, --usage\n"
             "\tPrint the version and the command-line usage, then exit.\n\n"
             "\nExtension options:\n"
             "  -k *string*, --kernel-release=*string*\n",
             "  -0, --root-id\n",
             "  -i *string*, --change-id=*string*\n",
             "  --link2symlink, -l\n",
             "  -H\n\tHide files and directories starting with '.ovrin.' .\n\n"
             "\tDirectory listings of the guest root leave out",
             "\t    ovrin -H -r ./rootfs ls -a /\n\n"
             "  -p\n\tModify bindings to protected ports to use a higher port number.\n\n\t",
             "\tfrom outside the guest on port 2080.\n\n"
             "  -L\n\tCorrect the size returned from lstat for symbolic links.\n\n"
             "\tSome host file systems",
             "\t    ovrin -L -b /sys stat -c %s /sys/class/net/lo\n\n"
             "\nAlias options:\n  -R *path*\n",
             "\t    ovrin --link2symlink -R ./rootfs tar -xf /archive.tar\n\n",
             "\t    -b /var/run/dbus/system_bus_socket\n",
             "\t    -b /run/shm\n",
         }) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    EXPECT_EQ(text.substr(text.size() - strlen(cli->colophon) - 1),
              std::string(cli->colophon) + "\n");
    // Every detail line begins with a tab.
    for (const Option *option = cli->options; option->option_class != nullptr; option++) {
        std::string detail = option->detail;
        for (size_t at = 0; at < detail.size(); at = detail.find('\n', at) + 1) {
            EXPECT_EQ(detail[at], '\t') << option->arguments[0].name;
            if (detail.find('\n', at) == std::string::npos)
                break;
        }
    }
}

TEST_F(CliTest, Version)
{
    EXPECT_STREQ(cli->version, OVRIN_VERSION);
    Capture capture(1);
    print_version(cli);
    EXPECT_EQ(capture.text(),
              std::string(cli->logo) + " " OVRIN_VERSION "\n\n" +
                  "built-in accelerators: process_vm = yes, seccomp_filter = " +
                  (getenv("OVRIN_NO_SECCOMP") == nullptr ? "yes" : "no") + ", user_notif = " +
                  (getenv("OVRIN_NO_SECCOMP") == nullptr && getenv("OVRIN_NO_USER_NOTIF") == nullptr
                       ? "yes"
                       : "no") +
                  "\n");
    // Four lines of drawing.
    std::string logo = cli->logo;
    EXPECT_EQ(std::count(logo.begin(), logo.end(), '\n'), 3);
}

TEST_F(CliTest, Record)
{
    global_tool_name = nullptr;
    EXPECT_EQ(get_ovrin_cli(), cli);
    EXPECT_STREQ(global_tool_name, "ovrin");
    EXPECT_STREQ(cli->synopsis, "ovrin [option] ... [command]");
    EXPECT_NE(cli->pre_initialize_bindings, nullptr);
    EXPECT_NE(cli->post_initialize_bindings, nullptr);
    EXPECT_EQ(cli->pre_initialize_cwd, nullptr);
    EXPECT_EQ(cli->post_initialize_cwd, nullptr);
    EXPECT_EQ(cli->pre_initialize_exe, nullptr);
    EXPECT_NE(cli->post_initialize_exe, nullptr);
}

// Handlers that bind paths, checked on the pending list that they fill.
class BindingOptionTest : public CliTest
{
  protected:
    void SetUp() override
    {
        CliTest::SetUp();
        dir = make_temp_dir("cli");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        rmdir(dir.c_str());
        CliTest::TearDown();
    }

    // (host, guest) of every pending binding.
    std::vector<std::pair<std::string, std::string>> pending()
    {
        std::vector<std::pair<std::string, std::string>> found;
        const Bindings *list = tracee->fs->bindings.pending;
        if (list == nullptr)
            return found;
        for (const Binding *binding = list->first; binding != nullptr;
             binding = binding == list->last ? nullptr : binding->pending.next)
            found.emplace_back(binding->host.path, binding->guest.path);
        return found;
    }
    bool has_binding(const std::string &host, const std::string &guest)
    {
        auto all = pending();
        return std::find(all.begin(), all.end(), std::make_pair(host, guest)) != all.end();
    }
    bool binds_host(const std::string &host)
    {
        auto all = pending();
        return std::any_of(all.begin(), all.end(), [&](const auto &b) { return b.first == host; });
    }

    std::string dir;
};

TEST_F(BindingOptionTest, BindSplitsAtFirstColon)
{
    std::string err;
    std::string same = "-b" + std::string(" ") + dir;
    EXPECT_EQ(parse({"ovrin", same.c_str(), "-b", (dir + ":/opt/x").c_str(),
                     ("--bind=" + dir + ":/a:/b").c_str(), "--mount=/nonexistent-x", "ls"},
                    &err),
              6);
    EXPECT_TRUE(has_binding(dir, dir));
    EXPECT_TRUE(has_binding(dir, "/opt/x"));
    EXPECT_TRUE(has_binding(dir, "/a:/b"));
    // A refused binding is explained and start-up goes on.
    EXPECT_EQ(err, "ovrin warning: can't sanitize binding \"/nonexistent-x\": No such file or "
                   "directory\n");
}

TEST_F(BindingOptionTest, MissingRootStops)
{
    std::string err;
    EXPECT_LT(parse({"ovrin", "-r", "/nonexistent-root", "ls"}, &err), 0);
    EXPECT_EQ(err, "ovrin error: the guest root \"/nonexistent-root\" does not exist.\n");
    EXPECT_TRUE(exit_failure);
}

TEST_F(BindingOptionTest, AliasesBindRootAndRecommendedPaths)
{
    const char *home = getenv("HOME");
    std::string saved_home = home != nullptr ? home : "";
    unsetenv("HOME");

    std::string err;
    EXPECT_EQ(parse({"ovrin", "-R", dir.c_str(), "ls"}, &err), 3);
    // Missing recommended paths, "$HOME" included, are skipped without a word.
    EXPECT_EQ(err, "");
    ASSERT_NE(get_root(tracee), nullptr);
    EXPECT_EQ(std::string(get_root(tracee)), dir);
    EXPECT_TRUE(binds_host("/proc"));
    EXPECT_TRUE(has_binding(dir, dir));

    talloc_free(tracee);
    tracee = new_dummy_tracee(nullptr);
    tracee->tool_name = cli->name;
    setenv("HOME", dir.c_str(), 1);
    EXPECT_EQ(parse({"ovrin", "-S", dir.c_str()}, &err), 3);
    EXPECT_EQ(err, "");
    ASSERT_NE(get_fake_identity(tracee), nullptr);
    EXPECT_EQ(get_fake_identity(tracee)->user.effective, 0);
    EXPECT_EQ(std::string(get_root(tracee)), dir);
    EXPECT_TRUE(binds_host("/dev"));
    EXPECT_FALSE(binds_host("/etc/passwd")); // -R only

    // A home that is the host's root leaves the guest root in place.
    for (const char *option : {"-R", "-S"}) {
        talloc_free(tracee);
        tracee = new_dummy_tracee(nullptr);
        tracee->tool_name = cli->name;
        setenv("HOME", "//", 1);
        EXPECT_EQ(parse({"ovrin", option, dir.c_str()}, &err), 3);
        EXPECT_EQ(std::string(get_root(tracee)), dir) << option;
        EXPECT_FALSE(binds_host("/")) << option;
    }

    if (home != nullptr)
        setenv("HOME", saved_home.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST_F(BindingOptionTest, DefaultsBeforeBindings)
{
    EXPECT_EQ(cli->pre_initialize_bindings(tracee, cli, 0, nullptr, 7), 7);
    EXPECT_STREQ(tracee->fs->cwd, ".");
    ASSERT_NE(get_root(tracee), nullptr);
    EXPECT_STREQ(get_root(tracee), "/");

    // An explicit root and working directory are kept.
    talloc_free(tracee);
    tracee = new_dummy_tracee(nullptr);
    tracee->tool_name = cli->name;
    std::string err;
    EXPECT_EQ(parse({"ovrin", "-r", dir.c_str(), "-w", "/x"}, &err), 5);
    EXPECT_EQ(cli->pre_initialize_bindings(tracee, cli, 0, nullptr, 5), 5);
    EXPECT_STREQ(tracee->fs->cwd, "/x");
    EXPECT_EQ(std::string(get_root(tracee)), dir);
}

TEST_F(CliTest, QemuProgramIsResolvedOnTheHost)
{
    EXPECT_EQ(cli->post_initialize_exe(tracee, cli, 0, nullptr, 0), 0); // no QEMU: nothing

    tracee->qemu = split_qemu_command(tracee, "sh -x");
    EXPECT_EQ(cli->post_initialize_exe(tracee, cli, 0, nullptr, 0), 0);
    EXPECT_EQ(tracee->qemu[0][0], '/') << tracee->qemu[0];
    EXPECT_EQ(access(tracee->qemu[0], X_OK), 0);
    EXPECT_STREQ(tracee->qemu[1], "-x");

    talloc_free(tracee->qemu);
    tracee->qemu = split_qemu_command(tracee, "no-such-qemu-here");
    Capture capture(2);
    EXPECT_LT(cli->post_initialize_exe(tracee, cli, 0, nullptr, 0), 0);
    EXPECT_NE(capture.text().find("'no-such-qemu-here' not found"), std::string::npos);
}

// The whole program in a child: its exit status and both output streams.
struct MainRun {
    int status;
    std::string out;
    std::string err;
};

MainRun run_main(Argv &&args)
{
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        ovrin_main(args.argc(), args.argv());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](FILE *file) {
        std::string text = read_stream(file);
        fclose(file);
        return text;
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(CliMain, ExitStatuses)
{
    MainRun none = run_main({"/usr/local/bin/ovrin"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out.rfind("Usage:\n  ovrin [option] ... [command]\n", 0), 0u);
    EXPECT_EQ(none.err, "fatal error: see `ovrin --help`.\n");

    MainRun help = run_main({"ovrin", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("ovrin " OVRIN_VERSION ": ", 0), 0u);
    EXPECT_EQ(help.err, "");

    MainRun version = run_main({"ovrin", "-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");

    MainRun dashes = run_main({"./my-ovrin", "--", "true"});
    EXPECT_EQ(dashes.status, 1);
    EXPECT_EQ(dashes.err, "ovrin error: unknown option '--'.\n"
                          "fatal error: see `my-ovrin --help`.\n");

    MainRun value = run_main({"ovrin", "-v", "loud", "true"});
    EXPECT_EQ(value.status, 1);
    EXPECT_EQ(value.err, "ovrin error: option `-v` expects an integer value.\n"
                         "fatal error: see `ovrin --help`.\n");
}

} // namespace

// The tracer's command line as others see it: its name and the guest's command, from the very
// strings of the area they overwrite; what does not fit whole is left out.
TEST(ShownCommandLine, TakesTheCommandFromTheAreaItOverwrites)
{
    char area[] = "o\0-r\0/host/root\0/bin/sh\0-c\0true";
    char *command[] = {area + 16, area + 24, area + 27, nullptr};
    size_t used = write_shown_command_line(area, sizeof(area), "ovrin", command);
    EXPECT_EQ(std::string(area, used), std::string("ovrin\0/bin/sh\0-c\0true\0", 22));
    EXPECT_EQ(std::string(area + used, sizeof(area) - used),
              std::string(sizeof(area) - used, '\0'));

    char small[] = "o\0/bin/sh";
    char *short_command[] = {small + 2, nullptr};
    used = write_shown_command_line(small, sizeof(small), "ovrin", short_command);
    EXPECT_EQ(std::string(small, used), std::string("ovrin\0", 6));
}
