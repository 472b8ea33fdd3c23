// ELF inspection: which files are accepted, how program headers are walked and matched, and
// how host programs are told from foreign ones in QEMU mode, which processor a QEMU command
// emulates, and the library path that a host program gets there.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "arch/native.h"
#include "arch/qemu_targets.h"
#include "common/talloc.h"
#include "elf_image.h"
#include "execve/elf.h"
#include "execve/ldso.h"
#include "fixture.h"
#include "tracee/tracee.h"

namespace
{

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The lowest free descriptor number: unchanged after a call means nothing was left open.
int next_fd()
{
    // dup() hands out the lowest free number, and the copy is closed at once so that the probe
    // itself takes up nothing. Descriptor 0 has to be open for this to tell anything.
    int fd = dup(0);
    close(fd);
    return fd;
}

// Gives three program headers and no payload, so the 64-bit file is 64 + 3 * 56 = 232 bytes and
// the 32-bit one 52 + 3 * 32 = 148. The second load's offset, 0x1e30, lies past that end: these
// tests need the headers, not the contents of segments.
ElfImage valid_static(bool class32 = false)
{
    ElfImage image;
    image.class32 = class32;
    image.machine = native_arch.elf_machine;
    image.segments = two_loads(0x400000);
    image.segments.push_back({PT_GNU_STACK, PF_R | PF_W, 0, 0, 0, 0});
    return image;
}

// As the kernel: a header is read in full, the magic must match, and the class is not looked at.
TEST(OpenElf, RefusesWhatIsNoUsableElf)
{
    TempDir dir{"elf"};
    ASSERT_FALSE(dir.path.empty());
    std::vector<unsigned char> elf = valid_static().bytes();
    // The magic is intact in these 40 bytes, so length alone is what makes the case fail.
    std::vector<unsigned char> truncated(elf.begin(), elf.begin() + 40);
    std::vector<unsigned char> class0 = elf, class3 = elf, bad_magic = elf;
    class0[EI_CLASS] = 0;
    class3[EI_CLASS] = 3;
    // Spoils the last byte of the magic in a file of full length, which is why the error is
    // -ENOEXEC and not the -EIO of a short read.
    bad_magic[3] = 'G';
    // A valid 32-bit header whose file ends before the 64 bytes read.
    std::vector<unsigned char> short32 = valid_static(true).bytes();
    // An Elf32_Ehdr takes 52 bytes, so the header itself is still whole at 60.
    short32.resize(60);

    const struct {
        const char *name;
        std::vector<unsigned char> bytes;
        int expected; // 0: a descriptor
    } cases[] = {
        {"script", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'}, -EIO},
        {"empty", {}, -EIO},
        {"forty bytes of an ELF", truncated, -EIO},
        {"32-bit shorter than 64 bytes", short32, -EIO},
        {"bad magic", bad_magic, -ENOEXEC},
        {"class 0", class0, 0},
        {"class 3", class3, 0},
    };
    // Taken once before the loop, so a descriptor left open by one case shows in that case and in
    // those after it.
    int free_fd = next_fd();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("file", c.bytes);
        ElfHeader header;
        int fd = open_elf(path.c_str(), &header);
        if (c.expected == 0) {
            EXPECT_GE(fd, 0);
            // Has to come before the check below, which would otherwise find this descriptor's
            // number taken.
            close(fd);
        } else {
            EXPECT_EQ(fd, c.expected);
        }
        EXPECT_EQ(next_fd(), free_fd) << "descriptor left open";
    }

    ElfHeader header;
    EXPECT_EQ(open_elf((dir.path + "/missing").c_str(), &header), -ENOENT);
    // On Linux a directory can be opened for reading and it is the read that fails with EISDIR, so
    // an early return here could leave a descriptor behind; the next check would show it.
    EXPECT_EQ(open_elf(dir.path.c_str(), &header), -EISDIR);
    EXPECT_EQ(next_fd(), free_fd);
}

TEST(OpenElf, ReadsBothClassesThroughTheirLayout)
{
    TempDir dir{"elf"};
    for (bool class32 : {false, true}) {
        SCOPED_TRACE(class32 ? "32-bit" : "64-bit");
        ElfImage image = valid_static(class32);
        // The type and the entry point differ from the defaults of ElfImage, so the values read
        // back must come from this file. The two classes also differ in what follows: table offset
        // 64 and entry size 56 for 64-bit, 52 and 32 for 32-bit.
        image.type = ET_DYN;
        image.entry = 0x1234;
        std::string path = dir.write("file", image.bytes());

        ElfHeader header;
        int fd = open_elf(path.c_str(), &header);
        // Stops the test here on failure, since the getters below need a header that was filled
        // in.
        ASSERT_GE(fd, 0);
        EXPECT_EQ(is_elf_class32(&header), class32);
        EXPECT_EQ(get_elf_type(&header), word_t{ET_DYN});
        EXPECT_EQ(get_elf_machine(&header), native_arch.elf_machine);
        EXPECT_EQ(get_elf_entry(&header), word_t{0x1234});
        EXPECT_EQ(get_elf_phoff(&header), image.header_size());
        EXPECT_EQ(get_elf_phentsize(&header), image.entry_size());
        EXPECT_EQ(get_elf_phnum(&header), word_t{3});
        close(fd);
    }
}

struct Visit {
    std::vector<word_t> types;
    std::vector<word_t> vaddrs;
    size_t stop_at = 0; // 1-based; 0: never stop
};

// Records first and compares afterwards, so the header that stops the walk is recorded too. With
// stop_at 2 the first call returns 0 and the second returns 1; with stop_at 0 the size, at least 1
// by then, can't match.
int record_visit(const ElfHeader *header, const ProgramHeader *program_header, void *data)
{
    auto *visit = static_cast<Visit *>(data);
    visit->types.push_back(get_ph_type(header, program_header));
    visit->vaddrs.push_back(get_ph_vaddr(header, program_header));
    return visit->types.size() == visit->stop_at ? 1 : 0;
}

class IterateProgramHeaders : public testing::Test
{
  protected:
    void SetUp() override
    {
        tracee = new_dummy_tracee(nullptr);
        ASSERT_NE(tracee, nullptr);
        tracee->tool_name = "ovrin";
    }
    void TearDown() override { talloc_free(tracee); }

