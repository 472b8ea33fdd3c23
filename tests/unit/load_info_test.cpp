// Load information: mappings computed from PT_LOAD headers, the interpreter record, the stack
// flag, the fixed bases of position-independent images, and refusal of malformed files.

#include <cerrno>
#include <elf.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <sys/personality.h>

#include "arch/native.h"
#include "common/talloc.h"
#include "elf_image.h"
#include "execve/load_info.h"
#include "fixture.h"
#include "path/binding.h"
#include "tracee/tracee.h"

namespace
{

// addr, length, clear_length, prot, flags, offset.
using MappingTuple = std::tuple<word_t, word_t, word_t, word_t, word_t, word_t>;

// Turns the mappings into tuples, which compare as a whole against an expected list. The
// descriptor is left out of the tuple and checked here instead: it must still be -1 in a record
// that has only been computed.
std::vector<MappingTuple> mappings_of(const LoadInfo *info)
{
    std::vector<MappingTuple> result;
    for (size_t i = 0; i < count_mappings(info); i++) {
        const Mapping &m = info->mappings[i];
        EXPECT_EQ(m.fd, static_cast<word_t>(-1)) << "mapping " << i;
        result.emplace_back(m.addr, m.length, m.clear_length, m.prot, m.flags, m.offset);
    }
    return result;
}

constexpr word_t FILE_MAP = MAPPING_FILE_FLAGS;
constexpr word_t ANON_MAP = MAPPING_ANONYMOUS_FLAGS;
constexpr word_t RX = PROT_READ | PROT_EXEC;
constexpr word_t RW = PROT_READ | PROT_WRITE;

// The mappings of two_loads(base), with page size 4096.
std::vector<MappingTuple> two_loads_mappings(word_t base)
{
    // The second segment's file data ends 0xd0 bytes before base + 0x3000, so that tail is to be
    // cleared, and the rest of its bss takes three anonymous pages from there. Its file offset is
    // 0x1000 though it lies 0x2000 above the base, so an offset derived from the address would
    // show up.
    return {{base, 0x1000, 0, RX, FILE_MAP, 0},
            {base + 0x2000, 0x1000, 0xd0, RW, FILE_MAP, 0x1000},
            {base + 0x3000, 0x3000, 0, RW, ANON_MAP, 0}};
}

// Lays out two roots in one temporary directory: rootfs, bound at "/", and host, bound at
// "/host-rootfs". A test describes an ElfImage, has program() write it into rootfs, and passes the
// resulting record to build_load_info, which reads the file and looks up its interpreter through
// those bindings. Records are talloc children of the tracee, so they last until TearDown unless a
// test frees them sooner.
class LoadInfoTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip or a failed assertion here leaves out the test body, but TearDown still runs,
        // which is why tracee starts as nullptr.
        if (get_page_size() != 4096)
            GTEST_SKIP() << "the expected mappings assume 4 KiB pages";
        ASSERT_FALSE(dir.path.empty());
        root = dir.path + "/rootfs";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/lib").c_str(), 0755), 0);

        // The tests compare against exact load addresses, so the personality set below matters:
        // with randomization on, the bases would differ from run to run.
        tracee = new_rooted_tracee(root);
        ASSERT_NE(tracee, nullptr);
        tracee->pid = getpid();
        // The bases without randomization, as setarch -R asks.
        tracee->personality = ADDR_NO_RANDOMIZE;
        // What the option parser binds in QEMU mode, here a small stand-in for the host root.
        host_root = dir.path + "/host";
        ASSERT_EQ(mkdir(host_root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((host_root + "/lib").c_str(), 0755), 0);
        // This second binding is added before initialize_bindings runs, so that both roots are in
        // place when the bindings are set up.
        ASSERT_NE(new_binding(tracee, host_root.c_str(), "/host-rootfs", true), nullptr);
        ASSERT_EQ(initialize_bindings(tracee), 0);

        // The interpreter that the guest sees as /lib/ld.so. Its entry, 0x1100, differs from the
        // 0x1040 of pie(), so a test can tell if the two headers were mixed up.
        ElfImage interp;
        interp.type = ET_DYN;
        interp.machine = native_arch.elf_machine;
        interp.entry = 0x1100;
        interp.segments = two_loads(0);
        interp_host = dir.write("rootfs/lib/ld.so", interp.bytes());
        ASSERT_FALSE(interp_host.empty());
    }
    void TearDown() override { talloc_free(tracee); }

