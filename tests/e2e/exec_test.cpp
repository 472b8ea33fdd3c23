// Programs are loaded by the system's own loader: the guest's interpreter is mapped from the
// guest root at fixed bases, files the loader could not handle are refused before the kernel
// is asked, a failing load ends the process with 182, a loader that can't be prepared is told
// about, and brk is emulated after the program. Every test works on a throwaway copy of the
// busybox guest root with the probes installed.

#include <gtest/gtest.h>

#include <set>

#include <cstddef>
#include <cstring>
#include <elf.h>
#include <filesystem>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arch/native.h"
#include "guest_root.h"
#include "harness.h"

namespace fs = std::filesystem;

namespace
{

#if defined(__x86_64__)
constexpr uint16_t MACHINE = EM_X86_64;
constexpr const char *TRIPLET = "x86_64-linux-gnu";
// exit(0)
const std::string EXIT_CODE("\xb8\x3c\x00\x00\x00\x31\xff\x0f\x05", 9);
// brk(0x10000000); write(1, &result, 8); exit(0)
const std::string FIRST_BRK_CODE("\xb8\x0c\x00\x00\x00\xbf\x00\x00\x00\x10\x0f\x05\x50"
                                 "\xb8\x01\x00\x00\x00\xbf\x01\x00\x00\x00\x48\x89\xe6"
                                 "\xba\x08\x00\x00\x00\x0f\x05"
                                 "\xb8\x3c\x00\x00\x00\x31\xff\x0f\x05",
                                 42);
#elif defined(__aarch64__)
constexpr uint16_t MACHINE = EM_AARCH64;
constexpr const char *TRIPLET = "aarch64-linux-gnu";
const std::string EXIT_CODE("\xa8\x0b\x80\xd2\x00\x00\x80\xd2\x01\x00\x00\xd4", 12);
const std::string FIRST_BRK_CODE("\xc8\x1a\x80\xd2\x00\x00\xa2\xd2\x01\x00\x00\xd4"
                                 "\xe0\x0f\x1f\xf8\x08\x08\x80\xd2\x20\x00\x80\xd2"
                                 "\xe1\x03\x00\x91\x02\x01\x80\xd2\x01\x00\x00\xd4"
                                 "\xa8\x0b\x80\xd2\x00\x00\x80\xd2\x01\x00\x00\xd4",
                                 48);
#endif

constexpr uint64_t REQUESTED_BREAK = 0x10000000;
constexpr uint64_t IMAGE_BASE = 0x400000;

// A hand-made static program of this processor: one PT_LOAD maps its first page at
// IMAGE_BASE, and the tail (code first) follows the program headers. A PT_INTERP's p_offset is
// given relative to the tail.
struct ElfFile {
    Elf64_Ehdr header{};
    std::vector<Elf64_Phdr> segments;
    std::string tail;

    explicit ElfFile(const std::string &code) : tail(code)
    {
        memcpy(header.e_ident, ELFMAG, SELFMAG);
        header.e_ident[EI_CLASS] = ELFCLASS64;
        header.e_ident[EI_DATA] = ELFDATA2LSB;
        header.e_ident[EI_VERSION] = EV_CURRENT;
        header.e_type = ET_EXEC;
        header.e_machine = MACHINE;
        header.e_version = EV_CURRENT;
        header.e_ehsize = sizeof(Elf64_Ehdr);
        header.e_phentsize = sizeof(Elf64_Phdr);
        segments.push_back({.p_type = PT_LOAD,
                            .p_flags = PF_R | PF_X,
                            .p_offset = 0,
                            .p_vaddr = IMAGE_BASE,
                            .p_paddr = IMAGE_BASE,
                            .p_filesz = 0x1000,
                            .p_memsz = 0x1000,
                            .p_align = 0x1000});
    }

    void add_interpreter(const std::string &text)
    {
        segments.push_back({.p_type = PT_INTERP,
                            .p_flags = PF_R,
                            .p_offset = tail.size(),
                            .p_filesz = text.size() + 1,
                            .p_memsz = text.size() + 1,
                            .p_align = 1});
        tail += text;
        tail += '\0';
    }

