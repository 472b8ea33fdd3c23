// The loader: its image as the tracer carries it, and runs of it under a small ptrace harness
// that plays the tracer's part at the exit of the execve (script below the stack, registers).

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <libgen.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "common/talloc.h"
#include "execve/exit.h"
#include "execve/load_info.h"
#include "execve/loader_image.h"
#include "fixture.h"
#include "loader/script.h"
#include "path/binding.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

struct ImageHeaders {
    Elf64_Ehdr header;
    std::vector<Elf64_Phdr> segments;
};

ImageHeaders read_image_headers()
{
    size_t size;
    const unsigned char *image = get_loader_image(&size);
    ImageHeaders headers;
    EXPECT_GE(size, sizeof(Elf64_Ehdr));
    memcpy(&headers.header, image, sizeof(Elf64_Ehdr));
    for (unsigned i = 0; i < headers.header.e_phnum; i++) {
        Elf64_Phdr segment;
        size_t offset = headers.header.e_phoff + i * sizeof(Elf64_Phdr);
        EXPECT_LE(offset + sizeof(segment), size);
        memcpy(&segment, image + offset, sizeof(segment));
        headers.segments.push_back(segment);
    }
    return headers;
}

TEST(LoaderImage, IsAStaticExecutableWithOneReadExecuteSegmentAtItsFixedAddress)
{
    ImageHeaders headers = read_image_headers();
    const Elf64_Ehdr &header = headers.header;
    EXPECT_EQ(memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(header.e_type, ET_EXEC);
    EXPECT_EQ(header.e_machine, native_arch.elf_machine);
    EXPECT_EQ(header.e_entry, native_arch.loader_segment + 0x10000);
    EXPECT_EQ(header.e_phentsize, sizeof(Elf64_Phdr));

    int nb_load = 0, nb_stack = 0;
    for (const Elf64_Phdr &segment : headers.segments) {
        EXPECT_NE(segment.p_type, PT_INTERP);
        EXPECT_NE(segment.p_type, PT_DYNAMIC);
        if (segment.p_type == PT_LOAD) {
            nb_load++;
            EXPECT_EQ(segment.p_offset, 0u);
            EXPECT_EQ(segment.p_vaddr, native_arch.loader_segment);
            EXPECT_EQ(segment.p_align, 0x10000u);
            // Readable and executable, and above all not writable.
            EXPECT_EQ(segment.p_flags, word_t{PF_R | PF_X});
            EXPECT_EQ(segment.p_filesz, segment.p_memsz);
            EXPECT_GT(segment.p_vaddr + segment.p_filesz, header.e_entry);
        }
        if (segment.p_type == PT_GNU_STACK) {
            nb_stack++;
            EXPECT_EQ(segment.p_flags & PF_X, 0u);
        }
    }
    EXPECT_EQ(nb_load, 1);
    EXPECT_EQ(nb_stack, 1);
}

TEST(LoaderImage, EndsItsCodeWithTheStoreStubFoundInItsSymbols)
{
    ImageHeaders headers = read_image_headers();
    word_t offset = get_loader_stub_offset();
    EXPECT_EQ(static_cast<long>(offset), find_loader_symbol_offset("pokedata_workaround"));
    EXPECT_EQ(find_loader_symbol_offset("_start"), 0);
    EXPECT_EQ(find_loader_symbol_offset("no_such_symbol"), -ENOENT);

    const Elf64_Phdr *load = nullptr;
    for (const Elf64_Phdr &segment : headers.segments)
        if (segment.p_type == PT_LOAD)
            load = &segment;
    ASSERT_NE(load, nullptr);

    size_t size;
    const unsigned char *image = get_loader_image(&size);
    word_t file_offset = headers.header.e_entry + offset - load->p_vaddr + load->p_offset;
    unsigned length = native_arch.store_stub_length;
    ASSERT_LE(file_offset + length, size);
    EXPECT_EQ(memcmp(image + file_offset, native_arch.store_stub, length), 0);
    // Nothing of the loader's own flow can run into it from behind.
    EXPECT_EQ(file_offset + length, load->p_offset + load->p_filesz);
}

TEST(LoaderImage, IsWrittenOutWholeAsAnExecutable)
{
    TempDir directory("loader");
    ASSERT_FALSE(directory.path.empty());
    std::string path = directory.path + "/loader";

    // An existing file is replaced, not appended to.
    write_file(path, std::string(100000, 'x'));
    ASSERT_EQ(write_loader_image(path.c_str()), 0);
    size_t size;
    const unsigned char *image = get_loader_image(&size);
    EXPECT_EQ(read_file(path), std::string(reinterpret_cast<const char *>(image), size));
    EXPECT_EQ(access(path.c_str(), X_OK), 0);

    EXPECT_EQ(write_loader_image((directory.path + "/missing/loader").c_str()), -ENOENT);
}

// Where the test build keeps a program, next to this test program; empty when it is missing.
std::string find_test_program(const std::vector<std::string> &candidates)
{
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
        return "";
    self[length] = '\0';
    std::string here = dirname(self);
    for (const std::string &candidate : candidates) {
        std::string path = candidate[0] == '/' ? candidate : here + "/" + candidate;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

bool in_loader(word_t address)
{
    return address >= native_arch.loader_segment && address < native_arch.loader_segment + 0x20000;
}

struct Call {
    word_t nr;
    word_t args[6];
};

// What a loader run did, as the kernel reports it.
struct LoaderTrace {
    std::vector<Call> calls;
    bool left_loader = false; // the loader jumped to code outside itself
    word_t start_ip = 0, start_sp = 0, start_fini = 0;
    std::vector<word_t> start_stack; // argc, argv, envp and auxv words at the start
    std::string start_name;          // the process name at the start
    int status = -1;                 // the wait status of its end
};

// Forks the loader under ptrace and stops it at its first instruction, as the kernel leaves it
// at the exit of the execve, with a tracee record for the register and memory layers.
class LoaderRun : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(directory.path.empty());
        loader = directory.path + "/ovrin-loader";
        ASSERT_EQ(write_loader_image(loader.c_str()), 0);
    }

    void TearDown() override { forget_child(); }

    void forget_child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, __WALL);
            pid = -1;
        }
        if (output_fd >= 0)
            close(output_fd);
        output_fd = -1;
        talloc_free(tracee);
        tracee = nullptr;
    }

    // The loader is run by a path padded with slashes, as long as the tracer makes it for any
    // name of a test, unless `padded` is false.
    void launch(const std::vector<std::string> &arguments, bool padded = true)
    {
        std::string path = (padded ? std::string(200, '/') : "") + loader;
        forget_child();
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        std::vector<char *> argv;
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        char *envp[] = {const_cast<char *>("OVRIN_LOADER_TEST=1"), nullptr};

        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
            close(pipe_fds[0]);
            close(pipe_fds[1]);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
                _exit(126);
            execve(path.c_str(), argv.data(), envp);
            _exit(127);
        }
        close(pipe_fds[1]);
        output_fd = pipe_fds[0];

        int status;
        ASSERT_EQ(waitpid(pid, &status, __WALL), pid);
        ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) << std::hex << status;
        ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD), 0);

        tracee = new_dummy_tracee(nullptr);
        ASSERT_NE(tracee, nullptr);
        tracee->pid = pid;
        ASSERT_EQ(fetch_regs(tracee), 0);
        ASSERT_EQ(peek_reg(tracee, CURRENT, INSTR_POINTER), native_arch.loader_segment + 0x10000);
        stack_pointer = peek_reg(tracee, CURRENT, STACK_POINTER);
    }

    // The guest root "/" for the interpreter's path.
    void bind_host_root()
    {
        tracee->fs->cwd = dup_string(tracee->fs, "/", "$cwd");
        ASSERT_NE(new_binding(tracee, "/", "/", true), nullptr);
        ASSERT_EQ(initialize_bindings(tracee), 0);
    }

    LoadInfo *load_program(const std::string &path, const char *raw_path = nullptr)
    {
        auto *info = new_zeroed<LoadInfo>(tracee, "LoadInfo");
        info->host_path = dup_string(info, path.c_str(), "$host_path");
        info->user_path = info->host_path;
        info->raw_path =
            raw_path != nullptr ? dup_string(info, raw_path, "$raw_path") : info->user_path;
        EXPECT_EQ(build_load_info(tracee, info), 0) << path;
        tracee->load_info = info;
        return info;
    }

    // Writes the tracee's script the way the execve exit does.
    void transfer_script()
    {
        ASSERT_EQ(transfer_load_script(tracee), 0);
        ASSERT_EQ(push_regs(tracee), 0);
    }

    // A hand-made script right below the stack; the word STRING in it becomes the address of
    // `string`, stored after the statements.
    static constexpr word_t STRING = 0x5757575757575757;
    void place_script(std::vector<word_t> words, const std::string &string = "")
    {
        word_t strings_size = (string.size() + 1 + 7) & ~word_t{7};
        word_t address = stack_pointer - words.size() * 8 - strings_size;
        for (word_t &word : words)
            if (word == STRING)
                word = address + words.size() * 8;
        std::vector<unsigned char> buffer(words.size() * 8 + strings_size);
        memcpy(buffer.data(), words.data(), words.size() * 8);
        memcpy(buffer.data() + words.size() * 8, string.c_str(), string.size() + 1);
        ASSERT_EQ(write_data(tracee, address, buffer.data(), buffer.size()), 0);
        poke_reg(tracee, STACK_POINTER, address);
        // As AArch64's x0 after an execve: the loader reads nothing else than its stack pointer.
        poke_reg(tracee, USERARG_1, 0);
        ASSERT_EQ(push_regs(tracee), 0);
    }

    // Runs the loader call by call until it ends or, once it has named the process (its last
    // call before the jump), single-steps it until it leaves its own code.
    LoaderTrace run_loader(bool step_to_program = true)
    {
        LoaderTrace run;
        bool stepping = false;
        long signal = 0;
        for (int i = 0; i < 10000; i++) {
            int status;
            if (ptrace(stepping ? PTRACE_SINGLESTEP : PTRACE_SYSCALL, pid, nullptr, signal) < 0 ||
                waitpid(pid, &status, __WALL) != pid) {
                ADD_FAILURE() << "restart or wait failed: " << strerror(errno);
                return run;
            }
            if (WIFEXITED(status) || WIFSIGNALED(status)) {
                run.status = status;
                pid = -1;
                return run;
            }
            if (stepping) {
                EXPECT_EQ(fetch_regs(tracee), 0);
                word_t ip = peek_reg(tracee, CURRENT, INSTR_POINTER);
                if (!in_loader(ip)) {
                    record_start(run, ip);
                    return run;
                }
                continue;
            }
            signal = 0;
            // The loader's own end after a failure past the point of no return.
            if (WSTOPSIG(status) == SIGSEGV) {
                signal = SIGSEGV;
                continue;
            }
            if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
                ADD_FAILURE() << "unexpected stop " << std::hex << status;
                return run;
            }
            struct __ptrace_syscall_info info;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) < 0) {
                ADD_FAILURE() << "PTRACE_GET_SYSCALL_INFO: " << strerror(errno);
                return run;
            }
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                EXPECT_TRUE(in_loader(info.instruction_pointer))
                    << std::hex << info.instruction_pointer;
                Call call{info.entry.nr, {}};
                memcpy(call.args, info.entry.args, sizeof(call.args));
                run.calls.push_back(call);
            } else if (step_to_program && !run.calls.empty() && is(run.calls.back(), PR_prctl)) {
                stepping = true;
            }
        }
        ADD_FAILURE() << "the loader runs forever";
        return run;
    }

    void record_start(LoaderTrace &run, word_t ip)
    {
        run.left_loader = true;
        run.start_ip = ip;
        run.start_sp = peek_reg(tracee, CURRENT, STACK_POINTER);
        run.start_fini = peek_reg(tracee, CURRENT, RTLD_FINI);
        run.start_name = read_file("/proc/" + std::to_string(pid) + "/comm");
        if (!run.start_name.empty() && run.start_name.back() == '\n')
            run.start_name.pop_back();

        // argc, the arguments and their null, the environment and its null, the vector.
        word_t address = run.start_sp;
        auto next = [&]() {
            word_t word = peek_word(tracee, address);
            EXPECT_EQ(errno, 0);
            address += sizeof(word_t);
            run.start_stack.push_back(word);
            return word;
        };
        word_t argc = next();
        for (word_t i = 0; i <= argc; i++)
            next();
        while (next() != 0)
            continue;
        for (int i = 0; i < 100 && next() != AT_NULL; i++)
            next();
    }

    // Lets the program run to its end: its wait status.
    int finish()
    {
        int status = -1;
        while (pid > 0) {
            if (ptrace(PTRACE_CONT, pid, nullptr, 0) < 0 || waitpid(pid, &status, __WALL) != pid)
                return -1;
            if (WIFEXITED(status) || WIFSIGNALED(status))
                pid = -1;
        }
        return status;
    }

    std::string output()
    {
        std::string text;
        char buffer[256];
        ssize_t size;
        while ((size = read(output_fd, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(size));
        return text;
    }

    static bool is(const Call &call, Sysnum sysnum)
    {
        return call.nr == detranslate_sysnum(ABI_NATIVE, sysnum);
    }

    static std::vector<Sysnum> names(const LoaderTrace &run)
    {
        Sysnums sysnums;
        get_sysnums(ABI_NATIVE, &sysnums);
        std::vector<Sysnum> result;
        for (const Call &call : run.calls)
            result.push_back(sysnum_from_native(sysnums, call.nr));
        return result;
    }

    // The auxiliary vector in a start stack: type -> value.
    static word_t auxv_value(const LoaderTrace &run, word_t type)
    {
        const std::vector<word_t> &stack = run.start_stack;
        size_t at = 1 + stack[0] + 1;
        while (at < stack.size() && stack[at] != 0)
            at++;
        for (at++; at + 1 < stack.size() && stack[at] != AT_NULL; at += 2)
            if (stack[at] == type)
                return stack[at + 1];
        return ~word_t{0};
    }

    // The string that AT_EXECFN points at in the stopped tracee.
    std::string execfn(const LoaderTrace &run) const
    {
        char name[4096] = "";
        if (read_string(tracee, name, auxv_value(run, AT_EXECFN), sizeof(name)) < 0)
            return "unreadable";
        return name;
    }

    TempDir directory{"loader"};
    std::string loader;
    pid_t pid = -1;
    int output_fd = -1;
    Tracee *tracee = nullptr;
    word_t stack_pointer = 0;
};

std::string busybox_path()
{
    return find_test_program({"rootfs/bin/busybox", "/bin/busybox"});
}

TEST_F(LoaderRun, AnUnknownStatementEndsItBySigsegvAndNoCall)
{
    for (word_t kind : {word_t{7}, word_t{100}, ~word_t{0}}) {
        SCOPED_TRACE(kind);
        launch({"loader"});
        place_script({kind, 0, 0, 0});
        LoaderTrace run = run_loader();
        EXPECT_EQ(names(run), std::vector<Sysnum>{});
        ASSERT_TRUE(WIFSIGNALED(run.status));
        EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    }
}

// A file that can't be opened is told on the standard error, with a dynamic linker's status;
// any other failure comes after the kernel's point of no return: SIGSEGV.
TEST_F(LoaderRun, FailingCallsEndItAsTheKernelWould)
{
    struct Case {
        const char *what;
        std::vector<word_t> words;
        std::string string;
        std::vector<Sysnum> calls;
    };
    std::string program = busybox_path();
    if (program.empty())
        GTEST_SKIP() << "no static busybox";
    const std::vector<Case> cases = {
        {"a path that cannot be opened",
         {LS_OPEN, STRING, LS_START, 0, 0, 0, 0, 0, 0, 0},
         "/nonexistent/program",
         {PR_openat, PR_write, PR_write, PR_write, PR_exit}},
        {"a mapping the kernel refuses",
         {LS_OPEN, STRING, LS_MMAP_FILE, 0x10000000, 0, PROT_READ, 0, 0},
         program,
         {PR_openat, PR_mmap}},
        {"no file to close before the next", {LS_OPEN_NEXT, STRING}, program, {PR_close}},
        {"no file to close before the start", {LS_START, 0, 0, 0, 0, 0, 0, 0}, "", {PR_close}},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.what);
        launch({"loader"});
        place_script(test.words, test.string);
        LoaderTrace run = run_loader();
        EXPECT_EQ(names(run), test.calls);
        if (test.calls.back() == PR_exit) {
            ASSERT_TRUE(WIFEXITED(run.status));
            EXPECT_EQ(WEXITSTATUS(run.status), 127);
        } else {
            ASSERT_TRUE(WIFSIGNALED(run.status));
            EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
        }
    }
}

