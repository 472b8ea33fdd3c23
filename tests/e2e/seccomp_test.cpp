// Calls refused by a seccomp filter that the tracer did not install (an application platform's),
// which is in force in the tracer as well as in every guest process.

#include <gtest/gtest.h>

#include "guest_root.h"
#include "harness.h"

namespace
{

// The calls refused by the launcher of an application's filter: its rows ("@app"), on x86_64
// the legacy calls with an *at form ("@legacy"), and those of the refused_calls probe.
const char APP_RULES[] = "trap:@app,@legacy";
const char PROBE_RULES[] =
    "trap:@app,@legacy,accept,statfs,sysinfo,getpgrp,getdents,dup2,pipe,"
    "poll,epoll_create,epoll_wait,inotify_init,eventfd,signalfd,pause,uselib";

RunResult run_under_filter(const std::string &rules, const std::vector<std::string> &args)
{
    std::vector<std::string> command = {guest_program("seccomp_launcher-static"), rules, "--",
                                        ovrin_path()};
    command.insert(command.end(), args.begin(), args.end());
    return run_native(command);
}

class SeccompTrap : public testing::TestWithParam<const char *>
{
};

// The platform's filter is in force before the tracer starts: its launcher runs ovrin.
TEST_P(SeccompTrap, RefusedCallsAreAnsweredAndTheProgramGoesOn)
{
    RunResult run =
        run_under_filter("trap:setgroups,mincore",
                         {guest_program(std::string("seccomp_trap") + GetParam()), "platform"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "setgroups: 0, handler ran 0 times\n"
                       "mincore: -1 Function not implemented, handler ran 0 times\n"
                       "sent SIGSYS handled: 1\n")
        << describe(run);
}

// A refused call with an allowed form gives what the kernel gives without the filter, its
// errors included; the tracer completes the others, or answers ENOSYS.
TEST_P(SeccompTrap, RefusedCallsGiveTheKernelsAnswers)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers' runtime makes refused calls";
    std::string probe = guest_program(std::string("refused_calls") + GetParam());
    std::vector<std::string> ops = {"accept", "statfs", "open-chmod", "getpgrp", "legacy"};
    std::vector<std::string> command = {probe};
    command.insert(command.end(), ops.begin(), ops.end());
    RunResult native = run_native(command);
    ASSERT_EQ(native.status, 0) << describe(native);

    command.insert(command.end(), {"setgroups", "sysinfo"});
    RunResult traced = run_under_filter(PROBE_RULES, command);
    EXPECT_EQ(traced.status, 0) << describe(traced);
    EXPECT_EQ(traced.out, native.out + "setgroups: 0\n"
                                       "sysinfo: -1 Function not implemented\n")
        << describe(traced);
    EXPECT_EQ(traced.err, native.err) << describe(traced);
}

INSTANTIATE_TEST_SUITE_P(Variants, SeccompTrap, testing::ValuesIn(VARIANTS), VariantName());

class AppFilter : public GuestRootTest
{
  protected:
    AppFilter() : GuestRootTest("app-filter") {}
};

// The tracer's own start, its loader and the calls it makes for a guest, the file extensions'
// own (hard links as symbolic links), and its end, under the filter: a busybox shell works in
// the guest root as without it.
TEST_F(AppFilter, TheTracerAndABusyboxGuestWorkAsWithoutIt)
{
    if (SANITIZED)
        GTEST_SKIP() << "the sanitizers' runtime makes refused calls";
    const std::string script =
        "mkdir -p a/b && echo x > a/f && ln -s f a/l && ln a/f a/h && readlink a/l && "
        "mv a/h a/m && chmod 600 a/m && ls -l a | cut -c1-10 && cat a/l a/m && test -w a/f && "
        "mkfifo a/p && ls a && rm -r a && ls -a; id -u >/dev/null; echo end";
    for (std::vector<std::string> options :
         {std::vector<std::string>{}, std::vector<std::string>{"--link2symlink", "-H", "-L"}}) {
        SCOPED_TRACE(options.empty() ? "no extension" : "file extensions");
        options.insert(options.end(), {"-r", root, "-w", "/tmp", "/bin/sh", "-c", script});
        std::vector<std::string> plain = {ovrin_path()};
        plain.insert(plain.end(), options.begin(), options.end());
        RunResult expected = run_native(plain, {"OVRIN_TMP_DIR=" + temp});
        ASSERT_EQ(expected.status, 0) << describe(expected);

        std::vector<std::string> command = {guest_program("seccomp_launcher-static"), APP_RULES,
                                            "--", ovrin_path()};
        command.insert(command.end(), options.begin(), options.end());
        RunResult run = run_native(command, {"OVRIN_TMP_DIR=" + temp});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, expected.out) << describe(run);
        EXPECT_EQ(run.err, "") << describe(run);
        EXPECT_TRUE(has(run.out, "x\nx\nb\nf\nl\nm\np\n.\n..\nend\n")) << describe(run);
    }
}

} // namespace