    std::string bytes() const
    {
        uint64_t tail_offset = sizeof(Elf64_Ehdr) + segments.size() * sizeof(Elf64_Phdr);
        Elf64_Ehdr final_header = header;
        final_header.e_phoff = sizeof(Elf64_Ehdr);
        final_header.e_phnum = static_cast<uint16_t>(segments.size());
        final_header.e_entry = IMAGE_BASE + tail_offset;
        std::string out(reinterpret_cast<const char *>(&final_header), sizeof(final_header));
        for (Elf64_Phdr segment : segments) {
            if (segment.p_type == PT_INTERP)
                segment.p_offset += tail_offset;
            out.append(reinterpret_cast<const char *>(&segment), sizeof(segment));
        }
        return out + tail;
    }
};

// The PT_INTERP text of a host ELF file, or "".
std::string read_interpreter(const std::string &path)
{
    std::string image = read_file(path);
    if (image.size() < sizeof(Elf64_Ehdr))
        return "";
    Elf64_Ehdr header;
    memcpy(&header, image.data(), sizeof(header));
    for (unsigned i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr segment;
        size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
        if (at + sizeof(segment) > image.size())
            return "";
        memcpy(&segment, image.data() + at, sizeof(segment));
        if (segment.p_type == PT_INTERP && segment.p_offset + segment.p_filesz <= image.size())
            return std::string(image.data() + segment.p_offset).substr(0, segment.p_filesz);
    }
    return "";
}

class Exec : public GuestRootTest
{
  protected:
    Exec() : GuestRootTest("exec") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("exec_probe-static", "/bin/exec_probe");
        install("show_exec-static", "/bin/show_exec");
    }

    // The host's C library and interpreter, where a dynamic program of the build looks for
    // them, and the interpreter once more at /guest-only/ld.so, a path the host lacks.
    void install_c_library()
    {
        ASSERT_FALSE(fs::exists("/guest-only")) << "the host must not have /guest-only";
        std::string interpreter = read_interpreter(guest_program("show_exec"));
        ASSERT_NE(interpreter, "");
        libc = "";
        for (std::string dir : {std::string("/lib/") + TRIPLET, std::string("/usr/lib/") + TRIPLET,
                                std::string("/lib64"), std::string("/lib")}) {
            if (fs::exists(dir + "/libc.so.6")) {
                libc = dir + "/libc.so.6";
                break;
            }
        }
        ASSERT_NE(libc, "") << "no libc.so.6 on this host";
        for (const std::string &path : {interpreter, libc, std::string("/guest-only/ld.so")}) {
            fs::create_directories(fs::path(root + path).parent_path());
            std::error_code error;
            fs::copy_file(path == "/guest-only/ld.so" ? interpreter : path, root + path, error);
            ASSERT_FALSE(error) << path << ": " << error.message();
        }
    }

    RunResult run(const std::vector<std::string> &command, std::vector<std::string> env = {},
                  const std::vector<std::string> &options = {})
    {
        std::vector<std::string> args = {"-r", root, "-b", "/proc", "-w", "/"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), command.begin(), command.end());
        bool own_temp = false;
        for (const std::string &entry : env)
            own_temp = own_temp || entry.rfind("OVRIN_TMP_DIR=", 0) == 0;
        if (!own_temp)
            env.push_back("OVRIN_TMP_DIR=" + temp);
        return run_ovrin(args, env);
    }

    std::string libc;
};

struct MapLine {
    uint64_t start;
    std::string path;
};

// What show_exec printed with SHOW_EXEC_MAPS set.
struct Shown {
    std::string start; // the lines before the auxiliary vector's
    uint64_t base = 0, entry = 0, phdr = 0;
    std::vector<MapLine> maps;

    std::string path_at(uint64_t address) const
    {
        for (const MapLine &line : maps)
            if (line.start == address)
                return line.path;
        return "(nothing)";
    }

    uint64_t first_mapping_of(const std::string &path) const
    {
        for (const MapLine &line : maps)
            if (line.path == path)
                return line.start;
        return 0;
    }
};

Shown parse_shown(const std::string &out)
{
    Shown shown;
    shown.start = out.substr(0, out.find("auxv: "));
    std::istringstream stream(out);
    std::string line;
    while (std::getline(stream, line)) {
        unsigned long base, entry, phdr;
        if (sscanf(line.c_str(), "auxv: base %lx entry %lx phdr %lx", &base, &entry, &phdr) == 3) {
            shown.base = base;
            shown.entry = entry;
            shown.phdr = phdr;
        }
        if (line.rfind("map: ", 0) != 0)
            continue;
        std::istringstream fields(line.substr(5));
        std::string range, perms, offset, device, inode, path;
        fields >> range >> perms >> offset >> device >> inode >> path;
        shown.maps.push_back({std::stoull(range.substr(0, range.find('-')), nullptr, 16), path});
    }
    return shown;
}