    // A program record for the image, written at `guest` in the guest root.
    LoadInfo *program(const ElfImage &image, const std::string &guest = "/prog")
    {
        // The guest path must start with "/" as it is appended straight to "rootfs". Calls with
        // the default path rewrite the same file, so a record has to be built before the next
        // image is written.
        std::string host = dir.write("rootfs" + guest, image.bytes());
        EXPECT_FALSE(host.empty());
        auto *info = new_zeroed<LoadInfo>(tracee, "LoadInfo");
        info->host_path = dup_string(info, host.c_str(), "$host_path");
        info->user_path = dup_string(info, guest.c_str(), "$user_path");
        return info;
    }

    // The text and its terminator.
    static ElfImage with_interp(ElfImage image, const std::string &text)
    {
        // A terminator is added even to text that already ends with one: "" gives a segment of one
        // byte, and a single NUL gives two bytes that hold an empty path.
        image.payload = text + '\0';
        // The last member set here is at_payload, which ties the segment to the payload, so offset
        // and size stay 0. Being first in the list, the header can be reached as segments[0] by
        // tests that change it.
        image.segments.insert(image.segments.begin(), {PT_INTERP, PF_R, 0, 0, 0, 0, true});
        return image;
    }

    static ElfImage pie()
    {
        ElfImage image;
        image.type = ET_DYN;
        image.machine = native_arch.elf_machine;
        image.entry = 0x1040;
        image.segments = two_loads(0);
        return image;
    }

    static ElfImage static_exec()
    {
        // The entry stays at ElfImage's default, which the tests expect to read back as 0x401000.
        ElfImage image;
        image.machine = native_arch.elf_machine;
        image.segments = two_loads(0x400000);
        return image;
    }

    TempDir dir{"load-info"};
    std::string root, host_root, interp_host;
    Tracee *tracee = nullptr;
};

