// Foreign programs through QEMU (-q). A stand-in for QEMU, one of this build's own programs,
// shows the argument and environment arrays that QEMU receives; the real QEMU user-mode of
// Debian runs a guest root of the other processor, made from Debian's packages by
// tests/qemu/fetch-assets, and with it host programs reached through /host-rootfs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

#include "arch/native.h"
#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

std::string qemu_cache()
{
    const char *cache = getenv("OVRIN_QEMU_CACHE");
    return cache != nullptr ? cache : "/var/cache/ovrin/qemu";
}

std::string native_machine()
{
    struct utsname name;
    uname(&name);
    return name.machine;
}

// The processor whose programs QEMU runs here, its QEMU, and a guest root of its programs.
struct ForeignSide {
    std::string machine;
    std::string qemu;
    std::string root;
};

ForeignSide foreign_side()
{
    if (native_machine() == "x86_64")
        return {"aarch64", qemu_cache() + "/amd64/usr/bin/qemu-aarch64-static",
                qemu_cache() + "/arm64-root"};
    return {"x86_64", qemu_cache() + "/arm64/usr/bin/qemu-x86_64-static",
            qemu_cache() + "/amd64-root"};
}

// The ELF header of a 64-bit little-endian program of the processor `machine`.
std::string elf_header(uint8_t machine)
{
    std::string header(64, '\0');
    header.replace(0, 4,
                   "\x7f"
                   "ELF");
    header[4] = 2; // 64-bit
    header[5] = 1; // little-endian
    header[6] = 1;
    header[16] = 2; // ET_EXEC
    header[18] = static_cast<char>(machine);
    return header;
}

// An ELF header of a processor that is neither this one nor QEMU's target (RISC-V).
std::string third_processor_elf()
{
    return elf_header(243);
}

// The busybox root with a stand-in QEMU named after this processor, so that its programs
// count as QEMU's own target.
class QemuStandIn : public GuestRootTest
{
  protected:
    QemuStandIn() : GuestRootTest("qemu-stand-in") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("show_runner-static", "/bin/show_runner");
        install("exec_probe-static", "/bin/exec_probe");
        stand_in = top + "/qemu-" + native_machine();
        fs::copy_file(guest_program("show_runner-static"), stand_in);
        write_file(root + "/bin/riscv", third_processor_elf(), EXECUTABLE);
        write_file(root + "/bin/data", "no program\n", EXECUTABLE);
    }

    RunResult run(const std::string &qemu, const std::vector<std::string> &command,
                  std::vector<std::string> env = {})
    {
        std::vector<std::string> args = {"-q", qemu, "-r", root, "-b", "/proc", "-w", "/bin"};
        args.insert(args.end(), command.begin(), command.end());
        env.push_back("OVRIN_TMP_DIR=" + temp);
        return run_ovrin(args, env);
    }

    std::string stand_in;
};

const std::string NO_LDSO = " <-U> <LD_LIBRARY_PATH>";