// A static program, named through the path the script gives for AT_EXECFN.
struct StaticCase {
    const char *raw_path; // null: the same string as the opened path
    const char *name;
};

class LoaderStartsStaticProgram : public LoaderRun, public testing::WithParamInterface<StaticCase>
{
};

TEST_P(LoaderStartsStaticProgram, MapsItFixesTheVectorAndJumpsToItsEntry)
{
    std::string program = busybox_path();
    if (program.empty())
        GTEST_SKIP() << "no static busybox";
    launch({"busybox", "echo", "loaded by ovrin"});
    LoadInfo *info = load_program(program, GetParam().raw_path);
    ASSERT_EQ(info->interp, nullptr);
    transfer_script();
    LoaderTrace run = run_loader();

    // The program's mappings, then the page under the heap's base.
    std::vector<Sysnum> expected = {PR_openat};
    expected.insert(expected.end(), count_mappings(info) + 1, PR_mmap);
    expected.insert(expected.end(), {PR_close, PR_prctl});
    EXPECT_EQ(names(run), expected);
    for (size_t i = 0; i < count_mappings(info); i++) {
        EXPECT_EQ(run.calls[1 + i].args[0], info->mappings[i].addr);
        EXPECT_EQ(run.calls[1 + i].args[3], info->mappings[i].flags);
    }
    ASSERT_TRUE(run.left_loader);

    const ElfHeader *header = &info->elf_header;
    EXPECT_EQ(run.start_ip, get_elf_entry(header));
    EXPECT_EQ(run.start_sp, stack_pointer);
    EXPECT_EQ(run.start_fini, 0u);
    EXPECT_EQ(run.start_name, GetParam().name);

    EXPECT_EQ(run.start_stack[0], 3u);
    EXPECT_EQ(auxv_value(run, AT_PHDR), info->mappings[0].addr + get_elf_phoff(header));
    EXPECT_EQ(auxv_value(run, AT_PHENT), get_elf_phentsize(header));
    EXPECT_EQ(auxv_value(run, AT_PHNUM), get_elf_phnum(header));
    // No interpreter: no base, as from the kernel.
    EXPECT_EQ(auxv_value(run, AT_BASE), 0u);
    EXPECT_EQ(auxv_value(run, AT_ENTRY), get_elf_entry(header));
    // The kernel's string, which outlives the script, now holds the name.
    EXPECT_EQ(execfn(run), GetParam().raw_path != nullptr ? GetParam().raw_path : program);
    // Entries the loader leaves alone keep the kernel's values.
    EXPECT_EQ(auxv_value(run, AT_PAGESZ), static_cast<word_t>(sysconf(_SC_PAGESIZE)));

    int status = finish();
    ASSERT_TRUE(WIFEXITED(status)) << std::hex << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(output(), "loaded by ovrin\n");
}

