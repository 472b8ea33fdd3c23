// With -k the guest sees another kernel release: uname answers from the chosen identity,
// sethostname and setdomainname change it for every guest process, and with
// OVRIN_FORCE_KOMPAT (the host counts as older than any release) calls are rewritten into their
// older equivalents and new programs get the vector of the release. The native run of the same
// program is the oracle wherever the kernel answers.

#include <gtest/gtest.h>

#include <sstream>
#include <sys/utsname.h>

#include "guest_root.h"
#include "harness.h"

namespace
{

const std::string PROBE = "/bin/kernel_identity";

std::vector<std::string> split_fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream stream(line.substr(0, line.find('\n')));
    for (std::string field; std::getline(stream, field, '|');)
        fields.push_back(field);
    return fields;
}

class KernelCompat : public GuestRootTest
{
  protected:
    KernelCompat() : GuestRootTest("kernel-compat") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("kernel_identity-static", PROBE);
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

    // The host's uname, as the probe reports it natively.
    std::vector<std::string> native_uname()
    {
        RunResult native = run_native({guest_program("kernel_identity-static"), "uname"});
        EXPECT_EQ(native.status, 0) << describe(native);
        return split_fields(native.out);
    }
};

struct IdentityCase {
    const char *name;
    std::vector<std::string> options;
    // Fields of uname that differ from the host's, by index; the others are the host's.
    std::vector<std::pair<int, std::string>> fields;
    std::vector<std::string> messages; // lines on standard error, in order
};

