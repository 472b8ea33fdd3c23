// How a guest names the program it executes: scripts expanded as the kernel would (their
// first line, its blanks and its 127 bytes), nested scripts up to a limit, and execveat with
// its descriptor, its empty path and its flags. The probes run in a throwaway copy of the
// busybox guest root: exec_probe makes the call and prints its errno, show_exec prints how it
// was started.

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

class GuestExec : public GuestRootTest
{
  protected:
    GuestExec() : GuestRootTest("exec-scripts") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("exec_probe-static", "/bin/exec_probe");
        install("show_exec-static", "/bin/show_exec");
        fs::create_symlink("show_exec", root + "/bin/link");
    }

    void write_script(const std::string &guest_path, const std::string &content,
                      fs::perms mode = EXECUTABLE)
    {
        write_file(root + guest_path, content, mode);
    }

    RunResult run(const std::vector<std::string> &command, const std::string &cwd = "/tmp")
    {
        std::vector<std::string> args = {"-r", root, "-b", "/proc", "-w", cwd};
        args.insert(args.end(), command.begin(), command.end());
        return run_ovrin(args, {"OVRIN_TMP_DIR=" + temp});
    }
};

// What show_exec prints when started with `argv` from a script named `name`, given to the
// kernel as `execfn`.
std::string shown(const std::string &argv, const std::string &name = "s",
                  const std::string &execfn = "./s")
{
    return "argv: " + argv + "\nexecfn: " + execfn + "\nexe: /bin/show_exec\ncomm: " + name + "\n";
}

std::string failed(const std::string &error)
{
    return "execve: " + error + "\nstill: /bin/exec_probe\n";
}

struct ScriptCase {
    const char *name;
    std::string content; // of /tmp/s
    std::vector<std::string> call;
    std::string expected_out;
    fs::perms mode = EXECUTABLE;
};