INSTANTIATE_TEST_SUITE_P(Names, LoaderStartsStaticProgram,
                         testing::Values(StaticCase{nullptr, "busybox"},
                                         StaticCase{"/usr/bin/env", "env"},
                                         StaticCase{"env", "env"}, StaticCase{"/ls", "ls"}),
                         [](const testing::TestParamInfo<StaticCase> &info) {
                             return std::string(info.param.raw_path == nullptr  ? "opened_path"
                                                : info.param.raw_path[0] == '/' ? "absolute"
                                                                                : "bare") +
                                    "_" + info.param.name;
                         });

// A name longer than the kernel's string for AT_EXECFN is cut at that string's end.
TEST_F(LoaderRun, CutsANameLongerThanTheKernelsString)
{
    std::string program = busybox_path();
    if (program.empty())
        GTEST_SKIP() << "no static busybox";
    launch({"busybox", "true"}, false);
    std::string name = "/" + std::string(loader.size() + 40, 'n');
    load_program(program, name.c_str());
    transfer_script();
    LoaderTrace run = run_loader();
    ASSERT_TRUE(run.left_loader);
    EXPECT_EQ(execfn(run), name.substr(0, loader.size()));

    int status = finish();
    ASSERT_TRUE(WIFEXITED(status)) << std::hex << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LoaderRun, MakesTheStackExecutableWhenAsked)
{
    std::string program = busybox_path();
    if (program.empty())
        GTEST_SKIP() << "no static busybox";
    launch({"busybox", "true"});
    LoadInfo *info = load_program(program);
    info->needs_executable_stack = true;
    transfer_script();
    LoaderTrace run = run_loader();
    ASSERT_TRUE(run.left_loader);

    std::vector<Sysnum> calls = names(run);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], PR_mprotect);
    const Call &mprotect = run.calls[calls.size() - 3];
    EXPECT_EQ(mprotect.args[0], stack_pointer & ~(get_page_size() - 1));
    EXPECT_EQ(mprotect.args[2], word_t{0x01000007});

    std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
    std::string line, stack_line;
    while (std::getline(maps, line))
        if (line.find("[stack]") != std::string::npos)
            stack_line = line;
    ASSERT_FALSE(stack_line.empty());
    EXPECT_EQ(stack_line.substr(stack_line.find(' ') + 1, 3), "rwx") << stack_line;

    int status = finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LoaderRun, StartsADynamicProgramThroughItsInterpreter)
{
    std::string program = find_test_program({"guest/exit_with"});
    if (program.empty())
        GTEST_SKIP() << "no dynamic test program";
    launch({"exit_with", "37"});
    bind_host_root();
    LoadInfo *info = load_program(program);
    ASSERT_NE(info->interp, nullptr);
    const LoadInfo *interp = info->interp;
    transfer_script();
    LoaderTrace run = run_loader();

    std::vector<Sysnum> expected = {PR_openat};
    expected.insert(expected.end(), count_mappings(info), PR_mmap);
    expected.insert(expected.end(), {PR_close, PR_openat});
    expected.insert(expected.end(), count_mappings(interp), PR_mmap);
    // The page under the heap's base.
    expected.insert(expected.end(), {PR_mmap, PR_close, PR_prctl});
    EXPECT_EQ(names(run), expected);
    ASSERT_TRUE(run.left_loader);

    EXPECT_EQ(run.start_ip, get_elf_entry(&interp->elf_header));
    EXPECT_EQ(run.start_sp, stack_pointer);
    EXPECT_EQ(run.start_fini, 0u);
    EXPECT_EQ(run.start_name, "exit_with");
    EXPECT_EQ(auxv_value(run, AT_BASE), interp->mappings[0].addr);
    EXPECT_EQ(auxv_value(run, AT_ENTRY), get_elf_entry(&info->elf_header));
    EXPECT_EQ(auxv_value(run, AT_PHDR), info->mappings[0].addr + get_elf_phoff(&info->elf_header));

    int status = finish();
    ASSERT_TRUE(WIFEXITED(status)) << std::hex << status;
    EXPECT_EQ(WEXITSTATUS(status), 37);
}

TEST_F(LoaderRun, AsksTheTracerToStartATracedProgram)
{
    std::string program = busybox_path();
    if (program.empty())
        GTEST_SKIP() << "no static busybox";
    launch({"busybox", "true"});
    LoadInfo *info = load_program(program);
    Tracee *ptracer = new_dummy_tracee(tracee);
    tracee->as_ptracee.ptracer = ptracer;
    transfer_script();
    LoaderTrace run = run_loader(false);
    EXPECT_FALSE(run.left_loader);

    ASSERT_FALSE(run.calls.empty());
    std::vector<Sysnum> calls = names(run);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], PR_prctl);
    ASSERT_EQ(calls[calls.size() - 1], PR_execve);
    const Call &request = run.calls[calls.size() - 1];
    const word_t expected[6] = {1, stack_pointer, get_elf_entry(&info->elf_header), 2, 3, 4};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(request.args[i], expected[i]) << "argument " << i + 1;
    // Without a tracer to take the request, the kernel's execve fails and returns.
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    tracee->as_ptracee.ptracer = nullptr;
}

} // namespace
