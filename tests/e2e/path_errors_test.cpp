// Errors as the kernel gives them: a guest program issues a wide table of path-bearing calls on
// awkward inputs in a fresh directory, natively and under ovrin in the same directory, and the
// two outputs must be the same; with the host's root as the guest's, and with a guest root that
// has the directory bound in at the same path.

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

struct Setting {
    std::string variant; // "" or "-static"
    bool accelerated;    // without OVRIN_NO_SECCOMP
    bool guest_root;     // the busybox root with the directory bound in, else -r /
};

void PrintTo(const Setting &setting, std::ostream *out)
{
    *out << (setting.guest_root ? "guest root" : "-r /") << ", " << variant_name(setting.variant)
         << (setting.accelerated ? "" : ", OVRIN_NO_SECCOMP");
}

std::string setting_name(const testing::TestParamInfo<Setting> &info)
{
    return std::string(info.param.guest_root ? "GuestRoot" : "HostRoot") +
           variant_name(info.param.variant) + (info.param.accelerated ? "" : "NoSeccomp");
}

class PathErrors : public GuestRootTest, public testing::WithParamInterface<Setting>
{
  protected:
    PathErrors() : GuestRootTest("errors") {}

    // A fresh, empty work directory at the same path for every run, with the program in it.
    void fresh_work()
    {
        remove_tree(work);
        fs::create_directories(work + "/bin");
        fs::copy_file(guest_program("path_errors" + GetParam().variant), program);
    }

    std::string work, program;
};

TEST_P(PathErrors, AsNatively)
{
    const Setting &setting = GetParam();
    work = top + "/work";
    program = work + "/bin/path_errors";
    std::vector<std::string> command = {program, program};
    if (!setting.guest_root)
        command.push_back("host");

    fresh_work();
    std::string native = run_natively(command, work);
    ASSERT_TRUE(has(native, "deep: ")) << native;

    fresh_work();
    std::vector<std::string> args = {"-w", work};
    if (setting.guest_root) {
        args.insert(args.end(), {"-r", root, "-b", "/proc", "-b", work + ":" + work});
    } else {
        args.insert(args.end(), {"-r", "/"});
    }
    args.insert(args.end(), command.begin(), command.end());
    std::vector<std::string> env = {"OVRIN_TMP_DIR=" + temp};
    if (!setting.accelerated)
        env.push_back("OVRIN_NO_SECCOMP=1");
    RunResult traced = run_ovrin(args, env, 120);
    EXPECT_EQ(traced.status, 0) << describe(traced);
    EXPECT_EQ(traced.err, "");
    EXPECT_EQ(traced.out, native);
}

const Setting SETTINGS[] = {
    {"", true, false},         {"-static", true, false}, {"", false, false},
    {"-static", false, false}, {"-static", true, true},  {"-static", false, true},
};

INSTANTIATE_TEST_SUITE_P(Calls, PathErrors, testing::ValuesIn(SETTINGS), setting_name);

} // namespace