// Worked through for the first case: file data ends at 0x10e30 + 0x100 = 0x10f30, so one file page
// is mapped and its last 0xd0 bytes are cleared. Memory ends at 0x10e30 + 0x2300 = 0x13130,
// rounded up to 0x14000, which leaves 0x3000 bytes of anonymous pages from 0x11000.
TEST_F(LoadInfoTest, MappingsOfOneLoadHeader)
{
    // When file data ends exactly on a page boundary, the file mapping takes in the following page
    // as well. In the second case the data ends at 0x11000, so the mapping runs to 0x12000 and
    // that whole extra page, 0x1000 bytes, is cleared; the bss ends at 0x11110 and needs no
    // anonymous page. Clearing goes to the end of the page, not of the bss: 0x100 bytes of bss
    // after 0x800 bytes of data give a clear length of 0x800. Without bss nothing is cleared.
    const struct {
        const char *name;
        word_t vaddr, filesz, memsz, offset;
        uint32_t flags;
        std::vector<MappingTuple> expected;
    } cases[] = {
        {"bss beyond the file pages",
         0x10e30,
         0x100,
         0x2300,
         0xe30,
         PF_R | PF_W,
         {{0x10000, 0x1000, 0xd0, RW, FILE_MAP, 0}, {0x11000, 0x3000, 0, RW, ANON_MAP, 0}}},
        {"file data ending on a page boundary",
         0x10e30,
         0x1d0,
         0x2e0,
         0xe30,
         PF_R | PF_W,
         {{0x10000, 0x2000, 0x1000, RW, FILE_MAP, 0}}},
        {"no bss",
         0x10e30,
         0x100,
         0x100,
         0x1e30,
         PF_R | PF_X,
         {{0x10000, 0x1000, 0, RX, FILE_MAP, 0x1000}}},
        {"memsz below filesz",
         0x10000,
         0x800,
         0x10,
         0,
         PF_R,
         {{0x10000, 0x1000, 0, PROT_READ, FILE_MAP, 0}}},
        {"bss within the last file page",
         0x10000,
         0x800,
         0x900,
         0,
         PF_W | PF_X,
         {{0x10000, 0x1000, 0x800, PROT_WRITE | PROT_EXEC, FILE_MAP, 0}}},
        {"no permissions", 0x0, 0x10, 0x10, 0, 0, {{0x0, 0x1000, 0, PROT_NONE, FILE_MAP, 0}}},
        // Address and offset are masked each on its own, as given: the loader's mmap is
        // what refuses an image whose two do not agree modulo the page size.
        {"vaddr and offset out of step",
         0x10e30,
         0x100,
         0x100,
         0x2010,
         PF_R,
         {{0x10000, 0x1000, 0, PROT_READ, FILE_MAP, 0x2000}}},
    };
    // Both ELF classes must yield the same mappings from the same numbers. The initializers below
    // differ in order because p_flags comes second in a 64-bit program header but after p_memsz in
    // a 32-bit one.
    for (bool class32 : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (class32 ? ", 32-bit" : ", 64-bit"));
            auto *info = new_zeroed<LoadInfo>(tracee, "LoadInfo");
            // No file is read here, so the class byte has to be set by hand to say which layout
            // the program header has.
            info->elf_header.bytes[EI_CLASS] = class32 ? ELFCLASS32 : ELFCLASS64;
            ProgramHeader ph = {};
            if (class32)
                ph.class32 = {PT_LOAD,
                              static_cast<Elf32_Off>(c.offset),
                              static_cast<Elf32_Addr>(c.vaddr),
                              0,
                              static_cast<Elf32_Word>(c.filesz),
                              static_cast<Elf32_Word>(c.memsz),
                              c.flags,
                              0x1000};
            else
                ph.class64 = {PT_LOAD, c.flags, c.offset, c.vaddr, 0, c.filesz, c.memsz, 0x1000};
            ASSERT_EQ(add_mapping(tracee, info, &ph), 0);
            EXPECT_EQ(mappings_of(info), c.expected);
            EXPECT_TRUE(has_name(info->mappings, "Mapping"));
            // The array belongs to the record, so freeing the record releases it too.
            EXPECT_EQ(talloc_parent(info->mappings), info);
            talloc_free(info);
        }
    }
}