Elf64_Ehdr read_header(const std::string &path)
{
    Elf64_Ehdr header{};
    std::string image = read_file(path);
    if (image.size() >= sizeof(header))
        memcpy(&header, image.data(), sizeof(header));
    return header;
}

TEST_F(Exec, InterpreterThatOnlyTheGuestHasIsMappedFromTheGuest)
{
    install_c_library();
    install("show_exec-guestld", "/bin/ldprobe");
    ASSERT_EQ(read_interpreter(root + "/bin/ldprobe"), "/guest-only/ld.so");
    Elf64_Ehdr program = read_header(root + "/bin/ldprobe");
    ASSERT_EQ(program.e_type, ET_DYN);

    // Started by the tracer, and by a guest through execveat on a descriptor.
    struct Start {
        std::vector<std::string> command;
        const char *argv;
        const char *execfn;
    };
    const Start starts[] = {
        {{"/bin/ldprobe", "a"}, "argv: </bin/ldprobe> <a>\n", "/bin/ldprobe"},
        {{"/bin/exec_probe", "execveat", "path:/bin/ldprobe", "", "0x1000", "ldprobe", "a"},
         "argv: <ldprobe> <a>\n",
         "/dev/fd/3"},
    };
    for (const Start &start : starts) {
        SCOPED_TRACE(start.argv);
        RunResult result = run(start.command, {"SHOW_EXEC_MAPS=1"});
        ASSERT_EQ(result.status, 0) << describe(result);
        Shown shown = parse_shown(result.out);
        EXPECT_EQ(shown.start, start.argv + std::string("execfn: ") + start.execfn +
                                   "\nexe: /bin/ldprobe\ncomm: ldprobe\n");

        // The bases move from run to run, within their ranges.
        const word_t program_base = shown.first_mapping_of(root + "/bin/ldprobe");
        const word_t interpreter_base = shown.first_mapping_of(root + "/guest-only/ld.so");
        EXPECT_GE(program_base, native_arch.program_load_base);
        EXPECT_LT(program_base, native_arch.program_load_base +
                                    (LOAD_RANDOM_GRANULE << native_arch.program_load_random_bits));
        EXPECT_GE(interpreter_base, native_arch.interpreter_load_base);
        EXPECT_EQ(shown.base, interpreter_base);
        EXPECT_EQ(shown.entry, program_base + program.e_entry);
        EXPECT_EQ(shown.phdr, program_base + program.e_phoff);
        bool libc_mapped = false;
        for (const MapLine &line : shown.maps) {
            if (line.path == root + libc)
                libc_mapped = true;
            // Nothing from the host's library directories: the guest's copies, or the loader.
            if (line.path.rfind("/", 0) == 0) {
                EXPECT_TRUE(line.path.rfind(root + "/", 0) == 0 ||
                            line.path.rfind(temp + "/ovrined-", 0) == 0)
                    << line.path;
            }
        }
        EXPECT_TRUE(libc_mapped) << result.out;
    }
}

// A position-independent program and its interpreter move from run to run as the kernel moves
// them, unless the process asked for no randomization (setarch -R): then they stay at the fixed
// bases.
TEST_F(Exec, LoadBasesAreRandomizedUnlessTheProcessAsksNot)
{
    install_c_library();
    install("show_exec-guestld", "/bin/ldprobe");
    std::set<word_t> programs, interpreters;
    for (int i = 0; i < 20; i++) {
        RunResult result = run({"/bin/ldprobe"}, {"SHOW_EXEC_MAPS=1"});
        ASSERT_EQ(result.status, 0) << describe(result);
        Shown shown = parse_shown(result.out);
        programs.insert(shown.first_mapping_of(root + "/bin/ldprobe"));
        interpreters.insert(shown.base);
    }
    EXPECT_GE(programs.size(), 15u);
    EXPECT_GE(interpreters.size(), 15u);

    // personality(ADDR_NO_RANDOMIZE) then execve, as setarch -R does.
    RunResult fixed =
        run({"/bin/exec_probe", "no-randomize", "/bin/ldprobe"}, {"SHOW_EXEC_MAPS=1"});
    ASSERT_EQ(fixed.status, 0) << describe(fixed);
    Shown shown = parse_shown(fixed.out);
    EXPECT_EQ(shown.first_mapping_of(root + "/bin/ldprobe"), native_arch.program_load_base);
    EXPECT_EQ(shown.base, native_arch.interpreter_load_base);
}

