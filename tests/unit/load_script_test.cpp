// The load script as the execve exit lays it out, and the execve exit itself against a stopped
// child: the script in its memory, its registers, exe and heap, and the loader's start request.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <string>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <unistd.h>
#include <vector>

#include "arch/sysnum.h"
#include "common/talloc.h"
#include "execve/exit.h"
#include "execve/heap.h"
#include "execve/load_info.h"
#include "execve/loader_image.h"
#include "fixture.h"
#include "loader/script.h"
#include "path/binding.h"
#include "path/path.h"
#include "stopped_child.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

constexpr word_t S = 0x7ffffff0a0;

struct TestMapping {
    word_t addr, length, clear_length, prot;
    bool anonymous;
    word_t offset;
};

LoadInfo *new_load_info(const void *parent, const char *user_path,
                        const std::vector<TestMapping> &mappings, word_t entry, word_t phoff = 64,
                        word_t phnum = 4)
{
    auto *info = new_zeroed<LoadInfo>(parent, "LoadInfo");
    info->user_path = dup_string(info, user_path, "$user_path");
    info->host_path = info->user_path;
    info->raw_path = info->user_path;
    info->mappings = new_zeroed_array<Mapping>(info, mappings.size(), "Mapping");
    for (size_t i = 0; i < mappings.size(); i++) {
        const TestMapping &m = mappings[i];
        info->mappings[i] = Mapping{m.addr,
                                    m.length,
                                    m.clear_length,
                                    m.prot,
                                    m.anonymous ? MAPPING_ANONYMOUS_FLAGS : MAPPING_FILE_FLAGS,
                                    static_cast<word_t>(-1),
                                    m.offset};
    }
    Elf64_Ehdr &header = info->elf_header.class64;
    memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS64;
    header.e_type = ET_EXEC;
    header.e_entry = entry;
    header.e_phoff = phoff;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = static_cast<uint16_t>(phnum);
    return info;
}

// A static program: text, data with a bss tail, and the rest of the bss.
LoadInfo *new_static_program(const void *parent)
{
    return new_load_info(parent, "/bin/prog",
                         {{0x400000, 0x2000, 0, PROT_READ | PROT_EXEC, false, 0},
                          {0x602000, 0x1000, 0x123, PROT_READ | PROT_WRITE, false, 0x2000},
                          {0x603000, 0x3000, 0, PROT_READ | PROT_WRITE, true, 0}},
                         0x401000);
}

// A position-independent program with its interpreter, both moved to their bases.
LoadInfo *new_dynamic_program(const void *parent)
{
    LoadInfo *info =
        new_load_info(parent, "/bin/true",
                      {{0x3000000000, 0x1000, 0, PROT_READ, false, 0},
                       {0x3000001000, 0x3000, 0, PROT_READ | PROT_EXEC, false, 0x1000},
                       {0x3000004000, 0x2000, 0x40, PROT_READ | PROT_WRITE, false, 0x4000}},
                      0x3000001230, 64, 13);
    info->elf_header.class64.e_type = ET_DYN;
    info->interp =
        new_load_info(info, "/lib/ld-linux-aarch64.so.1",
                      {{0x3f00000000, 0x20000, 0, PROT_READ | PROT_EXEC, false, 0},
                       {0x3f00030000, 0x2000, 0x10, PROT_READ | PROT_WRITE, false, 0x20000}},
                      0x3f00001c40, 64, 7);
    info->interp->elf_header.class64.e_type = ET_DYN;
    info->interp->raw_path = nullptr;
    return info;
}

std::vector<word_t> words_of(const LoadScript &script, size_t count)
{
    std::vector<word_t> words(count);
    memcpy(words.data(), script.buffer, count * sizeof(word_t));
    return words;
}

std::string tail_of(const LoadScript &script, size_t from)
{
    return std::string(reinterpret_cast<const char *>(script.buffer) + from, script.size - from);
}