// An end that passes the top of the address space would come out as a small address. In the first
// case the end, top - 0xf, still fits, but rounding it up to a page gives 0. In the second,
// 0x10000 + top - 0x8000 wraps to 0x7fff. The third has a valid file part and wraps through memsz
// alone.
TEST_F(LoadInfoTest, SegmentsWhoseEndWrapsAreRefused)
{
    const word_t top = ~word_t{0};
    const struct {
        const char *name;
        word_t vaddr, filesz, memsz;
    } cases[] = {
        {"vaddr in the last page", top - 0x10, 0x1, 0x1},
        {"filesz wraps", 0x10000, top - 0x8000, top - 0x8000},
        {"memsz wraps", 0x10000, 0x100, top - 0x8000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto *info = new_zeroed<LoadInfo>(tracee, "LoadInfo");
        info->elf_header.bytes[EI_CLASS] = ELFCLASS64;
        ProgramHeader ph = {};
        ph.class64 = {PT_LOAD, PF_R, 0, c.vaddr, 0, c.filesz, c.memsz, 0x1000};
        EXPECT_EQ(add_mapping(tracee, info, &ph), -ENOEXEC);
        // A refused segment must leave no partial entry behind, even where its file part was
        // valid.
        EXPECT_EQ(count_mappings(info), 0u);
        talloc_free(info);
    }
}

TEST_F(LoadInfoTest, StaticProgramKeepsItsAddresses)
{
    LoadInfo *info = program(static_exec());
    ASSERT_EQ(build_load_info(tracee, info), 0);
    EXPECT_EQ(mappings_of(info), two_loads_mappings(0x400000));
    EXPECT_EQ(info->interp, nullptr);
    EXPECT_EQ(get_elf_entry(&info->elf_header), word_t{0x401000});
    EXPECT_FALSE(info->needs_executable_stack);
}

// Both images are linked at 0, so mappings and entry move together by the base: the program's
// entry becomes program_load_base + 0x1040. The interpreter text carries two terminators here, and
// the path ends at the first.
TEST_F(LoadInfoTest, PieAndInterpreterMoveToTheirBases)
{
    LoadInfo *info = program(with_interp(pie(), std::string("/lib/ld.so") + '\0'));
    ASSERT_EQ(build_load_info(tracee, info), 0);

    EXPECT_EQ(mappings_of(info), two_loads_mappings(native_arch.program_load_base));
    EXPECT_EQ(get_elf_entry(&info->elf_header), native_arch.program_load_base + 0x1040);

    LoadInfo *interp = info->interp;
    ASSERT_NE(interp, nullptr);
    EXPECT_TRUE(has_name(interp, "LoadInfo"));
    // The interpreter's record hangs off the program's, and its paths off its own, so freeing the
    // program's record releases the whole chain.
    EXPECT_EQ(talloc_parent(interp), info);
    EXPECT_STREQ(interp->user_path, "/lib/ld.so");
    EXPECT_EQ(interp->host_path, interp_host);
    EXPECT_EQ(talloc_parent(interp->host_path), interp);
    EXPECT_EQ(talloc_parent(interp->user_path), interp);
    EXPECT_EQ(interp->raw_path, nullptr);
    EXPECT_EQ(mappings_of(interp), two_loads_mappings(native_arch.interpreter_load_base));
    EXPECT_EQ(get_elf_entry(&interp->elf_header), native_arch.interpreter_load_base + 0x1100);
}

// Moving takes both conditions, the type ET_DYN and a lowest address of 0, and the first two cases
// each lack one. Their entries come back as written in the header, even where they lie outside the
// segments, as 0x1040 does for an image at 0x10000.
TEST_F(LoadInfoTest, OnlySharedObjectsLinkedAtZeroMove)
{
    ElfImage dyn_linked_high = pie();
    dyn_linked_high.segments = two_loads(0x10000);
    ElfImage exec_at_zero = static_exec();
    exec_at_zero.segments = two_loads(0);
    ElfImage pie32 = pie();
    pie32.class32 = true;

    const struct {
        const char *name;
        ElfImage image;
        word_t base;
        word_t entry;
    } cases[] = {
        {"shared object linked at 0x10000", dyn_linked_high, 0x10000, 0x1040},
        {"executable linked at 0", exec_at_zero, 0, 0x401000},
        // A 32-bit entry field cannot take the base; the mappings still move.
        {"32-bit shared object at 0", pie32, native_arch.program_load_base, 0x1040},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoadInfo *info = program(c.image);
        ASSERT_EQ(build_load_info(tracee, info), 0);
        EXPECT_EQ(mappings_of(info), two_loads_mappings(c.base));
        EXPECT_EQ(get_elf_entry(&info->elf_header), c.entry);
    }
}

// The two images are placed independently: the program has fixed addresses, while its interpreter
// is a shared object linked at 0.
TEST_F(LoadInfoTest, DynamicExecutableKeepsItsAddressesButItsInterpreterMoves)
{
    LoadInfo *info = program(with_interp(static_exec(), std::string("/lib/ld.so") + '\0'));
    ASSERT_EQ(build_load_info(tracee, info), 0);
    EXPECT_EQ(mappings_of(info), two_loads_mappings(0x400000));
    ASSERT_NE(info->interp, nullptr);
    EXPECT_EQ(mappings_of(info->interp), two_loads_mappings(native_arch.interpreter_load_base));
}

// The error code matters as much as the refusal, as the cases tell several failures apart. Two of
// them are not refused at all: an unknown class is read with the processor's own layout, and a
// file without PT_LOAD builds with success.
TEST_F(LoadInfoTest, MalformedFilesAreRefused)
{
    const std::string interp = std::string("/lib/ld.so") + '\0';
    ElfImage relocatable = static_exec();
    relocatable.type = ET_REL;
    ElfImage no_load = static_exec();
    no_load.segments = {{PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0}};
    // This segment starts 1 MiB into a much smaller file, so there is nothing to read at its
    // offset. The next two start at 0x100 and are wrong in their size instead, which gives a
    // different error.
    ElfImage interp_past_end = pie();
    interp_past_end.segments.push_back({PT_INTERP, PF_R, 1 << 20, 0, 11, 0});
    ElfImage interp_runs_over = pie();
    interp_runs_over.segments.push_back({PT_INTERP, PF_R, 0x100, 0, 1 << 20, 0});
    ElfImage interp_huge = pie();
    interp_huge.segments.push_back({PT_INTERP, PF_R, 0x100, 0, ~word_t{0}, 0});
    // The bad header follows valid ones, so the build has to fail as a whole even after earlier
    // segments were accepted.
    ElfImage wrapping = static_exec();
    wrapping.segments.push_back({PT_LOAD, PF_R, 0, ~word_t{0} - 0x10, 0x100, 0x100});
    ElfImage wrong_class = static_exec();
    wrong_class.elf_class = 3;
    ElfImage other_machine = static_exec();
    // Picks a machine number that differs from the native one: 62 turns into 183, and anything
    // else into 62.
    other_machine.machine = native_arch.elf_machine == 62 ? 183 : 62;

    const struct {
        const char *name;
        ElfImage image;
        int expected;
    } cases[] = {
        {"class 3, read as this processor's", wrong_class, 0},
        {"relocatable object", relocatable, -ENOEXEC},
        {"another processor's program", other_machine, -ENOEXEC},
        {"no PT_LOAD", no_load, 0},
        {"PT_INTERP beyond the file", interp_past_end, -EIO},
        {"PT_INTERP running past the end", interp_runs_over, -ENOEXEC},
        {"PT_INTERP of size 2^64-1", interp_huge, -ENOEXEC},
        {"PT_INTERP of a lone NUL", with_interp(pie(), ""), -ENOEXEC},
        {"PT_INTERP of an empty path", with_interp(pie(), std::string(1, '\0')), -EACCES},
        {"missing interpreter", with_interp(pie(), "/lib/none.so"), -ENOENT},
        {"interpreter too long", with_interp(pie(), "/" + std::string(5000, 'a')), -ENOEXEC},
        {"segment end wraps", wrapping, -ENOEXEC},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoadInfo *info = program(c.image);
        EXPECT_EQ(build_load_info(tracee, info), c.expected);
    }
}

// The two files differ in what is wrong with them. noload.so may be executed but has nothing to
// map, and is accepted; plain.so is a loadable image whose mode 0644 has no execute bit.
TEST_F(LoadInfoTest, InterpreterMustBeAnExecutableElfWithLoads)
{
    ElfImage no_load;
    no_load.type = ET_DYN;
    no_load.segments = {{PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0}};
    dir.write("rootfs/lib/noload.so", no_load.bytes());
    dir.write("rootfs/lib/plain.so", pie().bytes(), 0644);

    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"/lib/noload.so", 0}, // started, to fault as the kernel's
        {"/lib/plain.so", -EACCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        LoadInfo *info = program(with_interp(pie(), c.text));
        EXPECT_EQ(build_load_info(tracee, info), c.expected);
    }
}

