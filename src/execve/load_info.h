#pragma once

// What an execve loads: the program's mappings, its interpreter, its stack's protection.

#include <sys/stat.h>

#include "arch/arch.h"
#include "common/fd.h"
#include "common/types.h"
#include "execve/elf.h"

struct Tracee;

// Flags of the two kinds of mapping; MAP_ANONYMOUS tells them apart.
constexpr word_t MAPPING_FILE_FLAGS = 0x12;      // MAP_PRIVATE | MAP_FIXED
constexpr word_t MAPPING_ANONYMOUS_FLAGS = 0x32; // MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS

struct Mapping {
    word_t addr;         // page-aligned
    word_t length;       // a multiple of the page size
    word_t clear_length; // bytes at the end to zero after mapping
    word_t prot;         // PROT_*
    word_t flags;        // MAPPING_FILE_FLAGS or MAPPING_ANONYMOUS_FLAGS
    word_t fd;           // always -1: the loader uses its own descriptor
    word_t offset;       // page-aligned file offset, 0 for an anonymous mapping
};
static_assert(sizeof(Mapping) == 7 * sizeof(word_t));

// A zeroed chunk named "LoadInfo": the program's is a child of the tracee, the interpreter's
// a child of the program's.
struct LoadInfo {
    char *host_path;   // child of the record
    char *user_path;   // the path the loader opens, as the guest names it
    char *raw_path;    // as given to execve; the very same string as user_path when equal
    Mapping *mappings; // resizable array named "Mapping", child of the record; null before
                       // the first PT_LOAD
    ElfHeader elf_header;
    dev_t dev; // the file's identity, for the ETXTBSY of its writers
    ino_t ino;
    bool needs_executable_stack;
    LoadInfo *interp;
    // AT_EXECFN as the kernel gives it, where that is not raw_path: "/dev/fd/N" for a program
    // run through a descriptor.
    char *exec_name;
};

// A program file as the checks of an execve found it, opened once for all its reads.
struct ExecFile {
    struct stat info;
    UniqueFd fd;
    int open_error; // -errno of the open, reported at the first read
    FileHead head;
    bool head_read;
};

// Opens `host_path` for an ExecFile without the checks (its `info` from the open file): 0 or
// -errno.
int open_exec_file(const char *host_path, ExecFile *file);

// The head of the file, read once: 0 or -errno.
int read_exec_head(ExecFile *file);

// The data of add_load_info.
struct AddLoadInfoData {
    LoadInfo *load_info;
    Tracee *tracee;
    const ExecFile *file;  // the open file, for the interpreter path
    ExecFile *interp_file; // receives the interpreter's, checked
};

// Number of elements of `load_info->mappings`.
size_t count_mappings(const LoadInfo *load_info);

// The page size of this process (read once).
word_t get_page_size();

// Program-header callback: records PT_LOAD, PT_INTERP and PT_GNU_STACK headers into the
// AddLoadInfoData's record; 0 to go on, -errno to stop.
int add_load_info(const ElfHeader *header, const ProgramHeader *program_header, void *data);

// Appends the mappings of one PT_LOAD header, read through the class of the record's ELF
// header: 0 or -ENOMEM (-ENOEXEC when its addresses wrap around).
int add_mapping(const Tracee *tracee, LoadInfo *load_info, const ProgramHeader *program_header);

// Fills `load_info` (whose host_path is set) from its open `file`: ELF header, mappings and, for
// a PT_INTERP, a nested interpreter record with its paths, whose file goes to `interp_file`.
// 0 or -errno: -ENOEXEC for no ELF of
// this processor, and for an interpreter (`is_interpreter`) shorter than a header, -EIO.
int extract_load_info(Tracee *tracee, LoadInfo *load_info, bool is_interpreter, ExecFile *file,
                      ExecFile *interp_file);

// The whole collection for an execve: extract_load_info on the program, then on its
// interpreter (whose own interpreter is discarded), then the load bases. `program` is the
// program's file as the checks opened it; null opens it here. 0 or -errno.
int build_load_info(Tracee *tracee, LoadInfo *load_info, ExecFile *program = nullptr);

// Moves a position-independent image (ET_DYN linked at 0) to `base`.
void apply_load_base(LoadInfo *load_info, word_t base);

struct LoadBases {
    word_t program;
    word_t interpreter;
};

// The bases of a position-independent program and of its interpreter in `arch`: its fixed ones
// without randomization, else moved by the bits of `random` as far as the processor's ranges
// allow.
LoadBases choose_load_bases(const ArchInfo &arch, bool randomize, uint64_t random);

// The program to its base, then its interpreter, if any, to its own.
void apply_load_bases(LoadInfo *load_info, const LoadBases &bases);