void PrintTo(const ScriptCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const std::vector<std::string> CALL_S = {"execve", "./s", "./s", "a", "b"};

const ScriptCase SCRIPT_CASES[] = {
    {"InterpreterWithArgument", "#!/bin/show_exec -e\necho not run\n", CALL_S,
     shown("</bin/show_exec> <-e> <./s> <a> <b>")},
    {"InterpreterAlone", "#!/bin/show_exec\n", CALL_S, shown("</bin/show_exec> <./s> <a> <b>")},
    {"BlanksAroundAndInsideTheArgument", "#! \t /bin/show_exec \t python -u \t \n", CALL_S,
     shown("</bin/show_exec> <python -u> <./s> <a> <b>")},
    {"NoNewline", "#!/bin/show_exec", CALL_S, shown("</bin/show_exec> <./s> <a> <b>")},
    {"NoNewlineKeepsTheArgument", "#!/bin/show_exec -x", CALL_S,
     shown("</bin/show_exec> <-x> <./s> <a> <b>")},
    {"CarriageReturnBelongsToTheLine", "#!/bin/show_exec -x\r\n", CALL_S,
     shown("</bin/show_exec> <-x\r> <./s> <a> <b>")},
    // Bytes 256 and later of the line are never read, and the 256th is cut.
    {"ArgumentCutAtByte255", "#!/bin/show_exec " + std::string(300, 'y') + "\n", CALL_S,
     shown("</bin/show_exec> <" + std::string(255 - 17, 'y') + "> <./s> <a> <b>")},
    {"InterpreterBeyondByte255", "#!" + std::string(260, ' ') + "/bin/show_exec\n", CALL_S,
     failed("ENOEXEC")},
    {"InterpreterCutAtByte255", "#!/bin/show_exec" + std::string(250, 'x') + "\n", CALL_S,
     failed("ENOEXEC")},
    // The end of the file reads as NULs: the empty name, which the kernel opens as the working
    // directory.
    {"OnlyBlanks", "#!  \t  ", CALL_S, failed("EACCES")},
    {"OnlyBlanksThenNewline", "#!  \t  \n", CALL_S, failed("ENOEXEC")},
    {"EmptyLine", "#!\n/bin/show_exec\n", CALL_S, failed("ENOEXEC")},
    {"MissingInterpreter", "#!/bin/none\n", CALL_S, failed("ENOENT")},
    {"InterpreterNotExecutable", "#!/etc/passwd\n", CALL_S, failed("EACCES")},
    {"InterpreterIsADirectory", "#!/tmp\n", CALL_S, failed("EACCES")},
    {"ScriptNotExecutable", "#!/bin/show_exec\n", CALL_S, failed("EACCES"),
     fs::perms::owner_read | fs::perms::owner_write},
    {"DirectoryIsNoProgram", "#!/bin/show_exec\n", {"execve", "/tmp", "tmp"}, failed("EACCES")},
    {"EmptyArgumentArray",
     "#!/bin/show_exec -e\n",
     {"execve", "./s"},
     shown("</bin/show_exec> <-e> <./s>")},
    {"EmptyArgumentArrayWithoutArgument",
     "#!/bin/show_exec\n",
     {"execve", "./s"},
     shown("</bin/show_exec> <./s>")},
    // Null arrays are empty ones.
    {"NullArrays", "#!/bin/show_exec\n", {"null-arrays", "./s"}, shown("</bin/show_exec> <./s>")},
    // Named by its directory's descriptor, as the kernel names it; the interpreter could not
    // open that name once a close-on-exec descriptor is gone.
    {"ThroughExecveat",
     "#!/bin/show_exec -e\n",
     {"execveat", "/tmp", "s", "0", "s", "a"},
     shown("</bin/show_exec> <-e> </dev/fd/3/s> <a>", "s", "/dev/fd/3/s")},
    {"ThroughADescriptorClosingOnExec",
     "#!/bin/show_exec -e\n",
     {"execveat", "cloexec:/tmp", "s", "0", "s", "a"},
     "execveat: ENOENT\nstill: /bin/exec_probe\n"},
    // The kernel gives the loader an empty argv[0], which the program gets.
    {"ProgramWithEmptyArgumentArray",
     "",
     {"execve", "/bin/show_exec"},
     "argv: <>\nexecfn: /bin/show_exec\nexe: /bin/show_exec\ncomm: show_exec\n"},
};

class Script : public GuestExec, public testing::WithParamInterface<ScriptCase>
{
};

TEST_P(Script, RunsItsInterpreterAsTheKernelWould)
{
    write_script("/tmp/s", GetParam().content, GetParam().mode);
    std::vector<std::string> command = {"/bin/exec_probe"};
    command.insert(command.end(), GetParam().call.begin(), GetParam().call.end());
    RunResult result = run(command);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, GetParam().expected_out) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Lines, Script, testing::ValuesIn(SCRIPT_CASES), CaseName());