TEST_F(QemuStandIn, CommandGoesInFrontOfTheArguments)
{
    // As a user types it: the program found through PATH keeps the name it was given.
    RunResult run =
        this->run(stand_in + "  -cpu max", {"show_runner", "-l"}, {"OVRIN_FORCE_FOREIGN_BINARY=1"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
              "argv: <" + stand_in + "> <-cpu> <max>" + NO_LDSO +
                  " <-0> <show_runner> </bin/show_runner> <-l>")
        << describe(run);
}

TEST_F(QemuStandIn, DynamicLinkerVariablesBecomeQemuOptions)
{
    RunResult run = this->run(stand_in, {"show_runner"},
                              {"OVRIN_FORCE_FOREIGN_BINARY=1", "LD_LIBRARY_PATH=/g",
                               "LD_PRELOAD=/x.so", "LD_FOO=1", "LD_BIND_NOW"});
    EXPECT_EQ(run.status, 0) << describe(run);
    std::string argv = run.out.substr(0, run.out.find('\n'));
    std::string env = run.out.substr(run.out.find('\n') + 1);
    EXPECT_TRUE(has(argv, "<-E> <LD_LIBRARY_PATH=/g>")) << argv;
    EXPECT_TRUE(has(argv, "<-E> <LD_PRELOAD=/x.so>")) << argv;
    EXPECT_FALSE(has(argv, "<-U>")) << argv;
    EXPECT_TRUE(argv.ends_with("> <-0> <show_runner> </bin/show_runner>")) << argv;
    // QEMU itself gets the host's library path; the variables moved leave empty entries.
    // The tracer's own list comes first in it.
    EXPECT_TRUE(has(env, "<LD_LIBRARY_PATH=/host-rootfs/g:/host-rootfs/")) << env;
    EXPECT_TRUE(has(env, "<LD_FOO=1>")) << env;
    EXPECT_TRUE(has(env, "<LD_BIND_NOW>")) << env;
    size_t emptied = 0;
    for (size_t at = env.find("<>"); at != std::string::npos; at = env.find("<>", at + 2))
        emptied++;
    EXPECT_EQ(emptied, 2u) << env;
    EXPECT_FALSE(has(env, "x.so")) << env;
}

TEST_F(QemuStandIn, EmptyArgumentArrayGivesAnEmptyName)
{
    // A name that tells no processor: QEMU is taken to run whatever ELF it is given.
    std::string runner = top + "/runner";
    fs::copy_file(stand_in, runner);
    // The kernel reads null arrays as empty ones.
    for (const char *call : {"execve", "null-arrays"}) {
        RunResult run = this->run(runner, {"exec_probe", call, "/bin/riscv"});
        EXPECT_EQ(run.status, 0) << call << describe(run);
        EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
                  "argv: <" + runner + ">" + NO_LDSO + " <-0> <> </bin/riscv>")
            << call << describe(run);
    }
}

