#include "execve/elf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <new>
#include <unistd.h>

#include "arch/native.h"
#include "common/fd.h"
#include "common/note.h"
#include "execve/load_info.h"
#include "path/view.h"
#include "tracee/tracee.h"

int read_file_head(int fd, FileHead *head)
{
    ssize_t count = pread_fully(fd, head->bytes, sizeof(head->bytes), 0);
    if (count < 0)
        return static_cast<int>(count);
    head->size = static_cast<size_t>(count);
    return 0;
}

ssize_t read_file_at(int fd, const FileHead *head, void *buffer, size_t size, word_t offset)
{
    // What pread says of a range that ends beyond the largest offset.
    if (offset > static_cast<word_t>(std::numeric_limits<off_t>::max()) - size)
        return -EINVAL;
    // A head shorter than its buffer holds the whole file.
    bool whole = head != nullptr && head->size < sizeof(head->bytes);
    if (head != nullptr && offset <= head->size && (whole || size <= head->size - offset)) {
        size_t count = size < head->size - offset ? size : head->size - offset;
        memcpy(buffer, head->bytes + offset, count);
        return static_cast<ssize_t>(count);
    }
    if (head != nullptr && whole)
        return 0;
    return pread_fully(fd, buffer, size, static_cast<off_t>(offset));
}

int parse_elf_header(const FileHead *head, ElfHeader *header)
{
    // The kernel reads a header of its own size in full, and looks at the machine rather than
    // the class: any class but 32-bit reads as this processor's.
    if (head->size < sizeof(header->bytes))
        return -EIO;
    memcpy(header->bytes, head->bytes, sizeof(header->bytes));
    if (memcmp(header->bytes, ELFMAG, SELFMAG) != 0)
        return -ENOEXEC;
    return 0;
}

int open_elf(const char *host_path, ElfHeader *header)
{
    char view[HOST_VIEW_MAX];
    UniqueFd fd(open(in_host_view(host_path, view), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return -errno;
    FileHead head;
    int status = read_file_head(fd.get(), &head);
    if (status == 0)
        status = parse_elf_header(&head, header);
    return status < 0 ? status : fd.release();
}

int iterate_program_headers(const Tracee *, int fd, const ElfHeader *header,
                            ProgramHeaderCallback callback, void *data, const FileHead *head)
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
    word_t table_size = nb_headers * header_size;

    std::unique_ptr<unsigned char[]> table(new (std::nothrow) unsigned char[table_size]);
    if (table == nullptr)
        return -ENOMEM;
    ssize_t count = read_file_at(fd, head, table.get(), table_size, table_offset);
    if (count < 0)
        return static_cast<int>(count);
    // A table that the file cuts short still has its whole entries visited first.
    auto available = static_cast<word_t>(count);
    for (word_t i = 0; i < nb_headers; i++) {
        if (available < (i + 1) * header_size)
            return -ENOEXEC;
        ProgramHeader program_header = {};
        memcpy(program_header.bytes, table.get() + i * header_size, header_size);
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
    UniqueFd fd(open_elf(host_path, &header));
    if (!fd.valid())
        return false;

    if (get_elf_machine(&header) != native_arch.elf_machine)
        return false;

    if (tracee->verbose >= 1)
        note(tracee, INFO, INTERNAL, "'%s' is a host ELF", host_path);
    return true;
}
