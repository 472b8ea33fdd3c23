// Arbitrary bytes as an ELF file: opening, walking the program headers, finding headers and
// telling host programs apart must never read out of bounds, and must keep their contracts.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/talloc.h"
#include "execve/elf.h"
#include "fuzz_common.h"
#include "tracee/tracee.h"

namespace
{

struct Walk {
    word_t count;
    word_t fields; // keeps the reads of every field
};

int count_headers(const ElfHeader *header, const ProgramHeader *program_header, void *data)
{
    auto *walk = static_cast<Walk *>(data);
    // Every field through the class, so that both layouts are exercised.
    walk->fields ^= get_ph_type(header, program_header) ^ get_ph_flags(header, program_header) ^
                    get_ph_offset(header, program_header) ^ get_ph_vaddr(header, program_header) ^
                    get_ph_filesz(header, program_header) ^ get_ph_memsz(header, program_header);
    walk->count++;
    // Stop early on some inputs to cover the stop path.
    return get_ph_type(header, program_header) == 0x70000000 ? 7 : 0;
}

Tracee *tracee;
char *qemu[2];
int memfd = -1;
char path[64];

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    tracee = new_dummy_tracee(nullptr);
    tracee->tool_name = "fuzz";
    tracee->verbose = -1; // the warnings of malformed tables would drown the output
    static char qemu_path[] = "/usr/bin/qemu-foreign";
    qemu[0] = qemu_path;
    tracee->qemu = qemu;
    memfd = memfd_create("fuzz-elf", 0);
    snprintf(path, sizeof(path), "/proc/self/fd/%d", memfd);
    return memfd < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_CHECK(ftruncate(memfd, 0) == 0);
    FUZZ_CHECK(pwrite(memfd, data, size, 0) == static_cast<ssize_t>(size));

    ElfHeader header;
    int fd = open_elf(path, &header);
    if (fd < 0) {
        // Shorter than a header, or no ELF magic: the class byte is not looked at.
        FUZZ_CHECK(fd == (size < 64 ? -EIO : -ENOEXEC));
        FUZZ_CHECK(size < 64 || data[0] != 0x7f || data[1] != 'E' || data[2] != 'L' ||
                   data[3] != 'F');
        return 0;
    }

    Walk walk = {};
    int status = iterate_program_headers(tracee, fd, &header, count_headers, &walk);
    FUZZ_CHECK(status == 0 || status == 7 || status == -ENOEXEC || status == -EINVAL);
    if (status == 0)
        FUZZ_CHECK(walk.count == get_elf_phnum(&header));
    FUZZ_CHECK(walk.count <= get_elf_phnum(&header));
    // Each visited header was read in full from the file.
    if (walk.count != 0)
        FUZZ_CHECK(get_elf_phoff(&header) + walk.count * get_elf_phentsize(&header) <= size);

    // Read through the file's head, the table gives the same walk.
    FileHead head;
    FUZZ_CHECK(read_file_head(fd, &head) == 0);
    FUZZ_CHECK(head.size == (size < sizeof(head.bytes) ? size : sizeof(head.bytes)));
    Walk from_head = {};
    FUZZ_CHECK(iterate_program_headers(tracee, fd, &header, count_headers, &from_head, &head) ==
               status);
    FUZZ_CHECK(from_head.count == walk.count && from_head.fields == walk.fields);

    const word_t types[] = {PT_LOAD, PT_INTERP, PT_DYNAMIC};
    for (word_t type : types) {
        ProgramHeader found = {};
        FindProgramHeaderData wanted = {&found, type, get_elf_entry(&header)};
        status = iterate_program_headers(tracee, fd, &header, find_program_header, &wanted);
        FUZZ_CHECK(status == 0 || status == 1 || status == -ENOEXEC || status == -EINVAL);
        if (status == 1) {
            word_t start = get_ph_vaddr(&header, &found);
            word_t end = start + get_ph_memsz(&header, &found);
            FUZZ_CHECK(get_ph_type(&header, &found) == type);
            // An entry of -1 reads as "any address".
            if (wanted.address != static_cast<word_t>(-1))
                FUZZ_CHECK(start < end && start <= wanted.address && wanted.address <= end);
        }
    }
    close(fd);

    (void)is_host_elf(tracee, path);
    return 0;
}