TEST_F(Exec, StaticProgramKeepsItsAddressesAndItsName)
{
    fs::create_directories(root + "/usr/local/bin");
    install("show_exec-static", "/usr/local/bin/env");
    Elf64_Ehdr program = read_header(root + "/usr/local/bin/env");
    ASSERT_EQ(program.e_type, ET_EXEC);

    RunResult result = run({"/usr/local/bin/env", "x"}, {"SHOW_EXEC_MAPS=1"});
    ASSERT_EQ(result.status, 0) << describe(result);
    Shown shown = parse_shown(result.out);
    EXPECT_EQ(
        shown.start,
        "argv: </usr/local/bin/env> <x>\nexecfn: /usr/local/bin/env\nexe: /usr/local/bin/env\n"
        "comm: env\n");
    // Linked below the loader and the bases of position-independent programs; without an
    // interpreter there is no base, as from the kernel.
    uint64_t first = shown.first_mapping_of(root + "/usr/local/bin/env");
    EXPECT_NE(first, 0u) << result.out;
    EXPECT_LT(first, native_arch.loader_segment);
    EXPECT_LT(first, native_arch.program_load_base);
    EXPECT_EQ(shown.base, 0u);
    EXPECT_EQ(shown.entry, program.e_entry);
    EXPECT_EQ(shown.phdr, first + program.e_phoff);
}

// A file that execve refuses; `dir` holds what some name as interpreter: "text", a script, and
// "noload", an ELF without PT_LOAD.
struct BadFile {
    const char *name;
    std::string (*content)(const std::string &dir);
};

void PrintTo(const BadFile &test_case, std::ostream *out)
{
    *out << test_case.name;
}

std::string with_class(unsigned char elf_class)
{
    std::string image = ElfFile(EXIT_CODE).bytes();
    image[EI_CLASS] = static_cast<char>(elf_class);
    return image;
}

std::string with_interpreter(const std::string &text)
{
    ElfFile file(EXIT_CODE);
    file.add_interpreter(text);
    return file.bytes();
}

// `image` with `value` written at `offset`.
template <typename T>
std::string patched(std::string image, size_t offset, T value)
{
    image.replace(offset, sizeof(value), reinterpret_cast<const char *>(&value), sizeof(value));
    return image;
}

const BadFile BAD_FILES[] = {
    {"Text", [](const std::string &) { return std::string("hello\n"); }},
    {"Empty", [](const std::string &) { return std::string(); }},
    {"TruncatedHeader",
     [](const std::string &) { return ElfFile(EXIT_CODE).bytes().substr(0, 40); }},
    {"ClassZero", [](const std::string &) { return with_class(0); }},
    {"ClassThree", [](const std::string &) { return with_class(3); }},
    {"InterpreterWithoutLoadSegment",
     [](const std::string &dir) { return with_interpreter(dir + "/noload"); }},
    {"NoLoadSegment",
     [](const std::string &) {
         ElfFile file(EXIT_CODE);
         file.segments[0].p_type = PT_NOTE;
         return file.bytes();
     }},
    {"NoProgramHeaders",
     [](const std::string &) {
         ElfFile file(EXIT_CODE);
         file.segments.clear();
         return file.bytes();
     }},
    {"Relocatable",
     [](const std::string &) {
         ElfFile file(EXIT_CODE);
         file.header.e_type = ET_REL;
         return file.bytes();
     }},
    {"AnotherProcessor",
     [](const std::string &) {
         ElfFile file(EXIT_CODE);
         file.header.e_machine = file.header.e_machine == EM_X86_64 ? EM_AARCH64 : EM_X86_64;
         return file.bytes();
     }},
    {"ProgramHeaderOfAnotherSize",
     [](const std::string &) {
         ElfFile file(EXIT_CODE);
         file.header.e_phentsize = 64;
         return file.bytes();
     }},
    {"ExtendedHeaderCount",
     [](const std::string &) {
         Elf64_Half count = 0xffff;
         return patched(ElfFile(EXIT_CODE).bytes(), offsetof(Elf64_Ehdr, e_phnum), count);
     }},
    {"HeadersFarPastTheFile",
     [](const std::string &) {
         Elf64_Off offset = 0x10000000;
         return patched(ElfFile(EXIT_CODE).bytes(), offsetof(Elf64_Ehdr, e_phoff), offset);
     }},
    {"MissingInterpreter", [](const std::string &) { return with_interpreter("/lib/none.so"); }},
    {"InterpreterNotExecutable",
     [](const std::string &) { return with_interpreter("/etc/passwd"); }},
    {"InterpreterNotAnElf", [](const std::string &dir) { return with_interpreter(dir + "/text"); }},
    {"InterpreterIsADirectory", [](const std::string &dir) { return with_interpreter(dir); }},
    {"EmptyInterpreterPath", [](const std::string &) { return with_interpreter(""); }},
    {"InterpreterPathOfANul",
     [](const std::string &) { return with_interpreter(std::string(1, '\0')); }},
    {"InterpreterPathBeyondTheFile",
     [](const std::string &) {
         ElfFile file(EXIT_CODE);
         file.add_interpreter("/bin/show_exec");
         file.segments.back().p_offset = 0x100000;
         return file.bytes();
     }},
};

