#include "execve/exit.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <unistd.h>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "execve/auxv.h"
#include "execve/enter.h"
#include "execve/heap.h"
#include "execve/load_info.h"
#include "execve/loader_image.h"
#include "execve/text_busy.h"
#include "loader/script.h"
#include "path/binding.h"
#include "path/path.h"
#include "path/temp.h"
#include "syscall/syscall.h"
#include "tracee/extension.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

// Appends records to the script buffer, checking the layout computed beforehand.
struct ScriptWriter {
    unsigned char *buffer;
    word_t position;

    template <typename T>
    void put(const T &record)
    {
        memcpy(buffer + position, &record, sizeof(T));
        position += sizeof(T);
    }

    void put_string(const char *text)
    {
        size_t size = strlen(text) + 1;
        memcpy(buffer + position, text, size);
        position += size;
    }
};

bool has_separate_raw_path(const LoadInfo *load_info)
{
    return load_info->raw_path != nullptr && load_info->raw_path != load_info->user_path;
}

word_t string_size(const char *text)
{
    return strlen(text) + 1;
}

word_t mappings_size(const LoadInfo *load_info)
{
    return LS_MMAP_SIZE * count_mappings(load_info);
}

void put_mappings(ScriptWriter &writer, const LoadInfo *load_info)
{
    for (size_t i = 0; i < count_mappings(load_info); i++) {
        const Mapping &mapping = load_info->mappings[i];
        bool anonymous = (mapping.flags & MAP_ANONYMOUS) != 0;
        writer.put(LoadStatementMmap{anonymous ? word_t{LS_MMAP_ANON} : word_t{LS_MMAP_FILE},
                                     mapping.addr, mapping.length, mapping.prot, mapping.offset,
                                     mapping.clear_length});
    }
}

// A program without PT_LOAD starts at its entry, mapped nowhere, as the kernel starts it. The
// kernel kills a process whose interpreter has none, after the point of no return: address 0
// faults alike.
word_t entry_address(const LoadInfo *load_info)
{
    const LoadInfo *interp = load_info->interp;
    if (interp == nullptr)
        return get_elf_entry(&load_info->elf_header);
    return count_mappings(interp) != 0 ? get_elf_entry(&interp->elf_header) : 0;
}

// Room enough for the loader's segments, where nothing else is mapped.
constexpr word_t LOADER_ROOM = word_t{1} << 30;

bool is_in_loader(word_t address)
{
    return address >= native_arch.loader_segment &&
           address - native_arch.loader_segment < LOADER_ROOM;
}

// The heap's anchor page, and its reserve above, go just after the program, where the kernel
// would start the break, when nothing that the script or the kernel maps can be there: 0
// otherwise.
word_t heap_anchor(const LoadInfo *load_info, word_t stack_pointer)
{
    word_t page = get_page_size();
    size_t count = count_mappings(load_info);
    if (count == 0)
        return 0;
    const Mapping &last = load_info->mappings[count - 1];
    word_t anchor = (last.addr + last.length + page - 1) & ~(page - 1);
    word_t length = page + HEAP_RESERVE;
    auto overlaps = [anchor, length](word_t start, word_t end) {
        return anchor < end && start < anchor + length;
    };
    if (anchor == 0 || anchor + length < anchor)
        return 0;
    for (const LoadInfo *info : {load_info, static_cast<const LoadInfo *>(load_info->interp)}) {
        for (size_t i = 0; info != nullptr && i < count_mappings(info); i++) {
            const Mapping &mapping = info->mappings[i];
            if (overlaps(mapping.addr, mapping.addr + mapping.length))
                return 0;
        }
    }
    // The loader's own segments, and the stack with what the kernel maps near it (room for the
    // largest stack a limit allows).
    constexpr word_t STACK_ROOM = word_t{1} << 36;
    if (overlaps(native_arch.loader_segment, native_arch.loader_segment + LOADER_ROOM) ||
        stack_pointer < STACK_ROOM || anchor + length > stack_pointer - STACK_ROOM)
        return 0;
    return anchor;
}

// Whether the host path differs from the guest's name, so that the script carries both.
bool has_separate_host_path(const LoadInfo *info)
{
    return info != nullptr && strcmp(info->host_path, info->user_path) != 0;
}

// The strings of a load script, in the order they lie after its statements. A role that has no
// string of its own is given the address of the one that stands for it.
enum ScriptString : int {
    USER_PATH,        // the program as the guest named it
    INTERP_USER_PATH, // its interpreter, as the program names it
    RAW_PATH,         // the name execve was given, when the program differs from it
    HOST_PATH,        // what the loader opens for the program
    INTERP_HOST_PATH, // and for the interpreter
    EXEC_NAME,        // AT_EXECFN, when it is not the raw path ("/dev/fd/N")
    NB_SCRIPT_STRINGS,
};