// A 199-byte interpreter path and a 290-byte argument: the line is read to its 255th byte.
TEST_F(GuestExec, LongInterpreterPathRuns)
{
    std::string directory = "/tmp/" + std::string(179, 'd');
    fs::create_directories(root + directory);
    std::string interpreter = directory + "/show_exec_2345";
    ASSERT_EQ(interpreter.size(), 199u);
    install("show_exec-static", interpreter);
    write_script("/tmp/s", "#!" + interpreter + " " + std::string(290, 'z') + "\n");
    RunResult result = run({"/bin/exec_probe", "execve", "/tmp/s", "s"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_TRUE(has(result.out, "argv: <" + interpreter + "> <" +
                                    std::string(255 - 2 - 199 - 1, 'z') + "> </tmp/s>\n"))
        << describe(result);
}

TEST_F(GuestExec, FiveNestedScriptsRunAndASixthFails)
{
    write_script("/tmp/s1", "#!/bin/show_exec\n");
    for (int i = 2; i <= 6; i++)
        write_script("/tmp/s" + std::to_string(i), "#!/tmp/s" + std::to_string(i - 1) + "\n");

    RunResult result = run({"/bin/exec_probe", "execve", "/tmp/s5", "s5", "x"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out,
              shown("</bin/show_exec> </tmp/s1> </tmp/s2> </tmp/s3> </tmp/s4> </tmp/s5> <x>", "s5",
                    "/tmp/s5"))
        << describe(result);

    result = run({"/bin/exec_probe", "execve", "/tmp/s6", "s6", "x"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, failed("ELOOP")) << describe(result);
}

struct ExecveatCase {
    const char *name;
    std::vector<std::string> call; // exec_probe execveat DIR PATH FLAGS ARG...
    std::string expected_out;
};

void PrintTo(const ExecveatCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

// The kernel names a program found through a descriptor by that descriptor.
std::string started(const std::string &argv, const std::string &execfn,
                    const std::string &name = "show_exec")
{
    return shown(argv, name, execfn);
}

std::string refused(const std::string &error)
{
    return "execveat: " + error + "\nstill: /bin/exec_probe\n";
}

const char *const AT_EMPTY_PATH_TEXT = "0x1000";
const char *const AT_SYMLINK_NOFOLLOW_TEXT = "0x100";

const ExecveatCase EXECVEAT_CASES[] = {
    {"RelativeToADirectory",
     {"/bin", "show_exec", "0", "p", "a"},
     started("<p> <a>", "/dev/fd/3/show_exec")},
    {"RelativeToTheWorkingDirectory",
     {"cwd", "../bin/show_exec", "0", "p"},
     started("<p>", "../bin/show_exec")},
    {"AbsolutePathIgnoresTheDescriptor",
     {"bad", "/bin/show_exec", "0", "p"},
     started("<p>", "/bin/show_exec")},
    {"TheDescriptorItself",
     {"/bin/show_exec", "", AT_EMPTY_PATH_TEXT, "p"},
     started("<p>", "/dev/fd/3")},
    {"AnOPathDescriptor",
     {"path:/bin/show_exec", "", AT_EMPTY_PATH_TEXT, "p"},
     started("<p>", "/dev/fd/3")},
    {"ADescriptorClosingOnExec",
     {"cloexec:/bin/show_exec", "", AT_EMPTY_PATH_TEXT, "p"},
     started("<p>", "/dev/fd/3")},
    {"LinkFollowed", {"/bin", "link", "0", "p"}, started("<p>", "/dev/fd/3/link", "link")},
    {"LinkRefusedWithNoFollow", {"/bin", "link", AT_SYMLINK_NOFOLLOW_TEXT, "p"}, refused("ELOOP")},
    {"NoFollowOnAPlainFile",
     {"/bin", "show_exec", AT_SYMLINK_NOFOLLOW_TEXT, "p"},
     started("<p>", "/dev/fd/3/show_exec")},
    {"EmptyPathWithoutTheFlag", {"/bin/show_exec", "", "0", "p"}, refused("ENOENT")},
    {"NullPath", {"/bin/show_exec", "NULL", AT_EMPTY_PATH_TEXT, "p"}, refused("EFAULT")},
    {"UnknownFlag", {"/bin", "show_exec", "4", "p"}, refused("EINVAL")},
    {"ClosedDescriptor", {"bad", "show_exec", "0", "p"}, refused("EBADF")},
    {"DescriptorOfAFile", {"/bin/show_exec", "x", "0", "p"}, refused("ENOTDIR")},
    {"DirectoryItself", {"/bin", "", AT_EMPTY_PATH_TEXT, "p"}, refused("EACCES")},
    {"PipeItself", {"pipe", "", AT_EMPTY_PATH_TEXT, "p"}, refused("EACCES")},
    {"Missing", {"/bin", "none", "0", "p"}, refused("ENOENT")},
};

class Execveat : public GuestExec, public testing::WithParamInterface<ExecveatCase>
{
};

TEST_P(Execveat, LoadsTheNamedProgramThroughTheLoader)
{
    std::vector<std::string> command = {"/bin/exec_probe", "execveat"};
    command.insert(command.end(), GetParam().call.begin(), GetParam().call.end());
    RunResult result = run(command);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, GetParam().expected_out) << describe(result);
}

INSTANTIATE_TEST_SUITE_P(Calls, Execveat, testing::ValuesIn(EXECVEAT_CASES), CaseName());

} // namespace