class RefusedFile : public Exec, public testing::WithParamInterface<BadFile>
{
};

// The guest's execve fails, or the new program dies, as natively; with the guest root as with
// the host's. A shell reports the probe's end, since a first process that dies by a signal ends
// ovrin with a status of its own.
TEST_P(RefusedFile, EndsAsNatively)
{
    std::string dir = root + "/tmp";
    write_file(dir + "/text", "#!/bin/sh\n", EXECUTABLE);
    ElfFile without_load(EXIT_CODE);
    without_load.segments[0].p_type = PT_NOTE;
    write_file(dir + "/noload", without_load.bytes(), EXECUTABLE);
    write_file(dir + "/bad", GetParam().content(dir), EXECUTABLE);
    const std::string script = "\"$0\" execve \"$1\" bad; echo status $?";
    std::string probe = guest_program("exec_probe-static");
    RunResult native = run_native({"/bin/sh", "-c", script, probe, dir + "/bad"});
    ASSERT_EQ(native.status, 0) << describe(native);

    RunResult host_root = run_ovrin({"-r", "/", "/bin/sh", "-c", script, probe, dir + "/bad"});
    EXPECT_EQ(host_root.status, 0) << describe(host_root);
    EXPECT_EQ(host_root.out, native.out) << describe(host_root);

    write_file(dir + "/bad", GetParam().content("/tmp"), EXECUTABLE);
    RunResult guest = run({"/bin/sh", "-c", script, "/bin/exec_probe", "/tmp/bad"});
    std::string expected = native.out;
    for (size_t at; (at = expected.find(probe)) != std::string::npos;)
        expected.replace(at, probe.size(), "/bin/exec_probe");
    EXPECT_EQ(guest.status, 0) << describe(guest);
    EXPECT_EQ(guest.out, expected) << describe(guest);
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFile, testing::ValuesIn(BAD_FILES), CaseName());

// A malformed program is the guest's business: the kernel says nothing of it either.
TEST_F(Exec, RefusedProgramHeaderSizeIsNoWarning)
{
    ElfFile file(EXIT_CODE);
    file.header.e_phentsize = 64;
    write_file(root + "/tmp/bad", file.bytes(), EXECUTABLE);
    RunResult result = run({"/bin/exec_probe", "execve", "/tmp/bad", "bad"});
    EXPECT_EQ(result.err, "") << describe(result);
}

// The kernel runs the loader, whose mapping of the program fails (the offset is beyond any
// file): past the kernel's point of no return, the process dies by SIGSEGV.
TEST_F(Exec, FailingLoadEndsTheProcessBySigsegv)
{
    ElfFile file(EXIT_CODE);
    file.segments[0].p_offset = 0xfffffffffffff000;
    write_file(root + "/bin/unmappable", file.bytes(), EXECUTABLE);
    write_file(root + "/bin/runnable", ElfFile(EXIT_CODE).bytes(), EXECUTABLE);

    RunResult result = run({"/bin/runnable"});
    EXPECT_EQ(result.status, 0) << describe(result);
    result = run({"/bin/unmappable"});
    EXPECT_EQ(result.status, 255) << describe(result);
    EXPECT_TRUE(has(result.err, "vpid 1: terminated with signal 11")) << describe(result);
    result = run({"/bin/exec_probe", "execve", "/bin/unmappable", "unmappable"});
    EXPECT_EQ(result.status, 255) << describe(result);
    EXPECT_EQ(result.out, "") << describe(result);
}

struct LoaderTrouble {
    const char *name;
    // Extra environment; "@" stands for the test's directory.
    std::vector<std::string> env;
    std::vector<std::string> messages;
};