struct ScriptStrings {
    const char *text[NB_SCRIPT_STRINGS]; // null for a role without a string of its own
    word_t address[NB_SCRIPT_STRINGS];
    word_t size; // of the strings, and the padding that puts them on an 8-byte boundary
};

// Lays the strings out once, for the size, the addresses and the writing alike.
ScriptStrings lay_out_script_strings(const LoadInfo *load_info, word_t stack_pointer)
{
    const LoadInfo *interp = load_info->interp;
    struct Role {
        const char *text;
        bool own;
        ScriptString stand_in;
    };
    const Role roles[NB_SCRIPT_STRINGS] = {
        {load_info->user_path, true, USER_PATH},
        {interp != nullptr ? interp->user_path : nullptr, interp != nullptr, INTERP_USER_PATH},
        {load_info->raw_path, has_separate_raw_path(load_info), USER_PATH},
        // The loader opens the host paths: the guest's names would be translated once more.
        {load_info->host_path, has_separate_host_path(load_info), USER_PATH},
        {interp != nullptr ? interp->host_path : nullptr, has_separate_host_path(interp),
         INTERP_USER_PATH},
        {load_info->exec_name, load_info->exec_name != nullptr, RAW_PATH},
    };

    ScriptStrings strings = {};
    word_t size = 0;
    for (const Role &role : roles)
        size += role.own ? string_size(role.text) : 0;
    word_t padding = (stack_pointer - size) % sizeof(word_t);
    strings.size = size + padding;

    word_t cursor = stack_pointer - strings.size;
    for (int i = 0; i < NB_SCRIPT_STRINGS; i++) {
        strings.address[i] = cursor;
        if (roles[i].own) {
            strings.text[i] = roles[i].text;
            cursor += string_size(roles[i].text);
        }
    }
    for (int i = 0; i < NB_SCRIPT_STRINGS; i++) {
        if (!roles[i].own)
            strings.address[i] = strings.address[roles[i].stand_in];
    }
    return strings;
}

} // namespace

int build_load_script(const void *context, const LoadInfo *load_info, word_t stack_pointer,
                      bool traced, LoadScript *script)
{
    const LoadInfo *interp = load_info->interp;
    bool stack_exec =
        load_info->needs_executable_stack || (interp != nullptr && interp->needs_executable_stack);
    word_t anchor = heap_anchor(load_info, stack_pointer);

    word_t script_size = LS_OPEN_SIZE + mappings_size(load_info) + LS_START_SIZE;
    if (interp != nullptr)
        script_size += LS_OPEN_SIZE + mappings_size(interp);
    if (anchor != 0)
        script_size += LS_MMAP_SIZE;
    if (stack_exec)
        script_size += LS_MAKE_STACK_EXEC_SIZE;

    ScriptStrings strings = lay_out_script_strings(load_info, stack_pointer);
    word_t buffer_size = script_size + strings.size;
    auto *buffer = new_zeroed_array<unsigned char>(context, buffer_size, "load script");
    if (buffer == nullptr)
        return -ENOMEM;
    ScriptWriter writer{buffer, 0};

    writer.put(LoadStatementOpen{LS_OPEN, strings.address[HOST_PATH]});
    put_mappings(writer, load_info);
    if (interp != nullptr) {
        writer.put(LoadStatementOpen{LS_OPEN_NEXT, strings.address[INTERP_HOST_PATH]});
        put_mappings(writer, interp);
    }
    if (anchor != 0)
        writer.put(LoadStatementMmap{LS_MMAP_ANON, anchor, get_page_size() + HEAP_RESERVE,
                                     PROT_READ | PROT_WRITE, 0, 0});
    if (stack_exec)
        writer.put(
            LoadStatementMakeStackExec{LS_MAKE_STACK_EXEC, stack_pointer & ~(get_page_size() - 1)});

    const ElfHeader *program = &load_info->elf_header;
    script->auxv = {
        .phdr = (count_mappings(load_info) != 0 ? load_info->mappings[0].addr : 0) +
                get_elf_phoff(program),
        .phent = get_elf_phentsize(program),
        .phnum = get_elf_phnum(program),
        .entry = get_elf_entry(program),
        .base = interp != nullptr && count_mappings(interp) != 0 ? interp->mappings[0].addr : 0,
        .known = true,
    };
    writer.put(LoadStatementStart{
        traced ? word_t{LS_START_TRACED} : word_t{LS_START},
        stack_pointer,
        entry_address(load_info),
        script->auxv.phdr,
        script->auxv.phent,
        script->auxv.phnum,
        script->auxv.entry,
        strings.address[RAW_PATH],
        strings.address[EXEC_NAME],
    });
    OVRIN_ASSERT(writer.position == script_size);

    for (const char *text : strings.text) {
        if (text != nullptr)
            writer.put_string(text);
    }
    writer.position = buffer_size;

    script->buffer = buffer;
    script->size = buffer_size;
    script->address = stack_pointer - buffer_size;
    script->heap_anchor = anchor;
    script->open_paths[0] = strings.address[HOST_PATH];
    script->open_paths[1] = strings.address[INTERP_HOST_PATH];
    script->nb_opens = interp != nullptr ? 2 : 1;
    return 0;
}