TEST_F(QemuStandIn, NativeProgramsRunWithoutQemu)
{
    RunResult run =
        this->run(stand_in, {"exec_probe", "execve", "/bin/show_runner", "show_runner"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "argv: <show_runner>") << describe(run);
    EXPECT_TRUE(has(run.out, "<LD_LIBRARY_PATH=/host-rootfs/:")) << describe(run);

    // Without an environment it gets the library path alone.
    run = this->run(stand_in, {"exec_probe", "null-arrays", "/bin/show_runner"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(run.out.starts_with("argv: <>\nenv: <LD_LIBRARY_PATH=/host-rootfs/:"))
        << describe(run);
}

TEST_F(QemuStandIn, ProgramsQemuCannotRunFailWithEnoexec)
{
    for (const char *program : {"/bin/riscv", "/bin/data"}) {
        RunResult run = this->run(stand_in, {"exec_probe", "execve", program, program});
        EXPECT_EQ(run.status, 0) << describe(run);
        EXPECT_EQ(run.out, "execve: ENOEXEC\nstill: /bin/exec_probe\n") << describe(run);
    }
}

struct BadQemuCase {
    const char *name;
    std::string qemu;
    std::string message;
};

TEST_F(QemuStandIn, BadQemuProgramsStopTheStart)
{
    write_file(top + "/not-executable", "", fs::perms::owner_read);
    // Within a path's length on the host, past it once under /host-rootfs.
    std::string deep = top;
    while (deep.size() < 4000)
        deep += "/" + std::string(200, 'd');
    deep += "/" + std::string(4090 - deep.size(), 'q');
    fs::create_directories(fs::path(deep).parent_path());
    fs::copy_file(guest_program("exit_with-static"), deep);
    const BadQemuCase cases[] = {
        {"missing", "qemu-no-such-one", "ovrin error: 'qemu-no-such-one' not found"},
        {"not executable", top + "/not-executable",
         "ovrin error: '" + top + "/not-executable' is not executable"},
        {"too long", deep, "ovrin error: option '-q': the path of '" + deep + "' is too long."},
    };
    for (const BadQemuCase &c : cases) {
        RunResult run = this->run(c.qemu, {"show_runner"});
        EXPECT_EQ(run.status, 1) << c.name << describe(run);
        EXPECT_TRUE(has(run.err, c.message)) << c.name << describe(run);
        EXPECT_EQ(run.out, "") << c.name;
    }
}

TEST_F(QemuStandIn, QemuThatDiesAtStartEndsTheCommand)
{
    std::string dying = top + "/qemu-" + native_machine() + "-dying";
    fs::copy_file(guest_program("exit_with-static"), dying);
    // It kills itself as it starts, as the same program does without QEMU.
    RunResult alone = run_ovrin({dying, "7", "11"});
    RunResult run = this->run(dying + " 7 11", {"show_runner"}, {"OVRIN_FORCE_FOREIGN_BINARY=1"});
    EXPECT_NE(alone.status, 0) << describe(alone);
    EXPECT_EQ(run.status, alone.status) << describe(run);
    EXPECT_FALSE(has(run.out, "argv:")) << describe(run);

    // QEMU is loaded as a program of this processor: a script can't be one.
    write_file(dying, "#!/bin/sh\nexit 7\n", EXECUTABLE);
    run = this->run(dying, {"show_runner"}, {"OVRIN_FORCE_FOREIGN_BINARY=1"});
    EXPECT_EQ(run.status, 1) << describe(run);
    EXPECT_TRUE(has(run.err, "ovrin error: execve(\"/bin/show_runner\"): Exec format error\n"))
        << describe(run);
}

// A host program's library path: its own RPATH only without a RUNPATH, then the tracer's list
// ("/" without one), then its RUNPATH, then the host's default directories, every absolute
// entry under /host-rootfs.
struct LibraryPathCase {
    const char *name;
    const char *program;
    std::string paths;
};

std::string host_defaults()
{
    std::string result;
    std::string list = native_arch.default_library_path;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        result += ":/host-rootfs" + list.substr(start, end - start);
        start = end + 1;
    }
    return result;
}

TEST_F(QemuStandIn, HostProgramsGetTheHostsLibraryPath)
{
    const LibraryPathCase cases[] = {
        {"static", "show_runner-static", "/host-rootfs/" + host_defaults()},
        {"dynamic", "show_runner", "/host-rootfs/" + host_defaults()},
        {"rpath", "show_runner-rpath",
         "/host-rootfs/opt/r:rel/lib:/host-rootfs/" + host_defaults()},
        {"runpath", "show_runner-runpath",
         "/host-rootfs/:/host-rootfs/opt/n:rel/lib" + host_defaults()},
    };
    for (const LibraryPathCase &c : cases) {
        RunResult run = this->run(stand_in, {"/host-rootfs" + guest_program(c.program)});
        EXPECT_EQ(run.status, 0) << c.name << describe(run);
        EXPECT_EQ(run.out, "argv: </host-rootfs" + guest_program(c.program) +
                               ">\nenv: <LD_LIBRARY_PATH=" + c.paths + ">\n")
            << c.name << describe(run);
    }
}

// A foreign program gets the library path that the guest gave last, whichever host programs ran
// between with theirs.
TEST_F(QemuStandIn, ForeignProgramsGetTheGuestsLatestLibraryPath)
{
    bool on_x86_64 = native_machine() == "x86_64";
    std::string qemu = top + "/qemu-" + (on_x86_64 ? "aarch64" : "x86_64");
    fs::copy_file(stand_in, qemu);
    write_file(root + "/bin/foreign", elf_header(on_x86_64 ? 183 : 62), EXECUTABLE);
    std::string with_rpath = "/host-rootfs" + guest_program("exec_probe-rpath");
    const struct {
        const char *name;
        std::string script;
        std::string options;
    } cases[] = {
        {"changed", "export LD_LIBRARY_PATH=/b; exec /bin/sh -c 'exec /bin/foreign'",
         "<-E> <LD_LIBRARY_PATH=/b>"},
        {"unset", "unset LD_LIBRARY_PATH; exec /bin/sh -c 'exec /bin/foreign'",
         "<-U> <LD_LIBRARY_PATH>"},
        {"through another host program's list", "exec " + with_rpath + " execve /bin/foreign x",
         "<-E> <LD_LIBRARY_PATH=/g>"},
    };
    for (const auto &c : cases) {
        RunResult run = this->run(qemu, {"/bin/sh", "-c", c.script}, {"LD_LIBRARY_PATH=/g"});
        EXPECT_EQ(run.status, 0) << c.name << describe(run);
        EXPECT_TRUE(has(run.out, "argv: <" + qemu + "> " + c.options + " <-0>"))
            << c.name << describe(run);
    }
}

// The real QEMU on a root of the other processor's programs, from Debian's packages.
class QemuForeignRoot : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        side = foreign_side();
        if (access(side.qemu.c_str(), X_OK) != 0 || access(side.root.c_str(), R_OK) != 0)
            return;
        top = make_temp_dir("qemu-foreign");
        root = top + "/root";
        fs::copy(side.root, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::create_directories(top + "/temp");
    }

    static void TearDownTestSuite()
    {
        if (!top.empty())
            fs::remove_all(top);
        top.clear();
    }

    void SetUp() override
    {
        if (top.empty())
            FAIL() << "no " << side.qemu << " or " << side.root
                   << ": run tests/qemu/fetch-assets as root";
    }

    static RunResult run(const std::string &command, const std::vector<std::string> &options = {},
                         const std::vector<std::string> &env = {})
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"-q", side.qemu, "-r", root, "-w", "/", "/bin/sh", "-c", command});
        std::vector<std::string> all = env;
        all.push_back("OVRIN_TMP_DIR=" + top + "/temp");
        return run_ovrin(args, all);
    }

    static ForeignSide side;
    static std::string top, root;
};