// The path "/lib/ld.so" is 10 bytes long. With a size of 10 the last byte is "o" and the file is
// refused; with 11 it is the NUL, and the XYZ behind it must not end up in the path.
TEST_F(LoadInfoTest, InterpreterTextIsItsBytesEndingWithATerminator)
{
    // More text right after it: only p_filesz bytes count, and the last must be a NUL.
    for (word_t size : {10, 11}) {
        SCOPED_TRACE(size);
        ElfImage image = with_interp(pie(), "/lib/ld.so");
        // With at_payload off, the offset and size given by hand are the ones that count.
        image.segments[0].at_payload = false;
        image.segments[0].offset = image.payload_offset();
        image.segments[0].filesz = size;
        // The length is passed explicitly because the literal has a NUL inside, where the string
        // would otherwise end: 10 bytes of path, the NUL and 3 more.
        image.payload = std::string("/lib/ld.so\0XYZ", 14);
        LoadInfo *info = program(image);
        if (size == 10) {
            EXPECT_EQ(build_load_info(tracee, info), -ENOEXEC);
            continue;
        }
        ASSERT_EQ(build_load_info(tracee, info), 0);
        ASSERT_NE(info->interp, nullptr);
        EXPECT_STREQ(info->interp->user_path, "/lib/ld.so");
    }
}