int transfer_load_script(Tracee *tracee)
{
    if (tracee->load_info == nullptr)
        return -EINVAL;

    word_t stack_pointer = peek_reg(tracee, CURRENT, STACK_POINTER);
    LoadScript script;
    int status = build_load_script(tracee->ctx, tracee->load_info, stack_pointer,
                                   tracee->as_ptracee.ptracer != nullptr, &script);
    if (status < 0)
        return status;

    // The loader finds the script at its stack pointer, which the kernel keeps from the exec
    // event on (the first argument register of some processors gets execve's result).
    poke_reg(tracee, STACK_POINTER, script.address);

    status = write_data(tracee, script.address, script.buffer, script.size);
    talloc_free(script.buffer);
    if (status < 0)
        return status;

    if (tracee->heap != nullptr && script.heap_anchor != 0)
        tracee->heap->prepared = script.heap_anchor + get_page_size();
    tracee->program_auxv = script.auxv;
    tracee->loader_opens.count = script.nb_opens;
    tracee->loader_opens.done = 0;
    for (unsigned i = 0; i < 2; i++)
        tracee->loader_opens.paths[i] = script.open_paths[i];

    save_current_regs(tracee, ORIGINAL);
    tracee->regs_were_changed = true;
    return 0;
}

bool is_loader_open(Tracee *tracee)
{
    LoaderOpens &opens = tracee->loader_opens;
    if (opens.done >= opens.count)
        return false;
    // Its other calls (closing, mapping) leave the turn to it; a call from elsewhere ends it.
    if (!is_in_loader(peek_reg(tracee, CURRENT, INSTR_POINTER))) {
        opens.count = 0;
        return false;
    }
    if (get_sysnum(tracee, ORIGINAL) != PR_openat)
        return false;
    const LoadInfo *info = tracee->load_info;
    if (info != nullptr && opens.done == 1)
        info = info->interp;
    // The string is the tracer's only while it reads as written: anything else is translated.
    char path[OVRIN_PATH_MAX];
    bool taken = info != nullptr &&
                 peek_reg(tracee, CURRENT, SYSARG_2) == opens.paths[opens.done] &&
                 get_sysarg_path(tracee, path, SYSARG_2) > 0 && strcmp(path, info->host_path) == 0;
    if (!taken) {
        opens.count = 0;
        return false;
    }
    opens.done++;
    return true;
}

// Takes a binding out of every list and frees it, whichever of its holders owns it by now.
static void free_binding(const Tracee *tracee, Binding *binding)
{
    void *holder = new_context(tracee->ctx, "Binding holder");
    if (holder == nullptr || talloc_reference(holder, binding) == nullptr) {
        talloc_free(holder);
        return;
    }
    remove_binding_from_all_lists(tracee, binding);
    // Its parent (when it still has one besides the holder) hands it over to the holder.
    void *parent = talloc_parent(binding);
    if (parent != holder)
        talloc_unlink(parent, binding);
    talloc_free(holder);
}