void PrintTo(const LoaderTrouble &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const char *const TEMP_ADVICE = "ovrin info: Please set OVRIN_TMP_DIR env. variable to an "
                                "alternate location (with write permission).";
const char *const START_FAILED = "ovrin error: execve(\"/bin/true\"): No such file or directory";

const LoaderTrouble LOADER_TROUBLES[] = {
    {"ForcedLoaderThatIsMissing", {"OVRIN_LOADER=@/nonexistent"}, {START_FAILED}},
    {"MissingTemporaryDirectory",
     {"OVRIN_TMP_DIR=@/missing"},
     {"ovrin warning: can't canonicalize @/missing", "ovrin error: can't create temporary file",
      TEMP_ADVICE, START_FAILED}},
    {"ReadOnlyTemporaryDirectory",
     {"OVRIN_TMP_DIR=@/readonly"},
     {"ovrin error: can't create temporary file", TEMP_ADVICE, START_FAILED}},
    // The file-size limit cuts the loader's write short.
    {"LoaderCannotBeWritten", {"FSIZE"}, {"ovrin error: can't write the loader", START_FAILED}},
};

class UnavailableLoader : public Exec, public testing::WithParamInterface<LoaderTrouble>
{
};

// No program can start: the first execve already fails with ENOENT, with the reason told.
TEST_P(UnavailableLoader, IsReportedAndExecveFailsWithEnoent)
{
    fs::create_directory(top + "/readonly");
    fs::permissions(top + "/readonly", fs::perms::owner_read | fs::perms::owner_exec);
    std::vector<std::string> env;
    bool limit_size = false;
    for (std::string entry : GetParam().env) {
        if (entry == "FSIZE") {
            limit_size = true;
            continue;
        }
        size_t at = entry.find('@');
        env.push_back(entry.replace(at, 1, top));
    }

    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    if (limit_size) {
        struct rlimit small = {4096, saved.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    RunResult result = run({"/bin/true"}, env);
    setrlimit(RLIMIT_FSIZE, &saved);

    EXPECT_NE(result.status, 0) << describe(result);
    for (std::string message : GetParam().messages) {
        size_t at = message.find('@');
        if (at != std::string::npos)
            message.replace(at, 1, top);
        EXPECT_NE(result.err.find(message), std::string::npos) << "missing: " << message << "\n"
                                                               << describe(result);
    }
    // Nothing is left behind in the temporary directory.
    EXPECT_TRUE(fs::is_empty(temp));
}

INSTANTIATE_TEST_SUITE_P(Causes, UnavailableLoader, testing::ValuesIn(LOADER_TROUBLES), CaseName());

TEST_F(Exec, BreakIsEmulatedAfterTheProgram)
{
    install_c_library();
    install("brk_probe", "/bin/brk_probe");
    RunResult result = run({"/bin/brk_probe"});
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "first: program end + 1 page\n"
                          "heap: rw-p anonymous\n"
                          "grow: 10000\n"
                          "shrink: 100\n"
                          "below base: 100\n"
                          "query: 100\n"
                          "blocked: 100\n"
                          "within a page: 200\n"
                          "unblocked: 3 pages\n"
                          "regrown page: 0\n")
        << describe(result);

    // Past where the heap lies, every answer is the kernel's own.
    RunResult native = run_native({guest_program("brk_probe")});
    ASSERT_EQ(native.status, 0) << describe(native);
    auto after_layout = [](const std::string &out) {
        size_t at = out.find("grow: ");
        return at == std::string::npos ? out : out.substr(at);
    };
    EXPECT_EQ(after_layout(result.out), after_layout(native.out)) << describe(native);
}

// Without a first query there is no emulated heap: the kernel answers, and the tracer warns.
TEST_F(Exec, FirstBreakThatIsNoQueryGoesToTheKernel)
{
    write_file(root + "/bin/first_brk", ElfFile(FIRST_BRK_CODE).bytes(), EXECUTABLE);
    RunResult result = run({"/bin/first_brk"}, {}, {"-v", "1"});
    ASSERT_EQ(result.status, 0) << describe(result);
    ASSERT_EQ(result.out.size(), 8u) << describe(result);
    uint64_t answer;
    memcpy(&answer, result.out.data(), sizeof(answer));
    // The kernel's break follows the loader, which it executed.
    EXPECT_NE(answer, REQUESTED_BREAK);
    EXPECT_GT(answer, native_arch.loader_segment);
    EXPECT_NE(result.err.find("is doing suspicious brk()"), std::string::npos) << describe(result);
}

} // namespace
