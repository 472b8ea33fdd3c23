// Errors as the kernel gives them: a guest program issues a wide table of path-bearing calls on
// awkward inputs in a fresh directory, natively and under ovrin in the same directory, and the
// two outputs must be the same; with the host's root as the guest's, with a guest root that
// has the directory bound in at the same path, and with the directory inside a guest root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

// Runs `argv` natively in `directory` and returns its standard output, or a line that says
// how it ended when it did not exit with 0.
std::string run_natively(const std::vector<std::string> &argv, const std::string &directory)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        if (chdir(directory.c_str()) < 0)
            _exit(126);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "ended with status " + std::to_string(status) + "\n";
    return output;
}

// Where the guest runs: the host's root with either build, or the busybox root with the
// directory bound in or inside it as /work (static: the dynamic build needs the host's C
// library).
struct Setting {
    const char *name;
    std::string variant; // "" or "-static"
    bool guest_root;
    bool inside_root = false;
};

void PrintTo(const Setting &setting, std::ostream *out)
{
    *out << setting.name;
}

const Setting SETTINGS[] = {
    {"HostRootDynamic", "", false},
    {"HostRootStatic", "-static", false},
    {"GuestRootStatic", "-static", true},
    {"InsideGuestRootStatic", "-static", true, true},
};

using Parameters = std::tuple<Setting, Accelerator>;

std::string parameters_name(const testing::TestParamInfo<Parameters> &info)
{
    return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
}

class PathErrors : public GuestRootTest, public testing::WithParamInterface<Parameters>
{
  protected:
    PathErrors() : GuestRootTest("errors") {}

    // A fresh, empty work directory at the same path for every run, with the program in it.
    void fresh_work()
    {
        remove_tree(work);
        fs::create_directories(work + "/bin");
        fs::copy_file(guest_program("path_errors" + std::get<0>(GetParam()).variant), program);
    }

    std::string work, program;
};

TEST_P(PathErrors, AsNatively)
{
    const Setting &setting = std::get<0>(GetParam());
    const Accelerator &accelerator = std::get<1>(GetParam());
    // Inside the guest root, the guest names the directory /work.
    std::string guest_work = setting.inside_root ? "/work" : top + "/work";
    work = setting.inside_root ? root + guest_work : guest_work;
    program = work + "/bin/path_errors";
    std::vector<std::string> command = {program, program};
    if (!setting.guest_root)
        command.push_back("host");

    fresh_work();
    std::string native = run_natively(command, work);
    ASSERT_TRUE(has(native, "deep: ")) << native;

    fresh_work();
    std::vector<std::string> args = {"-w", guest_work};
    if (setting.inside_root) {
        args.insert(args.end(), {"-r", root, "-b", "/proc"});
        command = {guest_work + "/bin/path_errors", guest_work + "/bin/path_errors"};
    } else if (setting.guest_root) {
        args.insert(args.end(), {"-r", root, "-b", "/proc", "-b", work + ":" + work});
    } else {
        args.insert(args.end(), {"-r", "/"});
    }
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> env = accelerator.env;
    env.push_back("OVRIN_TMP_DIR=" + temp);
    RunResult traced = run_ovrin(args, env, 120);
    EXPECT_EQ(traced.status, 0) << describe(traced);
    EXPECT_EQ(traced.err, "");
    EXPECT_EQ(traced.out, native);
}

INSTANTIATE_TEST_SUITE_P(Calls, PathErrors,
                         testing::Combine(testing::ValuesIn(SETTINGS),
                                          testing::ValuesIn(ACCELERATORS)),
                         parameters_name);

} // namespace