// The interpreter names /lib/ld.so, which exists, so the null pointer checked below cannot come
// from a failed lookup: the second level is left out on purpose and the build still succeeds.
TEST_F(LoadInfoTest, InterpreterOfTheInterpreterIsDropped)
{
    ElfImage chained = with_interp(pie(), std::string("/lib/ld.so") + '\0');
    dir.write("rootfs/lib/chained.so", chained.bytes());
    LoadInfo *info = program(with_interp(pie(), "/lib/chained.so"));
    ASSERT_EQ(build_load_info(tracee, info), 0);
    ASSERT_NE(info->interp, nullptr);
    EXPECT_EQ(info->interp->interp, nullptr);
}

// The flag is set once some PT_GNU_STACK header has PF_X. The last two cases use both orders, so
// neither the first nor the last header may decide alone.
TEST_F(LoadInfoTest, ExecutableStackIsSetByAnyExecutableGnuStack)
{
    const struct {
        const char *name;
        std::vector<uint32_t> stack_flags;
        bool expected;
    } cases[] = {
        {"none", {}, false},
        {"without PF_X", {PF_R | PF_W}, false},
        {"second with PF_X", {PF_R | PF_W, PF_R | PF_W | PF_X}, true},
        {"PF_X then without", {PF_R | PF_W | PF_X, PF_R | PF_W}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ElfImage image = static_exec();
        for (uint32_t flags : c.stack_flags)
            image.segments.push_back({PT_GNU_STACK, flags, 0, 0, 0, 0});
        LoadInfo *info = program(image);
        ASSERT_EQ(build_load_info(tracee, info), 0);
        EXPECT_EQ(info->needs_executable_stack, c.expected);
    }
}

// The first segment's data ends exactly at 0x402000, so its mapping takes one page more and covers
// 0x400000 to 0x403000. The second, at 0x401000, lies wholly inside it; the two are neither
// merged, trimmed nor sorted.
TEST_F(LoadInfoTest, OverlappingSegmentsAreKeptInHeaderOrder)
{
    ElfImage image = static_exec();
    image.segments = {{PT_LOAD, PF_R, 0, 0x400000, 0x2000, 0x2000},
                      {PT_LOAD, PF_R | PF_W, 0x1000, 0x401000, 0x100, 0x100}};
    LoadInfo *info = program(image);
    ASSERT_EQ(build_load_info(tracee, info), 0);
    EXPECT_EQ(mappings_of(info),
              (std::vector<MappingTuple>{{0x400000, 0x3000, 0, PROT_READ, FILE_MAP, 0},
                                         {0x401000, 0x1000, 0, RW, FILE_MAP, 0x1000}}));
}

TEST_F(LoadInfoTest, QemuModeLooksForAbsoluteInterpretersInTheHostRoot)
{
    // This file exists in the host root alone, so a lookup without the /host-rootfs prefix would
    // fail.
    std::string host_interp = dir.write("host/lib/ld-linux-aarch64.so.1", pie().bytes());
    static char qemu_path[] = "/usr/bin/qemu-foreign";
    char *qemu[] = {qemu_path, nullptr};
    // A non-null qemu is what turns the mode on. The array is local to this test, so the pointer
    // is reset at the end, before TearDown uses the tracee.
    tracee->qemu = qemu;

    LoadInfo *info = program(with_interp(pie(), "/lib/ld-linux-aarch64.so.1"));
    ASSERT_EQ(build_load_info(tracee, info), 0);
    ASSERT_NE(info->interp, nullptr);
    EXPECT_STREQ(info->interp->user_path, "/host-rootfs/lib/ld-linux-aarch64.so.1");
    EXPECT_EQ(info->interp->host_path, host_interp);

    // Relative to the guest working directory, without the prefix.
    info = program(with_interp(pie(), "lib/ld.so"));
    ASSERT_EQ(build_load_info(tracee, info), 0);
    ASSERT_NE(info->interp, nullptr);
    EXPECT_STREQ(info->interp->user_path, "lib/ld.so");
    EXPECT_EQ(info->interp->host_path, interp_host);
    tracee->qemu = nullptr;
}

} // namespace

