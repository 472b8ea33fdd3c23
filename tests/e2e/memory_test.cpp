// Paths read from tracee memory at its edges (right before an unmapped page, in read-only
// pages), and a kernel without the calls that speed the tracer up.

#include <gtest/gtest.h>

#include "harness.h"

namespace
{

// Runs the same guest command natively and under ovrin and compares what the two print. The
// page-edge tests do this for each program variant, the parameter being the suffix of the
// program's name. The later test puts ovrin itself behind a launcher that makes chosen calls fail,
// then checks a quiet run, a verbose run and the version text.
class PageEdges : public testing::TestWithParam<const char *>
{
};

TEST_P(PageEdges, PathsEndingBeforeAnUnmappedPageWorkAsNatively)
{
    std::vector<std::string> command = {guest_program(std::string("page_edge_paths") + GetParam()),
                                        guest_program("exit_with")};
    RunResult native = run_native(command);
    ASSERT_EQ(native.status, 0) << describe(native);
    // Pinned in full, so that the comparison below can't pass on two runs that fail alike.
    ASSERT_EQ(native.out, "open: ok\nstat: ok\nread-only open: ok\nread-only access: ok\n");
    RunResult traced = run_ovrin(command);
    EXPECT_EQ(traced.status, 0) << describe(traced);
    EXPECT_EQ(traced.out, native.out) << describe(traced);
}

INSTANTIATE_TEST_SUITE_P(Variants, PageEdges, testing::ValuesIn(VARIANTS), VariantName());

// The tracer itself runs under a filter that makes the calls fail as on a kernel without them.
RunResult run_without(const std::string &calls, const std::vector<std::string> &args)
{
    // The filter has to be in force before ovrin starts, so the launcher is run natively and ovrin
    // is its command, after the "--".
    std::vector<std::string> command = {guest_program("seccomp_launcher-static"), "enosys:" + calls,
                                        "--", ovrin_path()};
    command.insert(command.end(), args.begin(), args.end());
    return run_native(command);
}

TEST(MissingAccelerators, EverythingRunsTheOldWayAndSaysSoOnlyWhenVerbose)
{
    std::vector<std::string> guest = {guest_program("page_edge_paths"), guest_program("exit_with")};
    RunResult native = run_native(guest);
    struct Case {
        const char *calls;
        const char *version;
        const char *verbose_line;
        // Whether a verbose run must report ptrace acceleration. The first case leaves seccomp
        // alone, so this depends on the test environment, and its two texts stop before the
        // seccomp_filter value.
        bool filter_at_work;
    } cases[] = {
        {"process_vm_readv,process_vm_writev", "process_vm = no, seccomp_filter = ",
         "ovrin info: accelerators: process_vm = off, seccomp_filter = ", !filter_turned_off()},
        // PR_GET_SECCOMP and PR_SET_SECCOMP.
        {"seccomp,prctl=21,prctl=22", "process_vm = yes, seccomp_filter = no",
         "ovrin info: accelerators: process_vm = on, seccomp_filter = off", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calls);
        RunResult quiet = run_without(c.calls, guest);
        EXPECT_EQ(quiet.status, 0) << describe(quiet);
        EXPECT_EQ(quiet.out, native.out) << describe(quiet);
        // Falling back must not print anything unless -v asks for it.
        EXPECT_EQ(quiet.err, "") << describe(quiet);

        std::vector<std::string> verbose_args = {"-v", "1"};
        verbose_args.insert(verbose_args.end(), guest.begin(), guest.end());
        RunResult verbose = run_without(c.calls, verbose_args);
        EXPECT_EQ(verbose.out, native.out) << describe(verbose);
        EXPECT_TRUE(has(verbose.err, c.verbose_line)) << describe(verbose);
        // Checked both ways: where the filter can't be at work, the message must be absent.
        EXPECT_EQ(has(verbose.err, "ptrace acceleration"), c.filter_at_work) << describe(verbose);

        RunResult version = run_without(c.calls, {"-V"});
        EXPECT_TRUE(has(version.out, c.version)) << describe(version);
    }
}

} // namespace
