// A few of GLib's installed tests, which spawn, poll and wait for children in every way GLib
// knows, run natively and under ovrin in the host root: the same cases pass, fail and skip.

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

#include "harness.h"

namespace
{

constexpr const char *GLIB_TESTS = "/usr/libexec/installed-tests/glib/";

struct GlibCase {
    const char *name;
    const char *program;
    std::vector<std::string> args;
};

void PrintTo(const GlibCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const GlibCase GLIB_CASES[] = {
    {"ArrayTest", "array-test", {}},
    // The cases that sleep for seconds wait in no other way than the rest.
    {"Subprocess",
     "gsubprocess",
     {"-s", "/gsubprocess/signal", "-s", "/gsubprocess/multi1", "-s", "/gsubprocess/terminate",
      "-s", "/gsubprocess/cat-eof"}},
    {"SpawnPathSearch", "spawn-path-search", {}},
};

// The TAP result lines ("ok 3 /path", "not ok 4 /path", skips with their reasons).
std::vector<std::string> results(const std::string &output)
{
    std::vector<std::string> found;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("ok ", 0) == 0 || line.rfind("not ok ", 0) == 0 ||
            line.rfind("Bail out!", 0) == 0)
            found.push_back(line);
    return found;
}

class GlibTest : public testing::TestWithParam<std::tuple<GlibCase, Accelerator>>
{
};

TEST_P(GlibTest, SameResultsAsNatively)
{
    const GlibCase &test_case = std::get<0>(GetParam());
    std::string program = std::string(GLIB_TESTS) + test_case.program;
    if (access(program.c_str(), X_OK) != 0)
        GTEST_SKIP() << program << " is not installed (scripts/install-deps installs it)";

    std::vector<std::string> command = {program};
    command.insert(command.end(), test_case.args.begin(), test_case.args.end());
    RunResult native = run_native(command);
    ASSERT_EQ(native.status, 0) << describe(native);
    ASSERT_FALSE(results(native.out).empty()) << describe(native);

    RunResult run = run_ovrin(command, std::get<1>(GetParam()).env, 120);
    EXPECT_EQ(run.status, native.status) << describe(run);
    EXPECT_EQ(results(run.out), results(native.out)) << describe(run);
    EXPECT_FALSE(has(run.err, "ovrin warning: ") || has(run.err, "ovrin error: ")) << describe(run);
    EXPECT_TRUE(run.left.empty()) << describe(run);
}

INSTANTIATE_TEST_SUITE_P(Installed, GlibTest,
                         testing::Combine(testing::ValuesIn(GLIB_CASES),
                                          testing::ValuesIn(ACCELERATORS)),
                         [](const testing::TestParamInfo<GlibTest::ParamType> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    std::get<1>(info.param).name;
                         });

} // namespace
