/*
 * Turns an ELF program and its interpreter into LoadInfo records: what to map where, and the entry
 * point. build_load_info drives the work: extract_load_info checks a file's header and passes its
 * program headers to add_load_info, which adds mappings and, for PT_INTERP, a nested record and
 * the interpreter's file. That file then goes through extract_load_info in turn. The load bases
 * are added last, when both records have their mappings. Nested records, strings and mappings are
 * talloc children of the record they belong to, so freeing the outer one frees them too.
 */
#include "execve/load_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "arch/native.h"
#include "common/talloc.h"
#include "execve/enter.h"
#include "execve/ldso.h"
#include "path/path.h"
#include "path/view.h"
#include "tracee/tracee.h"

// Asked of the system once, with 4096 when that fails. Callers build masks from page_size - 1,
// which relies on a power of two.
word_t get_page_size()
{
    static word_t page_size = 0;
    if (page_size == 0) {
        long size = sysconf(_SC_PAGESIZE);
        page_size = size < 1 ? 4096 : static_cast<word_t>(size);
    }
    return page_size;
}

size_t count_mappings(const LoadInfo *load_info)
{
    if (load_info->mappings == nullptr)
        return 0;
    // The array's talloc size is its only counter, so the array must be sized to exactly the
    // elements in use; spare room would count as mappings.
    return talloc_get_size(load_info->mappings) / sizeof(Mapping);
}

// Appends one element to the record's mappings; null when memory runs out.
static Mapping *append_mapping(LoadInfo *load_info)
{
    size_t count = count_mappings(load_info);
    // The array may move, so pointers to earlier elements are invalid after this call. When it
    // fails, the record keeps its old array.
    auto *mappings = talloc_realloc(load_info, load_info->mappings, Mapping, count + 1);
    if (mappings == nullptr)
        return nullptr;
    talloc_set_name_const(mappings, "Mapping");
    load_info->mappings = mappings;
    mappings[count] = Mapping{};
    return &mappings[count];
}

// Turns one PT_LOAD segment into a file mapping and, when its uninitialised data goes beyond that,
// an anonymous mapping right after it. With 4096-byte pages, vaddr 0x1234, filesz 0x100 and memsz
// 0x3000 give a file mapping from 0x1000 to 0x2000, whose last 0x2000 - 0x1334 = 0xccc bytes are
// to be cleared, and an anonymous one from 0x2000 to 0x5000.
int add_mapping(const Tracee *, LoadInfo *load_info, const ProgramHeader *program_header)
{
    const ElfHeader *header = &load_info->elf_header;
    word_t page_size = get_page_size();
    word_t page_mask = ~(page_size - 1);

    word_t vaddr = get_ph_vaddr(header, program_header);
    word_t filesz = get_ph_filesz(header, program_header);
    word_t memsz = get_ph_memsz(header, program_header);
    word_t offset = get_ph_offset(header, program_header);
    word_t flags = get_ph_flags(header, program_header);

    // The sums below must not wrap: a wrapped end would give the loader a bogus length.
    word_t limit = ~word_t{0} - page_size;
    // Subtracting from the limit avoids the overflow that adding would risk; limit - vaddr can't
    // wrap, as the first test has settled that vaddr is not above it. The page held back in
    // `limit` covers the page_size added below.
    if (vaddr > limit || filesz > limit - vaddr || memsz > limit - vaddr)
        return -ENOEXEC;

    word_t start = vaddr & page_mask;
    word_t end = (vaddr + filesz + page_size) & page_mask;
    word_t prot = ((flags & PF_R) != 0 ? PROT_READ : 0) | ((flags & PF_W) != 0 ? PROT_WRITE : 0) |
                  ((flags & PF_X) != 0 ? PROT_EXEC : 0);

    Mapping *mapping = append_mapping(load_info);
    if (mapping == nullptr)
        return -ENOMEM;
    *mapping = Mapping{
        .addr = start,
        .length = end - start,
        .clear_length = 0,
        .prot = prot,
        .flags = MAPPING_FILE_FLAGS,
        .fd = static_cast<word_t>(-1),
        .offset = offset & page_mask,
    };

    if (memsz <= filesz)
        return 0;

    // The rest of the last file page(s) belongs to the uninitialised data.
    mapping->clear_length = end - (vaddr + filesz);

    word_t bss_end = (vaddr + memsz + page_size) & page_mask;
    // The uninitialised data ends within the pages already mapped, so clearing their tail is
    // enough.
    if (bss_end <= end)
        return 0;

    // clear_length had to be set before this call, which may move the array and leave the old
    // pointer dangling.
    mapping = append_mapping(load_info);
    if (mapping == nullptr)
        return -ENOMEM;
    *mapping = Mapping{
        .addr = end,
        .length = bss_end - end,
        .clear_length = 0,
        .prot = prot,
        .flags = MAPPING_ANONYMOUS_FLAGS,
        .fd = static_cast<word_t>(-1),
        .offset = 0,
    };
    return 0;
}