namespace
{

// Randomized bases stay within the processor's ranges, on their granule, and cover them; without
// randomization they are the fixed ones.
TEST(ChooseLoadBases, MovesWithinTheRangesOfEachProcessor)
{
    // The function works from the ArchInfo it is given, so both processors are checked whichever
    // one runs the test.
    for (const ArchInfo *arch : {&arch_x86_64, &arch_aarch64}) {
        SCOPED_TRACE(arch->name);
        // With randomization off, even a random value of all ones must have no effect; with it on,
        // a value of 0 gives the same fixed base.
        LoadBases fixed = choose_load_bases(*arch, false, ~uint64_t{0});
        EXPECT_EQ(fixed.program, arch->program_load_base);
        EXPECT_EQ(fixed.interpreter, arch->interpreter_load_base);
        EXPECT_EQ(choose_load_bases(*arch, true, 0).program, arch->program_load_base);

        LoadBases highest = choose_load_bases(*arch, true, ~uint64_t{0});
        // The random bits count granules, so n bits give 2^n possible bases. With 3 bits there
        // would be 8, the highest 7 granules above the fixed base; hence the one granule
        // subtracted from the span below.
        word_t program_span = LOAD_RANDOM_GRANULE << arch->program_load_random_bits;
        word_t interpreter_span = LOAD_RANDOM_GRANULE << arch->interpreter_load_random_bits;
        EXPECT_EQ(highest.program, arch->program_load_base + program_span - LOAD_RANDOM_GRANULE);
        EXPECT_EQ(highest.interpreter,
                  arch->interpreter_load_base + interpreter_span - LOAD_RANDOM_GRANULE);
        // Neither range reaches the other, nor the loader.
        auto outside = [](word_t address, word_t base, word_t span) {
            // The range is half-open: an address equal to base + span is already outside. For the
            // same reason the program's range may end exactly where the interpreter's begins.
            return address < base || address >= base + span;
        };
        EXPECT_TRUE(outside(arch->loader_segment, arch->program_load_base, program_span));
        EXPECT_TRUE(outside(arch->loader_segment, arch->interpreter_load_base, interpreter_span));
        EXPECT_LE(arch->program_load_base + program_span, arch->interpreter_load_base);
        // A value with mixed bits, unlike the extremes above, shows that bits below the granule do
        // not leak into the bases.
        LoadBases some = choose_load_bases(*arch, true, 0x123456789abcdefULL);
        EXPECT_EQ((some.program - arch->program_load_base) % LOAD_RANDOM_GRANULE, 0u);
        EXPECT_EQ((some.interpreter - arch->interpreter_load_base) % LOAD_RANDOM_GRANULE, 0u);
    }
    // AArch64 kernels with 39-bit addresses hold everything below 512 GiB.
    EXPECT_LE(arch_aarch64.interpreter_load_base +
                  (LOAD_RANDOM_GRANULE << arch_aarch64.interpreter_load_random_bits),
              word_t{1} << 39);
}

} // namespace
