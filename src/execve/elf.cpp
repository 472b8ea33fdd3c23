#include "execve/elf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "arch/native.h"
#include "common/note.h"
#include "execve/load_info.h"
#include "tracee/tracee.h"

// Reads up to `size` bytes, going on after short reads: the count read, or -errno.
static ssize_t read_fully(int fd, void *buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t status = read(fd, static_cast<char *>(buffer) + done, size - done);
        if (status < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        if (status == 0)
            break;
        done += static_cast<size_t>(status);
    }
    return static_cast<ssize_t>(done);
}

int open_elf(const char *host_path, ElfHeader *header)
{
    int fd = open(host_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;

    ssize_t status = read_fully(fd, header->bytes, sizeof(header->bytes));
    if (status < 0) {
        close(fd);
        return static_cast<int>(status);
    }

    // The kernel reads a header of its own size in full, and looks at the machine rather than
    // the class: any class but 32-bit reads as this processor's.
    int refusal = 0;
    if (static_cast<size_t>(status) < sizeof(header->bytes))
        refusal = -EIO;
    else if (memcmp(header->bytes, ELFMAG, SELFMAG) != 0)
        refusal = -ENOEXEC;
    if (refusal < 0) {
        close(fd);
        return refusal;
    }
    return fd;
}

int iterate_program_headers(const Tracee *, int fd, const ElfHeader *header,
                            ProgramHeaderCallback callback, void *data)
{
    word_t nb_headers = get_elf_phnum(header);
    word_t header_size = get_elf_phentsize(header);
    word_t table_offset = get_elf_phoff(header);

    // The kernel's limits: entries of its own size (also what keeps every read within the
    // ProgramHeader storage), one entry at least and a table of at most a page, no extended
    // numbering.
    word_t expected_size = is_elf_class32(header) ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr);
    if (header_size != expected_size || nb_headers == 0 || nb_headers == PN_XNUM ||
        nb_headers * header_size > get_page_size())
        return -ENOEXEC;

    if (lseek(fd, static_cast<off_t>(table_offset), SEEK_SET) < 0)
        return -errno;

    for (word_t i = 0; i < nb_headers; i++) {
        ProgramHeader program_header = {};
        ssize_t status = read_fully(fd, program_header.bytes, header_size);
        if (status < 0)
            return static_cast<int>(status);
        if (static_cast<word_t>(status) != header_size)
            return -ENOEXEC;

        int result = callback(header, &program_header, data);
        if (result != 0)
            return result;
    }
    return 0;
}

int find_program_header(const ElfHeader *header, const ProgramHeader *program_header, void *data)
{
    auto *wanted = static_cast<FindProgramHeaderData *>(data);

    if (get_ph_type(header, program_header) != wanted->type)
        return 0;

    *wanted->program_header = *program_header;

    if (wanted->address == static_cast<word_t>(-1))
        return 1;

    word_t start = get_ph_vaddr(header, program_header);
    word_t end = start + get_ph_memsz(header, program_header);
    return (start < end && start <= wanted->address && wanted->address <= end) ? 1 : 0;
}

// -1: not read yet; otherwise whether OVRIN_FORCE_FOREIGN_BINARY was set.
static int force_foreign_binary = -1;

void forget_force_foreign_binary()
{
    force_foreign_binary = -1;
}

bool is_host_elf(const Tracee *tracee, const char *host_path)
{
    if (force_foreign_binary < 0)
        force_foreign_binary = getenv("OVRIN_FORCE_FOREIGN_BINARY") != nullptr ? 1 : 0;
    if (force_foreign_binary != 0)
        return false;

    if (tracee == nullptr || tracee->qemu == nullptr)
        return false;

    ElfHeader header;
    int fd = open_elf(host_path, &header);
    if (fd < 0)
        return false;
    close(fd);

    if (get_elf_machine(&header) != native_arch.elf_machine)
        return false;

    if (tracee->verbose >= 1)
        note(tracee, INFO, INTERNAL, "'%s' is a host ELF", host_path);
    return true;
}
