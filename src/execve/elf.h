#pragma once

// Reading what the system needs from ELF files on the host: the file header, the program
// headers, and the machine. Plain file descriptors only; no tracee memory.

#include <elf.h>
#include <sys/types.h>

#include "common/types.h"

struct Tracee;

// The first 64 bytes of a file, read in one block; which layout applies depends on the class.
union ElfHeader {
    unsigned char bytes[64];
    Elf32_Ehdr class32;
    Elf64_Ehdr class64;
};
static_assert(sizeof(ElfHeader) == 64);

// One program header; a 32-bit file uses the first 32 bytes only.
union ProgramHeader {
    unsigned char bytes[56];
    Elf32_Phdr class32;
    Elf64_Phdr class64;
};
static_assert(sizeof(ProgramHeader) == 56);

// Returns 0 to go on with the walk; anything else stops it with that value.
using ProgramHeaderCallback = int (*)(const ElfHeader *header, const ProgramHeader *program_header,
                                      void *data);

// The data of find_program_header.
struct FindProgramHeaderData {
    ProgramHeader *program_header; // receives a copy of the last header of the wanted type
    word_t type;
    word_t address; // -1: any header of that type matches
};

inline bool is_elf_class32(const ElfHeader *header)
{
    return header->bytes[EI_CLASS] == ELFCLASS32;
}

// Field access through the class.
#define OVRIN_ELF_FIELD(header, record, field)                                                     \
    (is_elf_class32(header) ? static_cast<word_t>((record)->class32.field)                         \
                            : static_cast<word_t>((record)->class64.field))

inline word_t get_elf_type(const ElfHeader *h)
{
    return OVRIN_ELF_FIELD(h, h, e_type);
}
inline word_t get_elf_machine(const ElfHeader *h)
{
    return OVRIN_ELF_FIELD(h, h, e_machine);
}
inline word_t get_elf_entry(const ElfHeader *h)
{
    return OVRIN_ELF_FIELD(h, h, e_entry);
}
inline word_t get_elf_phoff(const ElfHeader *h)
{
    return OVRIN_ELF_FIELD(h, h, e_phoff);
}
inline word_t get_elf_phentsize(const ElfHeader *h)
{
    return OVRIN_ELF_FIELD(h, h, e_phentsize);
}
inline word_t get_elf_phnum(const ElfHeader *h)
{
    return OVRIN_ELF_FIELD(h, h, e_phnum);
}

inline word_t get_ph_type(const ElfHeader *h, const ProgramHeader *p)
{
    return OVRIN_ELF_FIELD(h, p, p_type);
}
inline word_t get_ph_flags(const ElfHeader *h, const ProgramHeader *p)
{
    return OVRIN_ELF_FIELD(h, p, p_flags);
}
inline word_t get_ph_offset(const ElfHeader *h, const ProgramHeader *p)
{
    return OVRIN_ELF_FIELD(h, p, p_offset);
}
inline word_t get_ph_vaddr(const ElfHeader *h, const ProgramHeader *p)
{
    return OVRIN_ELF_FIELD(h, p, p_vaddr);
}
inline word_t get_ph_filesz(const ElfHeader *h, const ProgramHeader *p)
{
    return OVRIN_ELF_FIELD(h, p, p_filesz);
}
inline word_t get_ph_memsz(const ElfHeader *h, const ProgramHeader *p)
{
    return OVRIN_ELF_FIELD(h, p, p_memsz);
}

// The first bytes of a file, read in one call for its "#!" line, its ELF header and, in most
// programs, its program headers.
struct FileHead {
    unsigned char bytes[1024];
    size_t size; // fewer than the buffer's: the file ends there
};

// 0, or -errno.
int read_file_head(int fd, FileHead *head);

// Reads up to `size` bytes at `offset`, from `head` (which may be null) when they lie there: the
// count read, fewer only at the end of the file, or -errno.
ssize_t read_file_at(int fd, const FileHead *head, void *buffer, size_t size, word_t offset);

// The header at the head of a file: 0, -ENOEXEC for no ELF, -EIO for a file shorter than a
// header.
int parse_elf_header(const FileHead *head, ElfHeader *header);

// A read-only descriptor, or -errno (the errors of parse_elf_header).
int open_elf(const char *host_path, ElfHeader *header);

// Calls `callback` on each program header in file order: 0 when all were visited, the
// callback's non-zero value when it stopped the walk, or -errno. The table is read from `head`
// when it lies there, else in one read of `fd`. The tracee is for messages.
int iterate_program_headers(const Tracee *tracee, int fd, const ElfHeader *header,
                            ProgramHeaderCallback callback, void *data,
                            const FileHead *head = nullptr);

// Program-header callback: 1 when the header has the wanted type (and covers the wanted
// address, unless that is -1), else 0. `data` is a FindProgramHeaderData.
int find_program_header(const ElfHeader *header, const ProgramHeader *program_header, void *data);

// Whether the tracee runs in QEMU mode and `host_path` is an ELF for this host's machine.
bool is_host_elf(const Tracee *tracee, const char *host_path);

// Makes the next is_host_elf read OVRIN_FORCE_FOREIGN_BINARY again (tests).
void forget_force_foreign_binary();