// Reads the interpreter's path from the PT_INTERP segment, finds its host path and stores both in
// a nested record. The checked file is left in `interp_file` for build_load_info to parse next.
static int add_interpreter(LoadInfo *load_info, Tracee *tracee, const ExecFile *file,
                           ExecFile *interp_file, const ProgramHeader *program_header)
{
    const ElfHeader *header = &load_info->elf_header;

    // The kernel takes the first one.
    if (load_info->interp != nullptr)
        return 0;

    word_t size = get_ph_filesz(header, program_header);
    word_t offset = get_ph_offset(header, program_header);
    // The shortest path is one character and its terminator.
    if (size > OVRIN_PATH_MAX || size < 2)
        return -ENOEXEC;

    LoadInfo *interp = new_zeroed<LoadInfo>(load_info, "LoadInfo");
    if (interp == nullptr)
        return -ENOMEM;
    // Attached before the checks below, so a failure can leave a half-filled interpreter in the
    // record. It is a child of load_info and goes away with it.
    load_info->interp = interp;

    // A text that does not lie within the file can't be read in full.
    word_t file_size = file->info.st_size > 0 ? static_cast<word_t>(file->info.st_size) : 0;
    // Comparing size with what is left after offset avoids a sum that could wrap.
    if (offset > file_size || size > file_size - offset)
        return -EIO;

    char *text = talloc_array(tracee->ctx, char, size + 1);
    if (text == nullptr)
        return -ENOMEM;
    if (read_file_at(file->fd.get(), &file->head, text, size, offset) != static_cast<ssize_t>(size))
        return -EIO;
    // The terminator must be the segment's last byte; the string calls below rely on it.
    if (text[size - 1] != '\0')
        return -ENOEXEC;

    // The interpreter of a host program lives in the host root, seen by the guest there.
    if (tracee->qemu != nullptr && text[0] == '/') {
        text = talloc_asprintf(tracee->ctx, "%s%s", HOST_ROOTFS, text);
        if (text == nullptr)
            return -ENOMEM;
    }

    // The size check above already keeps the plain text below this limit, so it is the added
    // prefix that can exceed it.
    if (strlen(text) >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;

    char host_path[OVRIN_PATH_MAX];
    int status = translate_and_check_exec(tracee, host_path, text, interp_file);
    if (status < 0)
        return status;

    interp->host_path = dup_string(interp, host_path, "$host_path");
    interp->user_path = dup_string(interp, text, "$user_path");
    if (interp->host_path == nullptr || interp->user_path == nullptr)
        return -ENOMEM;
    return 0;
}

// The callback for one program header, with an AddLoadInfoData behind `data`. Types that need no
// work give 0, and errors of the two helpers are returned as they are.
int add_load_info(const ElfHeader *header, const ProgramHeader *program_header, void *data)
{
    auto *context = static_cast<AddLoadInfoData *>(data);

    switch (get_ph_type(header, program_header)) {
    case PT_GNU_STACK:
        // The flag is set here and not cleared, so one executable PT_GNU_STACK header is enough; a
        // file without such a header leaves it as it was.
        if ((get_ph_flags(header, program_header) & PF_X) != 0)
            context->load_info->needs_executable_stack = true;
        return 0;
    case PT_LOAD:
        return add_mapping(context->tracee, context->load_info, program_header);
    case PT_INTERP:
        return add_interpreter(context->load_info, context->tracee, context->file,
                               context->interp_file, program_header);
    default:
        return 0;
    }
}

int open_exec_file(const char *host_path, ExecFile *file)
{
    char view[HOST_VIEW_MAX];
    // O_CLOEXEC keeps the descriptor from passing to a program that this process executes.
    file->fd = UniqueFd(open(in_host_view(host_path, view), O_RDONLY | O_CLOEXEC));
    if (!file->fd.valid() || fstat(file->fd.get(), &file->info) < 0)
        return -errno;
    return 0;
}

int read_exec_head(ExecFile *file)
{
    // A file that could not be opened reports the error recorded in open_error, or -EBADF when
    // there is none.
    if (!file->fd.valid())
        return file->open_error < 0 ? file->open_error : -EBADF;
    if (file->head_read)
        return 0;
    int status = read_file_head(file->fd.get(), &file->head);
    // Marked as read on success alone, so a later call tries again after a failure and otherwise
    // reuses the head.
    file->head_read = status == 0;
    return status;
}

int extract_load_info(Tracee *tracee, LoadInfo *load_info, bool is_interpreter, ExecFile *file,
                      ExecFile *interp_file)
{
    OVRIN_ASSERT(load_info->host_path != nullptr);

    // Either step can give -EIO, and both are judged together below.
    int status = read_exec_head(file);
    if (status == 0)
        status = parse_elf_header(&file->head, &load_info->elf_header);
    // A program shorter than a header is no ELF; an interpreter's short read is an I/O error.
    if (status == -EIO && !is_interpreter)
        return -ENOEXEC;
    if (status < 0)
        return status;
    // Device and inode number together identify the file apart from its path.
    load_info->dev = file->info.st_dev;
    load_info->ino = file->info.st_ino;

    word_t type = get_elf_type(&load_info->elf_header);
    // In QEMU mode the program loaded is QEMU or a host program: always one of this processor.
    if ((type != ET_EXEC && type != ET_DYN) ||
        get_elf_machine(&load_info->elf_header) != native_arch.elf_machine)
        return -ENOEXEC;
    AddLoadInfoData data = {load_info, tracee, file, interp_file};
    // Without PT_LOAD the load goes on, as with the kernel (see build_load_script).
    return iterate_program_headers(tracee, file->fd.get(), &load_info->elf_header, add_load_info,
                                   &data, &file->head);
}

namespace
{

// Fresh bits for each program: seeded once from the kernel, then a step of splitmix64.
uint64_t next_random()
{
    static uint64_t state = 0;
    static bool seeded = false;
    if (!seeded) {
        // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's pool is not
        // ready. The process ID and an address then serve as a weaker seed, and no second attempt
        // is made.
        if (getrandom(&state, sizeof(state), GRND_NONBLOCK) != sizeof(state))
            state = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ULL ^
                    reinterpret_cast<uintptr_t>(&state);
        seeded = true;
    }
    // The state moves by a fixed odd step and the mixing below is not fed back into it, so a value
    // does not recur before the 64-bit state has gone through its whole cycle.
    uint64_t value = (state += 0x9e3779b97f4a7c15ULL);
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

} // namespace

int build_load_info(Tracee *tracee, LoadInfo *load_info, ExecFile *program)
{
    // Owns the file when the caller passes none, and closes it on return; a file from the caller
    // stays the caller's.
    ExecFile opened = {};
    if (program == nullptr) {
        OVRIN_ASSERT(load_info->host_path != nullptr);
        int status = open_exec_file(load_info->host_path, &opened);
        if (status < 0)
            return status;
        program = &opened;
    }
    // Filled while the program's headers are read, then parsed as the interpreter itself.
    ExecFile interp_file = {};
    int status = extract_load_info(tracee, load_info, false, program, &interp_file);
    if (status < 0)
        return status;

    LoadInfo *interp = load_info->interp;
    if (interp != nullptr) {
        // Its own interpreter is checked, then discarded.
        ExecFile unused = {};
        status = extract_load_info(tracee, interp, true, &interp_file, &unused);
        // What the kernel says of an interpreter that is no ELF of this processor.
        if (status == -ENOEXEC)
            return -ELIBBAD;
        if (status < 0)
            return status;
        // The kernel does not chain interpreters either.
        if (interp->interp != nullptr) {
            talloc_free(interp->interp);
            // The pointer has to be cleared along with the memory, or the record would still name
            // a freed interpreter.
            interp->interp = nullptr;
        }
    }

    // ADDR_NO_RANDOMIZE in the tracee's personality gives fixed addresses, and then no random
    // value is drawn.
    bool randomize = (tracee->personality & ADDR_NO_RANDOMIZE) == 0;
    apply_load_bases(load_info,
                     choose_load_bases(native_arch, randomize, randomize ? next_random() : 0));
    return 0;
}

void apply_load_base(LoadInfo *load_info, word_t base)
{
    ElfHeader *header = &load_info->elf_header;
    size_t count = count_mappings(load_info);

    // Just a position-independent file linked at address 0 is moved; ET_EXEC files and shared
    // objects linked elsewhere keep their addresses. The count is tested before the first mapping
    // is read. Once a non-zero base is added, a second call changes nothing.
    if (get_elf_type(header) != ET_DYN || count == 0 || load_info->mappings[0].addr != 0)
        return;

    // One base for all mappings keeps the distances between segments, on which the code's relative
    // references depend.
    for (size_t i = 0; i < count; i++)
        load_info->mappings[i].addr += base;
    // A 32-bit entry field could not hold the base.
    if (!is_elf_class32(header))
        header->class64.e_entry += base;
}

LoadBases choose_load_bases(const ArchInfo &arch, bool randomize, uint64_t random)
{
    if (!randomize)
        return {arch.program_load_base, arch.interpreter_load_base};
    // The program takes its bits from the bottom of `random` and the interpreter from bit 32 up,
    // so up to 32 bits each they are independent. With 8 bits each, 0x0000000500000103 moves the
    // program by 3 granules and the interpreter by 5.
    word_t program = random & ((word_t{1} << arch.program_load_random_bits) - 1);
    word_t interpreter = (random >> 32) & ((word_t{1} << arch.interpreter_load_random_bits) - 1);
    return {arch.program_load_base + program * LOAD_RANDOM_GRANULE,
            arch.interpreter_load_base + interpreter * LOAD_RANDOM_GRANULE};
}

void apply_load_bases(LoadInfo *load_info, const LoadBases &bases)
{
    apply_load_base(load_info, bases.program);
    // A program without PT_INTERP, such as a static one, has no second record to move.
    if (load_info->interp != nullptr)
        apply_load_base(load_info->interp, bases.interpreter);
}