    // Opens the image and walks its headers, from the descriptor alone and again with the file's
    // head, which must agree; the descriptor number goes to `fd_seen`.
    int walk(const ElfImage &image, Visit *visit, int *fd_seen = nullptr)
    {
        return walk_bytes(image.bytes(), visit, fd_seen);
    }

    // Takes raw bytes so that a test can move the table or cut the file. If open_elf() fails, its
    // error is returned and neither `visit` nor `fd_seen` is touched. The descriptor is closed
    // before returning, so `fd_seen` receives a number that is no longer open.
    int walk_bytes(const std::vector<unsigned char> &bytes, Visit *visit, int *fd_seen = nullptr)
    {
        std::string path = dir.write("file", bytes);
        ElfHeader header;
        int fd = open_elf(path.c_str(), &header);
        if (fd < 0)
            return fd;
        if (fd_seen != nullptr)
            *fd_seen = fd;
        int status = iterate_program_headers(tracee, fd, &header, record_visit, visit);
        FileHead head;
        EXPECT_EQ(read_file_head(fd, &head), 0);
        Visit from_head;
        // The second walk gets a record of its own but must stop at the same header, or the two
        // lists could not be compared.
        from_head.stop_at = visit->stop_at;
        EXPECT_EQ(iterate_program_headers(tracee, fd, &header, record_visit, &from_head, &head),
                  status);
        EXPECT_EQ(from_head.types, visit->types);
        EXPECT_EQ(from_head.vaddrs, visit->vaddrs);
        close(fd);
        return status;
    }