class LoadScriptLayout : public testing::Test
{
  protected:
    void TearDown() override { talloc_free(context); }
    void *context = new_context(nullptr, "test");
};

TEST_F(LoadScriptLayout, OfAStaticProgram)
{
    LoadInfo *info = new_static_program(context);
    LoadScript script;
    ASSERT_EQ(build_load_script(context, info, S, false, &script), 0);

    // 16 + 4 * 48 + 72 bytes of statements, 10 of string, 6 of padding up to S.
    ASSERT_EQ(script.size, 296u);
    EXPECT_EQ(script.address, S - 296);
    const word_t path = S - 16;
    const std::vector<word_t> expected = {
        LS_OPEN,
        path, //
        LS_MMAP_FILE, 0x400000, 0x2000, PROT_READ | PROT_EXEC, 0,
        0, //
        LS_MMAP_FILE, 0x602000, 0x1000, PROT_READ | PROT_WRITE, 0x2000,
        0x123, //
        LS_MMAP_ANON, 0x603000, 0x3000, PROT_READ | PROT_WRITE, 0,
        0, //
        // The page under the heap's base, where the kernel would start the break, and the
        // heap's reserve.
        LS_MMAP_ANON, 0x606000, get_page_size() + HEAP_RESERVE, PROT_READ | PROT_WRITE, 0,
        0,                                                            //
        LS_START, S, 0x401000, 0x400040, 56, 4, 0x401000, path, path, //
    };
    EXPECT_EQ(words_of(script, expected.size()), expected);
    EXPECT_EQ(tail_of(script, 280), std::string("/bin/prog\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(script.heap_anchor, 0x606000u);
}

TEST_F(LoadScriptLayout, OfADynamicProgram)
{
    LoadInfo *info = new_dynamic_program(context);
    LoadScript script;
    ASSERT_EQ(build_load_script(context, info, S, false, &script), 0);

    // 392 bytes of statements, 37 of strings, 3 of padding.
    ASSERT_EQ(script.size, 432u);
    EXPECT_EQ(script.address, S - 432);
    // The start statement and the strings are the loader's run of a real dynamic program's and
    // the variants' to check: here, the mappings of the two files.
    const std::vector<word_t> expected = {
        LS_OPEN,
        S - 40, //
        LS_MMAP_FILE,
        0x3000000000,
        0x1000,
        PROT_READ,
        0,
        0, //
        LS_MMAP_FILE,
        0x3000001000,
        0x3000,
        PROT_READ | PROT_EXEC,
        0x1000,
        0, //
        LS_MMAP_FILE,
        0x3000004000,
        0x2000,
        PROT_READ | PROT_WRITE,
        0x4000,
        0x40, //
        LS_OPEN_NEXT,
        S - 30, //
        LS_MMAP_FILE,
        0x3f00000000,
        0x20000,
        PROT_READ | PROT_EXEC,
        0,
        0, //
        LS_MMAP_FILE,
        0x3f00030000,
        0x2000,
        PROT_READ | PROT_WRITE,
        0x20000,
        0x10, //
        LS_MMAP_ANON,
        0x3000006000,
        get_page_size() + HEAP_RESERVE,
        PROT_READ | PROT_WRITE,
        0,
        0, //
        LS_START,
    };
    EXPECT_EQ(words_of(script, expected.size()), expected);
}

// Variants of the dynamic program: what changes in the script.
struct Variant {
    const char *what;
    word_t stack_pointer;
    const char *raw_path; // null: the same string as user_path; else a separate copy
    bool program_exec_stack;
    bool interp_exec_stack;
    bool traced;
    word_t size;                     // of the whole buffer
    word_t padding;                  // zero bytes before S
    bool has_exec;                   // LS_MAKE_STACK_EXEC before the start
    word_t execfn;                   // offset of at_execfn below S
    const char *exec_name = nullptr; // a separate AT_EXECFN string, after the others
};

class LoadScriptVariant : public LoadScriptLayout, public testing::WithParamInterface<Variant>
{
};

TEST_P(LoadScriptVariant, ChangesOnlyWhatItShould)
{
    const Variant &variant = GetParam();
    LoadInfo *info = new_dynamic_program(context);
    if (variant.raw_path != nullptr)
        info->raw_path = dup_string(info, variant.raw_path, "$raw_path");
    if (variant.exec_name != nullptr)
        info->exec_name = dup_string(info, variant.exec_name, "$exec_name");
    info->needs_executable_stack = variant.program_exec_stack;
    info->interp->needs_executable_stack = variant.interp_exec_stack;
    const word_t sp = variant.stack_pointer;

    LoadScript script;
    ASSERT_EQ(build_load_script(context, info, sp, variant.traced, &script), 0);
    ASSERT_EQ(script.size, variant.size);
    EXPECT_EQ(script.address, sp - variant.size);
    EXPECT_EQ(script.address % 8, 0u);

    // After the two opens, five mappings and the heap's page.
    size_t at = (16 + 3 * 48 + 16 + 2 * 48 + 48) / 8;
    std::vector<word_t> words = words_of(script, at + 2 + 9);
    if (variant.has_exec) {
        EXPECT_EQ(words[at], word_t{LS_MAKE_STACK_EXEC});
        EXPECT_EQ(words[at + 1], sp & ~(get_page_size() - 1));
        at += 2;
    }
    EXPECT_EQ(words[at], variant.traced ? word_t{LS_START_TRACED} : word_t{LS_START});
    EXPECT_EQ(words[at + 1], sp);
    EXPECT_EQ(words[at + 7], sp - variant.execfn);
    size_t exec_name_size = variant.exec_name != nullptr ? strlen(variant.exec_name) + 1 : 0;
    EXPECT_EQ(words[at + 8],
              exec_name_size != 0 ? sp - variant.padding - exec_name_size : sp - variant.execfn);
    EXPECT_EQ(words[0 + 1], sp - variant.padding - 37 - exec_name_size -
                                (variant.raw_path != nullptr ? strlen(variant.raw_path) + 1 : 0));

    std::string strings = tail_of(script, (at + 9) * 8);
    std::string expected = std::string("/bin/true\0/lib/ld-linux-aarch64.so.1\0", 37);
    if (variant.raw_path != nullptr)
        expected += std::string(variant.raw_path) + '\0';
    if (variant.exec_name != nullptr)
        expected += std::string(variant.exec_name) + '\0';
    expected += std::string(variant.padding, '\0');
    EXPECT_EQ(strings, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, LoadScriptVariant,
    testing::Values(
        Variant{"plain", S, nullptr, false, false, false, 432, 3, false, 40},
        // S - L a multiple of 8: no padding.
        Variant{"no padding", S + 5, nullptr, false, false, false, 429, 0, false, 37},
        // A script through its interpreter: the script's path is what AT_EXECFN names.
        Variant{"script", S, "/usr/local/bin/a-script", false, false, false, 456, 3, false, 27},
        // A separate copy counts even with the same text (QEMU mode keeps one).
        Variant{"same text", S, "/bin/true", false, false, false, 440, 1, false, 11},
        Variant{"program stack", S, nullptr, true, false, false, 448, 3, true, 40},
        Variant{"interpreter stack", S, nullptr, false, true, false, 448, 3, true, 40},
        Variant{"traced", S, nullptr, false, false, true, 432, 3, false, 40},
        // A program run through a descriptor: the kernel names it by that.
        Variant{"descriptor", S, nullptr, false, false, false, 440, 1, false, 48, "/dev/fd/3"}),
    [](const testing::TestParamInfo<Variant> &info) {
        std::string name = info.param.what;
        for (char &c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

// As the kernel, a program without PT_LOAD starts at its entry, where nothing is mapped; an
// interpreter without one starts at address 0, which faults.
TEST_F(LoadScriptLayout, ProgramWithoutMappingsOnlyStarts)
{
    LoadInfo *info = new_load_info(context, "/bin/none", {}, 0x1000);
    LoadScript script;
    ASSERT_EQ(build_load_script(context, info, S, false, &script), 0);
    const word_t path = S - 16;
    const std::vector<word_t> expected = {LS_OPEN, path, LS_START, S,      0x1000,
                                          64,      56,   4,        0x1000, path};
    EXPECT_EQ(words_of(script, expected.size()), expected);

    info = new_static_program(context);
    info->interp = new_load_info(info, "/lib/ld.so", {}, 0x2000);
    ASSERT_EQ(build_load_script(context, info, S, false, &script), 0);
    // The statement after the program's, the interpreter's and the heap's page.
    const size_t start = 2 + 3 * 6 + 2 + 6;
    EXPECT_EQ(words_of(script, start + 3)[start], word_t{LS_START});
    EXPECT_EQ(words_of(script, start + 3)[start + 2], 0u);
}

// The execve exit on a stopped child whose data page plays the new program's stack.
class ExecveExit : public testing::Test
{
  protected:
    void SetUp() override { force_pokedata_workaround(false); }

    void start(const std::vector<word_t> &stack = {})
    {
        ASSERT_TRUE(child.start(stack.data(), stack.size() * sizeof(word_t)));
        tracee = child.tracee;
        tracee->life_context = new_context(tracee, "life_context");
        tracee->syscall_phase = IN_TRANSLATED_SYSCALL;
        *reg_slot(tracee->regs[ORIGINAL], SYSARG_NUM) = detranslate_sysnum(ABI_NATIVE, PR_execve);
        poke_reg(tracee, SYSARG_RESULT, 0);
    }

    std::vector<unsigned char> read_back(word_t address, word_t size)
    {
        std::vector<unsigned char> bytes(size);
        EXPECT_EQ(read_data(tracee, bytes.data(), address, size), 0);
        return bytes;
    }

    StoppedChild child;
    Tracee *tracee = nullptr;
};

TEST_F(ExecveExit, TransfersTheScriptRightBelowTheStack)
{
    start();
    const word_t stack_pointer = child.page + child.page_size;
    poke_reg(tracee, STACK_POINTER, stack_pointer);
    tracee->load_info = new_static_program(tracee);

    ASSERT_EQ(transfer_load_script(tracee), 0);
    LoadScript expected;
    ASSERT_EQ(build_load_script(tracee->ctx, tracee->load_info, stack_pointer, false, &expected),
              0);
    EXPECT_EQ(peek_reg(tracee, CURRENT, STACK_POINTER), expected.address);
    EXPECT_EQ(memcmp(&tracee->regs[ORIGINAL], &tracee->regs[CURRENT], sizeof(RegBlock)), 0);
    EXPECT_TRUE(tracee->regs_were_changed);
    // Ends exactly at the stack pointer: the guard page right after it would fault otherwise.
    EXPECT_EQ(read_back(expected.address, expected.size),
              std::vector<unsigned char>(expected.buffer, expected.buffer + expected.size));
}

TEST_F(ExecveExit, AfterASuccessTakesTheNewIdentityAndStartsTheLoader)
{
    start();
    poke_reg(tracee, STACK_POINTER, child.page + child.page_size);
    tracee->load_info = new_static_program(tracee);
    tracee->exe = dup_string(tracee, "/bin/old", "$exe");
    tracee->new_exe = dup_string(tracee, "/bin/prog", "$exe");
    *tracee->heap = Heap{0x1000, 0x2000, true};
    const word_t entry = peek_reg(tracee, CURRENT, INSTR_POINTER);

    translate_execve_exit(tracee);
    EXPECT_EQ(tracee->exe, tracee->new_exe);
    EXPECT_TRUE(has_name(tracee->exe, "$exe"));
    ASSERT_NE(tracee->heap, nullptr);
    EXPECT_EQ(tracee->heap->base, 0u);
    EXPECT_EQ(tracee->heap->size, 0u);
    EXPECT_FALSE(tracee->heap->disabled);
    EXPECT_EQ(offset_to_pokedata_workaround, get_loader_stub_offset());
    EXPECT_EQ(tracee->pokedata_workaround_stub, entry + get_loader_stub_offset());
    EXPECT_EQ(peek_reg(tracee, CURRENT, STACK_POINTER), child.page + child.page_size - 296);
    EXPECT_EQ(peek_word(tracee, child.page + child.page_size - 296), word_t{LS_OPEN});
    EXPECT_EQ(tracee->heap->prepared, 0x606000u + get_page_size());
}

TEST_F(ExecveExit, GivesASharedHeapUpForAFreshOne)
{
    start();
    poke_reg(tracee, STACK_POINTER, child.page + child.page_size);
    tracee->load_info = new_static_program(tracee);
    void *sharer = new_context(nullptr, "sharer");
    Heap *shared = tracee->heap;
    *shared = Heap{0x1000, 0x2000, false};
    ASSERT_NE(talloc_reference(sharer, shared), nullptr);

    translate_execve_exit(tracee);
    ASSERT_NE(tracee->heap, nullptr);
    EXPECT_NE(tracee->heap, shared);
    EXPECT_TRUE(has_name(tracee->heap, "Heap"));
    EXPECT_EQ(tracee->heap->base, 0u);
    // The other address space keeps its break.
    EXPECT_EQ(shared->base, 0x1000u);
    EXPECT_EQ(talloc_reference_count(shared), 0u);
    talloc_free(sharer);
}

TEST_F(ExecveExit, AfterAFailureChangesNothing)
{
    start();
    const word_t stack_pointer = child.page + child.page_size;
    poke_reg(tracee, STACK_POINTER, stack_pointer);
    poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(-ENOENT));
    tracee->load_info = new_static_program(tracee);
    char *old_exe = tracee->exe = dup_string(tracee, "/bin/old", "$exe");
    tracee->new_exe = dup_string(tracee, "/bin/prog", "$exe");
    Heap *heap = tracee->heap;
    *heap = Heap{0x1000, 0x2000, false};
    tracee->pokedata_workaround_stub = 0x1234;
    RegBlock before = tracee->regs[CURRENT];

    translate_execve_exit(tracee);
    EXPECT_EQ(tracee->exe, old_exe);
    EXPECT_EQ(tracee->heap, heap);
    EXPECT_EQ(heap->base, 0x1000u);
    EXPECT_EQ(tracee->pokedata_workaround_stub, 0x1234u);
    EXPECT_EQ(memcmp(&before, &tracee->regs[CURRENT], sizeof(RegBlock)), 0);
    EXPECT_EQ(peek_word(tracee, stack_pointer - 8), 0u);
}

TEST_F(ExecveExit, ReportsAScriptThatCannotBeWritten)
{
    start();
    // The buffer would end in the guard page.
    poke_reg(tracee, STACK_POINTER, child.guard + 64);
    tracee->load_info = new_static_program(tracee);
    testing::internal::CaptureStderr();
    translate_execve_exit(tracee);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("can't transfer load script: "), std::string::npos) << messages;
}

// The loader's LS_START_TRACED request, as it arrives at the exit: its entry was cancelled.
class StartRequest : public ExecveExit
{
  protected:
    // argc 1, argv[0], no environment, then the vector.
    void start_request(word_t options)
    {
        start({1, 0x1111, 0, 0, AT_PHDR, 0x400040, AT_ENTRY, 0x401000, AT_NULL, 0x77});
        tracee->fs->cwd = dup_string(tracee->fs, "/", "$cwd");
        ASSERT_NE(new_binding(tracee, "/", "/", true), nullptr);
        ASSERT_EQ(initialize_bindings(tracee), 0);
        tracee->as_ptracee.ptracer = new_dummy_tracee(tracee);
        tracee->as_ptracee.options = options;
        make_request();
    }

    void make_request()
    {
        const word_t request[] = {LS_START_TRACED_ARG1, child.page,           0x401000,
                                  LS_START_TRACED_ARG4, LS_START_TRACED_ARG5, LS_START_TRACED_ARG6};
        const Reg args[] = {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6};
        for (int i = 0; i < 6; i++)
            *reg_slot(tracee->regs[ORIGINAL], args[i]) = request[i];
        *reg_slot(tracee->regs[ORIGINAL], SYSARG_NUM) = static_cast<word_t>(-1);
        set_sysnum(tracee, PR_void);
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(-ENOSYS));
    }

    std::string auxv_guest_path() { return "/proc/" + std::to_string(child.pid) + "/auxv"; }

    // The host file bound over the guest auxv path, or "".
    std::string auxv_host_path()
    {
        std::string guest = auxv_guest_path();
        const Binding *binding = get_binding(tracee, GUEST, guest.c_str());
        if (binding == nullptr || compare_paths(binding->guest.path, guest.c_str()) != 0)
            return "";
        return binding->host.path;
    }
};

TEST_F(StartRequest, StartsTheProgramAsTheEndOfAnExecve)
{
    start_request(0);
    translate_execve_exit(tracee);

    EXPECT_EQ(peek_reg(tracee, CURRENT, STACK_POINTER), child.page);
    EXPECT_EQ(peek_reg(tracee, CURRENT, INSTR_POINTER), 0x401000u);
    EXPECT_EQ(peek_reg(tracee, CURRENT, SYSARG_RESULT), 0u);
    EXPECT_EQ(peek_reg(tracee, CURRENT, RTLD_FINI), 0u);
    EXPECT_EQ(peek_reg(tracee, CURRENT, STATE_FLAGS), 0u);
    EXPECT_EQ(get_sysnum(tracee, CURRENT), PR_execve);
    EXPECT_EQ(memcmp(&tracee->regs[ORIGINAL], &tracee->regs[CURRENT], sizeof(RegBlock)), 0);
    EXPECT_TRUE(tracee->regs_were_changed);

    // The vector the program starts with, and a terminator.
    std::string host = auxv_host_path();
    ASSERT_FALSE(host.empty());
    const word_t vector[] = {AT_PHDR, 0x400040, AT_ENTRY, 0x401000, AT_NULL, 0};
    EXPECT_EQ(read_file(host), std::string(reinterpret_cast<const char *>(vector), sizeof(vector)));

    EXPECT_TRUE(signal_pending(child.pid, SIGTRAP));
}

TEST_F(StartRequest, SendsNoTrapToAPtracerThatAskedForExecEvents)
{
    start_request(PTRACE_O_TRACEEXEC);
    translate_execve_exit(tracee);
    EXPECT_EQ(peek_reg(tracee, CURRENT, INSTR_POINTER), 0x401000u);
    EXPECT_FALSE(signal_pending(child.pid, SIGTRAP));
}

TEST_F(StartRequest, ALaterRequestReplacesTheAuxvBinding)
{
    start_request(PTRACE_O_TRACEEXEC);
    translate_execve_exit(tracee);
    std::string first = auxv_host_path();
    ASSERT_FALSE(first.empty());

    // The same request once more, from the ORIGINAL copy it needs.
    make_request();
    translate_execve_exit(tracee);
    std::string second = auxv_host_path();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_NE(access(first.c_str(), F_OK), 0) << "the old file stays: " << first;

    // Released with the tracee.
    talloc_free(child.tracee);
    child.tracee = tracee = nullptr;
    EXPECT_NE(access(second.c_str(), F_OK), 0);
}

TEST_F(StartRequest, IsOnlyRecognisedWithAPtracer)
{
    start_request(0);
    tracee->as_ptracee.ptracer = nullptr;
    // A plain execve exit then, whose result the kernel gave.
    poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(-ENOENT));
    translate_execve_exit(tracee);
    EXPECT_NE(peek_reg(tracee, CURRENT, INSTR_POINTER), 0x401000u);
    EXPECT_TRUE(auxv_host_path().empty());
}

} // namespace