void PrintTo(const IdentityCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const std::string LONG_RELEASE(70, '9');

const IdentityCase IDENTITY_CASES[] = {
    {"PlainReleaseKeepsTheOtherFields", {"-k", "3.2"}, {{2, "3.2"}}, {}},
    {"LongReleaseIsCutTo64", {"-k", LONG_RELEASE}, {{2, std::string(64, '9')}}, {}},
    {"EmptyRelease", {"-k", ""}, {{2, ""}}, {}},
    {"BackslashFormSetsAllSix",
     {"--kernel-release=\\Sys\\node\\4.19.0\\#1 test\\mach\\dom\\-1\\ignored"},
     {{0, "Sys"}, {1, "node"}, {2, "4.19.0"}, {3, "#1 test"}, {4, "mach"}, {5, "dom"}},
     {}},
    {"LastOptionWins",
     {"-k", "2.6.32", "-k", "5.10"},
     {{2, "5.10"}},
     {"ovrin warning: option -k was already specified",
      "ovrin info: only the last -k option is enabled"}},
    {"MissingFieldIsDiscarded",
     {"-k", "\\a\\b\\c"},
     {},
     {"ovrin error: can't find release field in '\\a\\b\\c'",
      "ovrin warning: option \"-k \\a\\b\\c\" discarded"}},
    {"MissingHwcapEndIsDiscarded",
     {"-k", "\\a\\b\\c\\d\\e\\f\\12"},
     {},
     {"ovrin error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\12'",
      "ovrin warning: option \"-k \\a\\b\\c\\d\\e\\f\\12\" discarded"}},
    {"BadHwcapIsDiscarded",
     {"-k", "\\a\\b\\c\\d\\e\\f\\xyz\\"},
     {},
     {"ovrin error: can't find hwcap field in '\\a\\b\\c\\d\\e\\f\\xyz\\'",
      "ovrin warning: option \"-k \\a\\b\\c\\d\\e\\f\\xyz\\\" discarded"}},
};

class KernelIdentity : public KernelCompat, public testing::WithParamInterface<IdentityCase>
{
};

TEST_P(KernelIdentity, UnameAnswersFromIt)
{
    const IdentityCase &test_case = GetParam();
    std::vector<std::string> expected = native_uname();
    ASSERT_EQ(expected.size(), 6u);
    for (const auto &[index, value] : test_case.fields)
        expected[index] = value;

    RunResult run = this->run(test_case.options, {PROBE, "uname"});
    ASSERT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(split_fields(run.out), expected) << describe(run);
    std::string messages;
    for (const std::string &line : test_case.messages)
        messages += line + "\n";
    EXPECT_EQ(run.err, messages);
}

INSTANTIATE_TEST_SUITE_P(Options, KernelIdentity, testing::ValuesIn(IDENTITY_CASES), CaseName());

// A host name set by one process is the one that every other sees; the kernel's limit and its
// refusals hold, and a fake root's success counts whichever option came first.
TEST_F(KernelCompat, HostNameIsSharedAndChecked)
{
    const std::string script = "hostname x; uname -n; hostname " + std::string(65, 'a') +
                               " 2>&1; echo status $?; uname -n; " + PROBE +
                               " setdomainname:dom uname sethostname-bad";
    for (const auto &options : {std::vector<std::string>{"-0", "-k", "2.6.32"},
                                std::vector<std::string>{"-k", "2.6.32", "-0"}}) {
        RunResult run = this->run(options, {"/bin/sh", "-c", script});
        ASSERT_EQ(run.status, 0) << describe(run);
        std::vector<std::string> host = native_uname();
        EXPECT_EQ(
            run.out,
            "x\nhostname: sethostname: Invalid argument\nstatus 1\nx\nsetdomainname(dom) = 0\n" +
                host[0] + "|x|2.6.32|" + host[3] + "|" + host[4] +
                "|dom\nsethostname(bad) = EFAULT\n")
            << options[0];
    }

    // Without the fake root the kernel refuses, and nothing changes.
    RunResult run =
        this->run({"-k", "3.2"},
                  {"/bin/sh", "-c", "hostname x 2>&1; " + PROBE + " uname-bad sethostname-bad"});
    EXPECT_EQ(run.out, "hostname: sethostname: Operation not permitted\n"
                       "uname(bad) = EFAULT\nsethostname(bad) = EPERM\n");
}

TEST_F(KernelCompat, ProgramThatRequiresARecentKernelRuns)
{
    struct utsname host;
    ASSERT_EQ(uname(&host), 0);
    RunResult native = run_native({guest_program("kernel_identity-static"), "require:99.0"});
    EXPECT_EQ(native.status, 1) << describe(native);
    RunResult run = this->run({"-k", "99.0"}, {PROBE, "require:99.0"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "kernel 99.0 is recent enough\n");
}

// AT_HWCAP of the backslash form: in the vector that the program walks, and where the C library
// answers from the vector (AArch64), in getauxval.
TEST_F(KernelCompat, HardwareCapabilitiesOfTheBackslashForm)
{
    RunResult native = run_native({guest_program("kernel_identity-static"), "auxv"});
    std::string getauxval = native.out.substr(native.out.find(" getauxval "));
#if defined(__aarch64__)
    getauxval = " getauxval 0x1234\n";
#endif
    RunResult run = this->run({"-k", "\\L\\n\\1.0\\v\\m\\d\\0x1234\\"}, {PROBE, "auxv"});
    EXPECT_EQ(run.out, "hwcap walked 0x1234" + getauxval) << describe(run);

    RunResult unchanged = this->run({"-k", "\\L\\n\\1.0\\v\\m\\d\\-1\\"}, {PROBE, "auxv"});
    EXPECT_EQ(unchanged.out, native.out);
}

// Every rule applies: the descriptors get their flags from queued fcntl calls, as the calls of
// the release would have given them. eventfd has no semaphore mode, where it replaces eventfd2.
TEST_F(KernelCompat, ForcedRewritesKeepTheFlagsOfNewDescriptors)
{
    RunResult native = run_native({guest_program("fd_flags-static")});
    ASSERT_EQ(native.status, 0) << describe(native);
    std::string flags = native.out.substr(0, native.out.find("eventfd2 semaphore"));
#if defined(__x86_64__)
    const std::string semaphore = "eventfd2 semaphore = EINVAL\n";
#else
    const std::string semaphore = "eventfd2 semaphore = ok\n"; // no eventfd there
#endif
    for (const char *variant : VARIANTS) {
        RunResult run = run_ovrin({"-k", "3.2", guest_program(std::string("fd_flags") + variant)},
                                  {"OVRIN_FORCE_KOMPAT=1", "OVRIN_TMP_DIR=" + temp});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, flags + semaphore) << variant;
    }
    // On this host no call is rewritten.
    RunResult run =
        run_ovrin({"-k", "3.2", guest_program("fd_flags-static")}, {"OVRIN_TMP_DIR=" + temp});
    EXPECT_EQ(run.out, native.out);
}

// A release from 2.6.29 on a host said to be older: one more AT_RANDOM, the last, whose 16
// bytes lie outside the vector and are fresh at each run; the vDSO is hidden and the calls it
// would answer still work, as do signal handlers.
TEST_F(KernelCompat, VectorOfAnOlderHost)
{
    std::string bytes[2];
    for (std::string &random : bytes) {
        RunResult run =
            this->run({"-k", "2.6.29"}, {PROBE, "random", "vdso"}, {"OVRIN_FORCE_KOMPAT=1"});
        ASSERT_EQ(run.status, 0) << describe(run);
        const std::string prefix = "random entries 2 outside YES bytes ";
        ASSERT_EQ(run.out.substr(0, prefix.size()), prefix) << describe(run);
        random = run.out.substr(prefix.size(), 32);
        EXPECT_EQ(run.out.substr(prefix.size() + 32), "\nvdso 0 clock OK time OK signal OK\n");
    }
    EXPECT_NE(bytes[0], bytes[1]);

    // Before 2.6.29 there is nothing to add.
    RunResult run = this->run({"-k", "2.6.28"}, {PROBE, "random"}, {"OVRIN_FORCE_KOMPAT=1"});
    EXPECT_EQ(run.out.substr(0, 29), "random entries 1 outside YES ");
}

// Dynamically linked programs of the host behave as without the option.
TEST_F(KernelCompat, HostProgramsBehaveAsWithoutIt)
{
    write_file(root + "/work-file", "some content\n", EXECUTABLE);
    const std::string archive = temp + "/archive.tar";
    const std::vector<std::vector<std::string>> commands = {
        {"/bin/cat", root + "/work-file"},
        {"/bin/ls", "-l", root + "/bin"},
        {"/bin/sh", "-c",
         "/bin/tar -cf " + archive + " -C " + root + " work-file && /bin/tar -tvf " + archive},
    };
    for (const auto &command : commands) {
        if (access(command[0].c_str(), X_OK) != 0)
            continue;
        std::vector<std::string> with = {"-k", "3.2"};
        with.insert(with.end(), command.begin(), command.end());
        RunResult run = run_ovrin(with, {"OVRIN_TMP_DIR=" + temp});
        RunResult plain = run_ovrin(command, {"OVRIN_TMP_DIR=" + temp});
        EXPECT_EQ(run.status, plain.status) << describe(run);
        EXPECT_EQ(run.out, plain.out) << command[0];
        EXPECT_EQ(run.err, plain.err) << command[0];
    }
}

} // namespace