    TempDir dir{"elf"};
    Tracee *tracee = nullptr;
};

TEST_F(IterateProgramHeaders, VisitsEveryHeaderInFileOrderForBothClasses)
{
    for (bool class32 : {false, true}) {
        SCOPED_TRACE(class32 ? "32-bit" : "64-bit");
        Visit visit;
        EXPECT_EQ(walk(valid_static(class32), &visit), 0);
        EXPECT_EQ(visit.types, (std::vector<word_t>{PT_LOAD, PT_LOAD, PT_GNU_STACK}));
        // The second load lies 0x2e30 above the base of 0x400000; the stack header has no address.
        EXPECT_EQ(visit.vaddrs, (std::vector<word_t>{0x400000, 0x402e30, 0}));
    }
}

TEST_F(IterateProgramHeaders, CallbackStopsTheWalkWithItsValue)
{
    Visit visit;
    // Stops at the second of three headers, so a walk that ignored the callback's value would
    // record a third.
    visit.stop_at = 2;
    EXPECT_EQ(walk(valid_static(), &visit), 1);
    EXPECT_EQ(visit.types.size(), 2u);
}

TEST_F(IterateProgramHeaders, RefusesTablesItCannotRead)
{
    ElfImage wide64 = valid_static();
    // Each size is wrong for its class: 64-bit entries take 56 bytes and 32-bit ones 32. The next
    // two images each use the size that belongs to the other class.
    wide64.phentsize = 64;
    ElfImage wide32 = valid_static(true);
    wide32.phentsize = 56;
    ElfImage narrow64 = valid_static();
    narrow64.phentsize = 32;
    ElfImage extended = valid_static();
    // PN_XNUM says that the real count is kept in the first section header, which these images
    // don't have.
    extended.phnum = PN_XNUM;
    ElfImage beyond_file = valid_static();
    // 40 entries take 2240 bytes, less than a page, so it is the end of the 232-byte file that
    // gets in the way.
    beyond_file.phnum = 40;
    ElfImage table_outside = valid_static();
    table_outside.phoff = 1 << 20;
    ElfImage over_a_page = valid_static();
    // This makes 4144 bytes, just over a 4096-byte page; 73 entries would take 4088 and fit.
    over_a_page.phnum = 74; // 74 * 56 bytes

    // What the kernel refuses as no program of its own, without a word.
    const struct {
        const char *name;
        ElfImage image;
    } cases[] = {
        {"64-bit with 64-byte entries", wide64},
        {"32-bit with 56-byte entries", wide32},
        {"64-bit with 32-byte entries", narrow64},
        {"extended numbering", extended},
        {"a table larger than a page", over_a_page},
        {"more headers than the file holds", beyond_file},
        {"table beyond the end of the file", table_outside},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Visit visit;
        int fd = -1;
        // Capturing must end with GetCapturedStderr() before the next case starts it again, as
        // gtest allows one capture of a stream at a time.
        CaptureStderr();
        int status = walk(c.image, &visit, &fd);
        std::string messages = GetCapturedStderr();
        EXPECT_EQ(status, -ENOEXEC);
        EXPECT_EQ(messages, "");
        // Whatever was read in full before the short read was visited.
        EXPECT_LE(visit.types.size(), c.image.segments.size());
    }
}

// The table is read wherever it lies against the part of the file read first.
TEST_F(IterateProgramHeaders, FindsTheTableAnywhereInTheFile)
{
    for (size_t offset : {size_t{200}, size_t{1000}, size_t{1024}, size_t{5000}}) {
        SCOPED_TRACE(offset);
        ElfImage image = valid_static();
        image.phoff = static_cast<int64_t>(offset);
        std::vector<unsigned char> bytes = image.bytes();
        size_t table_size = image.segments.size() * image.entry_size();
        // bytes() writes the entries right after the file header whatever `phoff` says, so they
        // are moved by hand. They go through a separate vector because the resize may reallocate,
        // and because at offset 200 the new place overlaps the old one, which spans bytes 64 to
        // 231.
        std::vector<unsigned char> table(bytes.begin() + image.header_size(),
                                         bytes.begin() + image.header_size() + table_size);
        // Leaves 100 bytes after the table, so that it doesn't end with the file: at offset 200
        // the table ends at 368 and the file at 468.
        bytes.resize(std::max(bytes.size(), offset + table_size + 100));
        std::copy(table.begin(), table.end(), bytes.begin() + offset);
        Visit visit;
        EXPECT_EQ(walk_bytes(bytes, &visit), 0);
        EXPECT_EQ(visit.types, (std::vector<word_t>{PT_LOAD, PT_LOAD, PT_GNU_STACK}));

        // Cut within its last entry.
        bytes.resize(offset + table_size - 1);
        Visit cut;
        EXPECT_EQ(walk_bytes(bytes, &cut), -ENOEXEC);
        EXPECT_EQ(cut.types, (std::vector<word_t>{PT_LOAD, PT_LOAD}));
    }
}

// The kernel refuses a program without program headers.
TEST_F(IterateProgramHeaders, NoHeadersIsNoProgram)
{
    ElfImage image = valid_static();
    // The three entries are still in the file; the count alone says that there are none.
    image.phnum = 0;
    Visit visit;
    EXPECT_EQ(walk(image, &visit), -ENOEXEC);
    EXPECT_TRUE(visit.types.empty());
}

TEST(FindProgramHeader, MatchesTypeAndAddressRange)
{
    ElfHeader header = {};
    // The class byte is all that is set in the header, as it decides which layout of the program
    // header the getters read.
    header.bytes[EI_CLASS] = ELFCLASS64;
    auto segment = [](uint32_t type, word_t vaddr, word_t memsz) {
        ProgramHeader ph = {};
        ph.class64.p_type = type;
        ph.class64.p_vaddr = vaddr;
        ph.class64.p_memsz = memsz;
        return ph;
    };
    // All ones stands for "don't look at the address". The wrapping case below therefore asks for
    // one less than that.
    const word_t ANY = static_cast<word_t>(-1);
    // A match needs vaddr <= address <= vaddr + memsz, so 0x1100 still belongs to a segment of
    // 0x100 bytes at 0x1000 and 0x1101 doesn't. An empty segment holds no address, not even its
    // own start. The wrapping one starts 0xf below the top and its end wraps to 0x10, so an
    // address near the top lies above that end and is refused.
    const struct {
        const char *name;
        ProgramHeader ph;
        word_t type;
        word_t address;
        int expected;
    } cases[] = {
        {"other type", segment(PT_LOAD, 0x1000, 0x100), PT_DYNAMIC, ANY, 0},
        {"any address", segment(PT_DYNAMIC, 0x1000, 0x100), PT_DYNAMIC, ANY, 1},
        {"start", segment(PT_LOAD, 0x1000, 0x100), PT_LOAD, 0x1000, 1},
        {"end inclusive", segment(PT_LOAD, 0x1000, 0x100), PT_LOAD, 0x1100, 1},
        {"past the end", segment(PT_LOAD, 0x1000, 0x100), PT_LOAD, 0x1101, 0},
        {"below", segment(PT_LOAD, 0x1000, 0x100), PT_LOAD, 0xfff, 0},
        {"empty segment", segment(PT_LOAD, 0x1000, 0), PT_LOAD, 0x1000, 0},
        {"empty segment, any address", segment(PT_LOAD, 0x1000, 0), PT_LOAD, ANY, 1},
        {"wrapping segment", segment(PT_LOAD, ~word_t{0} - 0xf, 0x20), PT_LOAD, ~word_t{0} - 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed for each case. Every segment here has a nonzero type, so the two compare equal
        // only if the header was copied.
        ProgramHeader found = {};
        FindProgramHeaderData data = {&found, c.type, c.address};
        EXPECT_EQ(find_program_header(&header, &c.ph, &data), c.expected);
        // A header of the wanted type is copied, matching or not.
        bool copied = get_ph_type(&header, &c.ph) == c.type;
        EXPECT_EQ(memcmp(&found, &c.ph, sizeof(found)) == 0, copied);
    }
}

class IsHostElf : public testing::Test
{
  protected:
    void SetUp() override
    {
        // The variable's state is remembered after the first look, so it is removed first and then
        // forgotten. Doing this here and in TearDown() keeps an inherited setting, or one left by
        // another test, from deciding the result.
        unsetenv("OVRIN_FORCE_FOREIGN_BINARY");
        forget_force_foreign_binary();
        tracee = new_dummy_tracee(nullptr);
        ASSERT_NE(tracee, nullptr);
        tracee->tool_name = "ovrin";
        // An argument list in the form of argv, ended by a null pointer. The string is static and
        // the vector a member because `tracee->qemu` points into them for the length of a test.
        static char qemu_path[] = "/usr/bin/qemu-foreign";
        qemu = {qemu_path, nullptr};
        ElfImage native = valid_static();
        ElfImage foreign = valid_static();
        // The foreign file differs from the native one in its machine alone: x86-64 on an AArch64
        // host, AArch64 on others.
        foreign.machine = native_arch.elf_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
        native_path = dir.write("native", native.bytes());
        foreign_path = dir.write("foreign", foreign.bytes());
        script_path = dir.write("script", std::string("#!/bin/sh\n"));
    }
    void TearDown() override
    {
        unsetenv("OVRIN_FORCE_FOREIGN_BINARY");
        forget_force_foreign_binary();
        talloc_free(tracee);
    }

    TempDir dir{"elf"};
    Tracee *tracee = nullptr;
    std::vector<char *> qemu;
    std::string native_path, foreign_path, script_path;
};

TEST_F(IsHostElf, OnlyNativeElfsInQemuMode)
{
    EXPECT_FALSE(is_host_elf(tracee, native_path.c_str())) << "not in QEMU mode";
    EXPECT_FALSE(is_host_elf(nullptr, native_path.c_str()));

    // A command here is what puts the tracee in QEMU mode; the same native file was refused just
    // above without it.
    tracee->qemu = qemu.data();
    CaptureStderr();
    EXPECT_TRUE(is_host_elf(tracee, native_path.c_str()));
    EXPECT_FALSE(is_host_elf(tracee, foreign_path.c_str()));
    EXPECT_FALSE(is_host_elf(tracee, script_path.c_str()));
    EXPECT_FALSE(is_host_elf(tracee, (dir.path + "/missing").c_str()));
    EXPECT_EQ(GetCapturedStderr(), "") << "no message below verbosity 1";

    // The message starts with the `tool_name` given in SetUp().
    tracee->verbose = 1;
    CaptureStderr();
    EXPECT_TRUE(is_host_elf(tracee, native_path.c_str()));
    EXPECT_EQ(GetCapturedStderr(), "ovrin info: '" + native_path + "' is a host ELF\n");
}

TEST_F(IsHostElf, ForcedForeignEvenWhenSetEmpty)
{
    tracee->qemu = qemu.data();
    // Being set is what counts, not the value: an empty string forces it as well.
    setenv("OVRIN_FORCE_FOREIGN_BINARY", "", 1);
    EXPECT_FALSE(is_host_elf(tracee, native_path.c_str()));
    // Read once: removing the variable later changes nothing.
    unsetenv("OVRIN_FORCE_FOREIGN_BINARY");
    EXPECT_FALSE(is_host_elf(tracee, native_path.c_str()));
}

} // namespace

TEST(QemuTarget, MachineComesFromTheCommandsName)
{
    // The last component of the path must start with "qemu-"; a trailing "-static" is dropped and
    // the rest must name a known processor. So "/opt/qemu-x86_64-static" gives "x86_64", while
    // "/qemu-aarch64/runner" fails on "runner", "qemu--static" leaves an empty name, and
    // "aarch64-dynamic" names nothing. 0 means no machine.
    const struct {
        const char *name;
        uint16_t machine;
    } cases[] = {
        {"/usr/bin/qemu-aarch64", EM_AARCH64},
        {"qemu-aarch64-static", EM_AARCH64},
        {"/opt/qemu-x86_64-static", EM_X86_64},
        {"qemu-arm", EM_ARM},
        {"qemu-riscv64", EM_RISCV},
        {"/qemu-aarch64/runner", 0},
        {"qemu-", 0},
        {"qemu--static", 0},
        {"qemu-aarch64-dynamic", 0},
        {"box64", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(get_qemu_target_machine(c.name), c.machine) << c.name;
}

TEST(HostLdsoPaths, OrderAndPrefixes)
{
    const char *defaults = "/lib:/usr/lib";
    // The order is rpath, initial, runpath, defaults, and rpath is left out when there is a
    // runpath. Absolute entries get the /host-rootfs prefix, while "rel" and "$ORIGIN/../lib" stay
    // as they are. Empty entries vanish instead of leaving stray colons: "::/t:" adds just
    // "/host-rootfs/t".
    const struct {
        const char *name;
        const char *rpath, *initial, *runpath;
        const char *expected;
    } cases[] = {
        {"none", nullptr, "/", nullptr, "/host-rootfs/:/host-rootfs/lib:/host-rootfs/usr/lib"},
        {"rpath", "/r:rel", "/t", nullptr,
         "/host-rootfs/r:rel:/host-rootfs/t:/host-rootfs/lib:/host-rootfs/usr/lib"},
        {"runpath ignores rpath", "/r", "/t", "/n:$ORIGIN/../lib",
         "/host-rootfs/t:/host-rootfs/n:$ORIGIN/../lib:/host-rootfs/lib:/host-rootfs/usr/lib"},
        {"empty entries", nullptr, "::/t:", "",
         "/host-rootfs/t:/host-rootfs/lib:/host-rootfs/usr/lib"},
        {"empty initial", nullptr, "", nullptr, "/host-rootfs/lib:/host-rootfs/usr/lib"},
    };
    for (const auto &c : cases) {
        char buffer[256];
        EXPECT_EQ(
            build_host_ldso_paths(buffer, sizeof(buffer), c.rpath, c.initial, c.runpath, defaults),
            0)
            << c.name;
        EXPECT_STREQ(buffer, c.expected) << c.name;
    }
    // The whole text with its terminator must fit.
    std::string fits = "/host-rootfs/lib:/host-rootfs/usr/lib";
    // The text has 16 + 1 + 20 = 37 characters, so 38 bytes are enough and 37 give -E2BIG.
    std::vector<char> exact(fits.size() + 1);
    EXPECT_EQ(build_host_ldso_paths(exact.data(), exact.size(), nullptr, "", nullptr, defaults), 0);
    EXPECT_EQ(build_host_ldso_paths(exact.data(), exact.size() - 1, nullptr, "", nullptr, defaults),
              -E2BIG);
}
