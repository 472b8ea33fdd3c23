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
    void fresh_work(const std::string &name)
    {
        remove_tree(work);
        fs::create_directories(work + "/bin");
        fs::copy_file(guest_program(name + std::get<0>(GetParam()).variant), program);
    }

    // Runs the guest program `name` natively, then under ovrin, in a fresh work directory, with
    // `args` after the program's path (SELF stands for that path in each run); both must print
    // the same, and the native output must have `marker`, a sign that the program got through.
    void expect_as_natively(const std::string &name, const std::vector<std::string> &args,
                            const std::string &marker)
    {
        const Setting &setting = std::get<0>(GetParam());
        const Accelerator &accelerator = std::get<1>(GetParam());
        // Inside the guest root, the guest names the directory /work.
        std::string guest_work = setting.inside_root ? "/work" : top + "/work";
        work = setting.inside_root ? root + guest_work : guest_work;
        program = work + "/bin/" + name;
        std::string guest_program_path = guest_work + "/bin/" + name;
        std::vector<std::string> command = {program};
        command.insert(command.end(), args.begin(), args.end());
        auto name_self = [&command](const std::string &path) {
            for (std::string &arg : command)
                if (arg == "SELF")
                    arg = path;
        };
        name_self(program);

        fresh_work(name);
        std::string native = run_natively(command, work);
        ASSERT_TRUE(has(native, marker)) << native;

        fresh_work(name);
        command = {guest_program_path};
        command.insert(command.end(), args.begin(), args.end());
        name_self(guest_program_path);
        std::vector<std::string> ovrin_args = {"-w", guest_work};
        if (setting.inside_root) {
            ovrin_args.insert(ovrin_args.end(), {"-r", root, "-b", "/proc"});
        } else if (setting.guest_root) {
            ovrin_args.insert(ovrin_args.end(),
                              {"-r", root, "-b", "/proc", "-b", work + ":" + work});
        } else {
            ovrin_args.insert(ovrin_args.end(), {"-r", "/"});
        }
        ovrin_args.insert(ovrin_args.end(), command.begin(), command.end());
        std::vector<std::string> env = accelerator.env;
        env.push_back("OVRIN_TMP_DIR=" + temp);
        RunResult traced = run_ovrin(ovrin_args, env, 120);
        EXPECT_EQ(traced.status, 0) << describe(traced);
        EXPECT_EQ(traced.err, "");
        EXPECT_EQ(traced.out, native);
    }

    std::string work, program;
};

TEST_P(PathErrors, AsNatively)
{
    // The program is its own interpreter of scripts.
    std::vector<std::string> args = {"SELF"};
    if (!std::get<0>(GetParam()).guest_root)
        args.push_back("host");
    expect_as_natively("path_errors", args, "deep: ");
}

// Whether each call follows a final link or acts on the link itself is the kernel's answer.
TEST_P(PathErrors, FinalLinksAsNatively)
{
    expect_as_natively("final_links", {}, "cwd: dir\n");
}

INSTANTIATE_TEST_SUITE_P(Calls, PathErrors,
                         testing::Combine(testing::ValuesIn(SETTINGS),
                                          testing::ValuesIn(ACCELERATORS)),
                         parameters_name);

} // namespace