ForeignSide QemuForeignRoot::side;
std::string QemuForeignRoot::top;
std::string QemuForeignRoot::root;

struct ForeignCase {
    const char *name;
    std::string command;
    std::string out;
};

TEST_F(QemuForeignRoot, GuestProgramsRunThroughQemu)
{
    const ForeignCase cases[] = {
        {"machine", "uname -m", side.machine + "\n"},
        {"pipeline",
         "echo c a b | /usr/bin/tr ' ' '\\n' | /usr/bin/sort | /usr/bin/head -n 2 | /usr/bin/wc -l",
         "2\n"},
        {"script",
         "printf '#!/bin/sh\\necho $0 $1 $(uname -m)\\n' >/tmp/s && chmod +x /tmp/s && /tmp/s x",
         "/tmp/s x " + side.machine + "\n"},
        {"host program", "/host-rootfs/bin/uname -m", native_machine() + "\n"},
        {"guest from host",
         "LD_LIBRARY_PATH=/guest/lib /host-rootfs/usr/bin/env sh -c "
         "'echo $LD_LIBRARY_PATH'",
         "/guest/lib\n"},
    };
    for (const ForeignCase &c : cases) {
        RunResult run = this->run(c.command);
        EXPECT_EQ(run.status, 0) << c.name << describe(run);
        EXPECT_EQ(run.out, c.out) << c.name << describe(run);
    }
}

TEST_F(QemuForeignRoot, DynamicProgramsFindTheGuestsLibraries)
{
    if (side.machine != "aarch64")
        GTEST_SKIP() << "the x86_64 root holds busybox only";
    // The guest's busybox shell would run its own ls.
    RunResult run = this->run("hello && /usr/bin/ls --version | head -n 1");
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "Hello, world!\nls (GNU coreutils) 9.1\n") << describe(run);
}

TEST_F(QemuForeignRoot, FakeRootWorksThroughQemu)
{
    RunResult run = this->run("id && touch /tmp/owned && chown 12:34 /tmp/owned && "
                              "stat -c '%u:%g' /tmp/owned",
                              {"-0"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_TRUE(run.out.starts_with("uid=0(root) gid=0(root)")) << describe(run);
    EXPECT_TRUE(run.out.ends_with("\n12:34\n")) << describe(run);
}

TEST_F(QemuForeignRoot, PackagesInstallAsAFakeRoot)
{
    if (side.machine != "aarch64")
        GTEST_SKIP() << "the x86_64 root has no dpkg";
    // A package of the guest's processor, made by the host's dpkg-deb.
    std::string package = top + "/probe";
    fs::create_directories(package + "/DEBIAN");
    fs::create_directories(package + "/usr/share/probe");
    const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read | fs::perms::others_read;
    write_file(package + "/DEBIAN/control",
               "Package: probe\nVersion: 1\nArchitecture: arm64\n"
               "Maintainer: ovrin tests <tests@localhost>\nDescription: probe\n",
               readable);
    write_file(package + "/usr/share/probe/f", "probe\n", readable);
    RunResult made = run_native(
        {"/usr/bin/dpkg-deb", "--root-owner-group", "-b", package, root + "/tmp/probe.deb"});
    ASSERT_EQ(made.status, 0) << describe(made);

    // The guest's busybox shell would run its own dpkg.
    RunResult run = this->run("/usr/bin/dpkg -i /tmp/probe.deb >/dev/null && "
                              "/usr/bin/dpkg -s probe | grep Status && "
                              "stat -c '%u:%g' /usr/share/probe/f && cat /usr/share/probe/f",
                              {"-0"});
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "Status: install ok installed\n0:0\nprobe\n") << describe(run);
}

} // namespace