// The kernel's /proc/N/auxv describes the loader: bind over it a file with the vector that the
// program was started with.
static void publish_auxv(Tracee *tracee)
{
    word_t address = get_elf_aux_vectors_address(tracee);
    if (address == 0)
        return;
    const ElfAuxVector *vectors = fetch_elf_aux_vectors(tracee, address);
    if (vectors == nullptr)
        return;

    char guest_path[64];
    snprintf(guest_path, sizeof(guest_path), "/proc/%d/auxv", tracee->pid);
    const Binding *previous = get_binding(tracee, GUEST, guest_path);
    if (previous != nullptr && compare_paths(previous->guest.path, guest_path) == PATHS_ARE_EQUAL)
        free_binding(tracee, const_cast<Binding *>(previous));

    char *host_path = create_temp_file(tracee->ctx, AUXV_TEMP_PREFIX);
    if (host_path == nullptr)
        return;
    int fd = open(host_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    bool written = true;
    size_t nb_vectors = talloc_get_size(vectors) / sizeof(ElfAuxVector);
    for (size_t i = 0; i < nb_vectors && written; i++)
        written = write(fd, &vectors[i].type, sizeof(word_t)) == sizeof(word_t) &&
                  write(fd, &vectors[i].value, sizeof(word_t)) == sizeof(word_t);
    close(fd);
    if (!written)
        return;

    Binding *binding = insort_binding3(tracee, tracee->life_context, host_path, guest_path);
    if (binding != nullptr)
        talloc_steal(binding, host_path);
}

// The loader's LS_START_TRACED request: make this stop look like the end of a successful execve
// that starts the program, as the ptracer expects to see it.
static void start_traced_program(Tracee *tracee)
{
    poke_reg(tracee, SYSARG_RESULT, 0);
    set_sysnum(tracee, PR_execve);
    poke_reg(tracee, STACK_POINTER, peek_reg(tracee, ORIGINAL, SYSARG_2));
    poke_reg(tracee, INSTR_POINTER, peek_reg(tracee, ORIGINAL, SYSARG_3));
    poke_reg(tracee, RTLD_FINI, 0);
    poke_reg(tracee, STATE_FLAGS, 0);

    // No restoration of the entry's registers at the end of this stop.
    save_current_regs(tracee, ORIGINAL);
    tracee->regs_were_changed = true;

    publish_auxv(tracee);

    // The kernel's signal of an execve for a ptracer without the exec event, unless it seized.
    if ((tracee->as_ptracee.options & PTRACE_O_TRACEEXEC) == 0 && !tracee->as_ptracee.seized)
        kill(tracee->pid, SIGTRAP);
}

// The kernel runs the loader now: the tracee runs the new program, and the loader gets its
// script.
static void prepare_loaded_program(Tracee *tracee)
{
    if (tracee->load_info != nullptr)
        hold_running_program(tracee, tracee->load_info->dev, tracee->load_info->ino);
    else
        release_running_program(tracee);

    if (tracee->new_exe != nullptr) {
        talloc_unlink(tracee, tracee->exe);
        tracee->exe = static_cast<char *>(talloc_reference(tracee, tracee->new_exe));
        if (tracee->exe != nullptr)
            talloc_set_name_const(tracee->exe, "$exe");
    }

    // The new program starts with a heap of its own, also for the tracees that shared the old.
    if (tracee->heap != nullptr && talloc_reference_count(tracee->heap) == 0) {
        *tracee->heap = Heap{};
    } else {
        if (tracee->heap != nullptr)
            talloc_unlink(tracee, tracee->heap);
        tracee->heap = new_zeroed<Heap>(tracee, "Heap");
        if (tracee->heap == nullptr)
            note(tracee, ERROR, INTERNAL, "can't alloc heap after execve");
    }

    // The store stub now lies in the loader, which the kernel has just started.
    offset_to_pokedata_workaround = get_loader_stub_offset();
    mem_prepare_after_execve(tracee);

    int status = transfer_load_script(tracee);
    if (status < 0)
        note(tracee, ERROR, INTERNAL, "can't transfer load script: %s", strerror(-status));
}

void translate_execve_exit(Tracee *tracee)
{
    if (is_loader_start_request(tracee)) {
        start_traced_program(tracee);
        return;
    }
    if (static_cast<int64_t>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) >= 0)
        prepare_loaded_program(tracee);
}

// Whether the execve's exit stop may be left out: only the tracer's own filter lets the call end
// untraced, and guest ptracers and extensions see the call at its exit.
static bool may_skip_execve_exit(const Tracee *tracee)
{
    Sysnum sysnum = get_sysnum(tracee, ORIGINAL);
    return tracee->seccomp == SECCOMP_ENABLED && tracee->as_ptracee.ptracer == nullptr &&
           (tracee->extensions == nullptr || tracee->extensions->first == nullptr) &&
           (sysnum == PR_execve || sysnum == PR_execveat) && !is_at_syscall_entry(tracee) &&
           tracee->sysexit_pending && tracee->load_info != nullptr &&
           tracee->chain.syscalls == nullptr && tracee->chain.suppressed_signal == 0 &&
           !tracee->restore_original_regs_after_seccomp_event && !tracee->scratch.mapping &&
           !tracee->pokedata_workaround_relaunched_syscall;
}

bool translate_exec_event(Tracee *tracee)
{
    if (!may_skip_execve_exit(tracee) || fetch_regs(tracee) < 0)
        return false;
    prepare_loaded_program(tracee);
    int status = push_specific_regs(tracee, false);
    if (status < 0 && status != -ESRCH)
        note(tracee, ERROR, SYSTEM, "can't start the loader: %s", strerror(-status));
    end_call_without_exit_stop(tracee);
    return true;
}
