/*
 * Keeps two LD_LIBRARY_PATH entries apart as host and guest programs start one another: the one
 * made for a host program and the one the guest gave. rebuild_host_ldso_paths reads the search
 * lists of a host ELF file, joins them with the tracer's list and the defaults, puts the result
 * into the environment and records both entries in the tracee. ldso_env_passthru uses those
 * records the other way: it recognises the host entry by its text and hands on the guest's
 * instead, as an option. Both records hold whole "NAME=value" strings, so they compare directly
 * with environment entries.
 */
#include "execve/ldso.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <unistd.h>

#include "arch/native.h"
#include "common/fd.h"
#include "common/talloc.h"
#include "execve/aoxp.h"
#include "execve/elf.h"
#include "path/temp.h"
#include "tracee/tracee.h"

static constexpr const char LD_LIBRARY_PATH[] = "LD_LIBRARY_PATH";
static constexpr const char LD_LIBRARY_PATH_ENTRY[] = "LD_LIBRARY_PATH=";
// Bounds the list and its terminator, without the variable's name. A longer list makes
// rebuild_host_ldso_paths give up instead of cutting it.
static constexpr size_t LDSO_PATHS_MAX = 131072;
static constexpr const char DEFAULT_LIBRARY_PATH_32[] =
    "/lib32:/usr/lib32:/usr/local/lib32:/lib:/usr/lib:/usr/local/lib";

// Passed to the guest program by QEMU, not left to QEMU's own dynamic linker.
static constexpr const char *LDSO_VARIABLES[] = {
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "LD_BIND_NOW",
    "LD_TRACE_LOADED_OBJECTS",
    "LD_AOUT_LIBRARY_PATH",
    "LD_AOUT_PRELOAD",
    "LD_AUDIT",
    "LD_BIND_NOT",
    "LD_DEBUG",
    "LD_DEBUG_OUTPUT",
    "LD_DYNAMIC_WEAK",
    "LD_HWCAP_MASK",
    "LD_KEEPDIR",
    "LD_NOWARN",
    "LD_ORIGIN_PATH",
    "LD_POINTER_GUARD",
    "LD_PROFILE",
    "LD_PROFILE_OUTPUT",
    "LD_SHOW_AUXV",
    "LD_USE_LOAD_BIAS",
    "LD_VERBOSE",
    "LD_WARN",
};

bool is_env_name(const char *variable, const char *name)
{
    size_t length = strlen(name);
    // The '=' test keeps one name from matching a longer one: "LD_DEBUG_OUTPUT=x" starts with
    // LD_DEBUG, but its character 8 is '_'. The index is within the string, at worst on its
    // terminator, because the first `length` characters have just matched.
    return strncmp(variable, name, length) == 0 && variable[length] == '=';
}

int compare_xpointee_env(ArrayOfXPointers *envp, size_t index, const void *name)
{
    OVRIN_ASSERT(index < envp->length);
    char *variable;
    int status = read_xpointee_as_string(envp, index, &variable);
    if (status < 0)
        return status;
    // A null entry, such as the one that ends the array, matches no name.
    if (variable == nullptr)
        return 0;
    return is_env_name(variable, static_cast<const char *>(name)) ? 1 : 0;
}

static bool is_ldso_variable(const char *variable)
{
    for (const char *name : LDSO_VARIABLES) {
        if (is_env_name(variable, name))
            return true;
    }
    return false;
}

// Makes room for two arguments at `index` first, then fills both, so that the option and its value
// stay next to each other.
static int insert_option(ArrayOfXPointers *argv, size_t index, const char *option,
                         const char *value)
{
    int status = resize_array_of_xpointers(argv, index, 2);
    if (status < 0)
        return status;
    return write_xpointees(argv, index, 2, option, value);
}

// Every pair goes in at the same `index`, so a variable found later ends up in front of those
// found earlier. An error can leave some of the variables already moved.
int ldso_env_passthru(Tracee *tracee, ArrayOfXPointers *envp, ArrayOfXPointers *argv,
                      const char *set_option, const char *unset_option, size_t index)
{
    bool library_path_seen = false;
    for (size_t i = 0; i < envp->length; i++) {
        char *variable;
        int status = read_xpointee_as_string(envp, i, &variable);
        if (status < 0)
            return status;
        // The prefix test spares the other variables the walk through the table.
        if (variable == nullptr || strncmp(variable, "LD_", 3) != 0)
            continue;
        // The list made for a host program is not the guest's: the guest gets its own back, or
        // none when it had none.
        bool host_list =
            tracee->host_ldso_paths != nullptr && strcmp(variable, tracee->host_ldso_paths) == 0;
        // library_path_seen stays false on this path, so the guest still gets the `unset_option`
        // pair at the end. The entry is overwritten in place, not removed, which keeps `i` and the
        // length valid.
        if (host_list && tracee->guest_ldso_paths == nullptr) {
            status = write_xpointees(envp, i, 1, "");
            if (status < 0)
                return status;
            continue;
        }
        const char *value = host_list ? tracee->guest_ldso_paths : variable;
        // An LD_ variable outside the table stays in the environment as it is.
        if (!is_ldso_variable(value))
            continue;
        if (is_env_name(value, LD_LIBRARY_PATH))
            library_path_seen = true;
        status = insert_option(argv, index, set_option, value);
        if (status == 0)
            status = write_xpointees(envp, i, 1, "");
        if (status < 0)
            return status;
    }
    if (!library_path_seen)
        return insert_option(argv, index, unset_option, LD_LIBRARY_PATH);
    return 0;
}

// Appends the entries of a ':' list, each absolute one under /host-rootfs.
static int append_paths(char *buffer, size_t size, size_t *used, const char *list)
{
    if (list == nullptr)
        return 0;
    const char *entry = list;
    while (true) {
        const char *end = strchrnul(entry, ':');
        size_t length = static_cast<size_t>(end - entry);
        // Empty entries, as in "a::b", are dropped; relative ones are copied without a prefix.
        if (length > 0) {
            const char *prefix = entry[0] == '/' ? HOST_ROOTFS : "";
            // The ':' goes before an entry, not after it, and depends on what earlier lists have
            // written too, so the joined text neither starts nor ends with one.
            size_t separator = *used > 0 ? 1 : 0;
            size_t needed = separator + strlen(prefix) + length;
            // Using >= leaves a byte for the terminator: "/lib" becomes 12 + 4 = 16 characters and
            // needs a size of at least 17. The test comes before any write, so on -E2BIG the
            // buffer still holds a terminated list of the entries that fitted.
            if (*used + needed >= size)
                return -E2BIG;
            if (separator != 0)
                buffer[(*used)++] = ':';
            memcpy(buffer + *used, prefix, strlen(prefix));
            *used += strlen(prefix);
            memcpy(buffer + *used, entry, length);
            *used += length;
            buffer[*used] = '\0';
        }
        if (*end == '\0')
            return 0;
        entry = end + 1;
    }
}

int build_host_ldso_paths(char *buffer, size_t size, const char *rpath, const char *initial,
                          const char *runpath, const char *defaults)
{
    OVRIN_ASSERT(size > 0);
    // One counter runs through the four lists, so each continues where the one before stopped. The
    // terminator written first makes the result a valid empty string when no list adds anything.
    size_t used = 0;
    buffer[0] = '\0';
    for (const char *list : {runpath == nullptr ? rpath : nullptr, initial, runpath, defaults}) {
        int status = append_paths(buffer, size, &used, list);
        if (status < 0)
            return status;
    }
    return 0;
}

// The tracer's own LD_LIBRARY_PATH, "/" without one, read once.
static const char *get_initial_ldso_paths()
{
    static const char *initial_ldso_paths = nullptr;
    // The copy lasts as long as the autofree context. If it can't be made the pointer stays null,
    // the caller gives up, and the next call tries again.
    if (initial_ldso_paths == nullptr) {
        const char *value = getenv(LD_LIBRARY_PATH);
        initial_ldso_paths = dup_string(get_autofree_context(), value != nullptr ? value : "/",
                                        "$initial_ldso_paths");
    }
    return initial_ldso_paths;
}

// Appends the string at `offset` of the file to `list` (':' between entries).
static int add_xpaths(Tracee *tracee, int fd, word_t offset, char **list)
{
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return -errno;
    char *text = dup_string(tracee->ctx, "", "char");
    if (text == nullptr)
        return -ENOMEM;
    char chunk[1024];
    // Reads until a chunk holds the terminator. For a string of 1500 characters the first chunk
    // gives length 1024, equal to count, so the loop goes on; the second gives 476, less than
    // count if the terminator was read too, and ends it.
    while (true) {
        ssize_t count = read(fd, chunk, sizeof(chunk));
        if (count < 0)
            return -errno;
        if (count == 0)
            return -ENOEXEC; // no terminator before the end of the file
        size_t length = strnlen(chunk, static_cast<size_t>(count));
        text = talloc_strndup_append(text, chunk, length);
        if (text == nullptr)
            return -ENOMEM;
        if (length < static_cast<size_t>(count))
            break;
    }
    *list = *list == nullptr ? text : talloc_asprintf_append(*list, ":%s", text);
    return *list == nullptr ? -ENOMEM : 0;
}

// Replaces the record's copy in `kept` (maybe shared with its parent) by one of `text`.
static int keep_ldso_paths(Tracee *tracee, char **kept, const char *text)
{
    // Unlinking drops this tracee's hold alone, so a copy shared with the parent survives there.
    // As the old copy may be gone after this, `text` must not point into it. A null `text` just
    // clears the record.
    if (*kept != nullptr)
        talloc_unlink(tracee, *kept);
    *kept = text != nullptr ? dup_string(tracee, text, "$ldso_paths") : nullptr;
    return text != nullptr && *kept == nullptr ? -ENOMEM : 0;
}

// The two lists a file can carry, in memory of the tracee's context; null for one the file does
// not have.
struct SearchPaths {
    char *rpath;
    char *runpath;
};

// Works in three steps: load the dynamic section, turn the address of its string table into a file
// offset, then read the strings that the RPATH and RUNPATH entries point to. A file without a
// dynamic section or string table gives 0 and leaves both lists null.
static int read_search_paths(Tracee *tracee, int fd, const ElfHeader *header, SearchPaths *paths)
{
    ProgramHeader dynamic;
    FindProgramHeaderData wanted = {&dynamic, PT_DYNAMIC, static_cast<word_t>(-1)};
    int status = iterate_program_headers(tracee, fd, header, find_program_header, &wanted);
    if (status <= 0)
        return status;

    bool class32 = is_elf_class32(header);
    word_t entry_size = class32 ? sizeof(Elf32_Dyn) : sizeof(Elf64_Dyn);
    word_t size = get_ph_filesz(header, &dynamic);
    if (size % entry_size != 0)
        return -ENOEXEC;
    word_t count = size / entry_size;
    // An empty section passes through here with a count of 0 and ends below as one without a
    // string table.
    auto *entries = talloc_array(tracee->ctx, unsigned char, size > 0 ? size : 1);
    if (entries == nullptr)
        return -ENOMEM;
    ssize_t got = pread(fd, entries, size, static_cast<off_t>(get_ph_offset(header, &dynamic)));
    if (got < 0)
        return -errno;
    if (static_cast<word_t>(got) != size)
        return -ENOEXEC;

    // Copies an entry out of the byte buffer, which has no particular alignment, and widens it.
    // The 32-bit tag is sign-extended, so that a tag has the same value in both classes.
    auto entry_at = [&](word_t i, word_t *tag, word_t *value) {
        if (class32) {
            Elf32_Dyn dyn;
            memcpy(&dyn, entries + i * entry_size, sizeof(dyn));
            *tag = static_cast<word_t>(static_cast<int32_t>(dyn.d_tag));
            *value = dyn.d_un.d_val;
        } else {
            Elf64_Dyn dyn;
            memcpy(&dyn, entries + i * entry_size, sizeof(dyn));
            *tag = static_cast<word_t>(dyn.d_tag);
            *value = dyn.d_un.d_val;
        }
    };

    // The string table has to be known first: the other entries hold offsets into it and may stand
    // before it.
    word_t tag, value, strtab = 0;
    bool found = false;
    for (word_t i = 0; i < count && !found; i++) {
        entry_at(i, &tag, &value);
        if (tag == DT_STRTAB) {
            strtab = value;
            found = true;
        }
    }
    if (!found)
        return 0;

    ProgramHeader load;
    wanted = {&load, PT_LOAD, strtab};
    status = iterate_program_headers(tracee, fd, header, find_program_header, &wanted);
    if (status < 0)
        return status;
    if (status == 0)
        return 0;
    // DT_STRTAB is a memory address, while the strings are read from the file. With strtab
    // 0x401200 in a segment at address 0x401000 and file offset 0x1000, base is 0x200 + 0x1000 =
    // 0x1200. The test below refuses a segment that starts above strtab, where the subtraction
    // wraps, and an offset that off_t can't hold.
    word_t vaddr = get_ph_vaddr(header, &load);
    word_t base = strtab - vaddr + get_ph_offset(header, &load);
    if (strtab - vaddr > strtab || static_cast<int64_t>(base) < 0)
        return -ENOEXEC;

    for (word_t wanted_tag : {word_t{DT_RPATH}, word_t{DT_RUNPATH}}) {
        char **list = wanted_tag == DT_RPATH ? &paths->rpath : &paths->runpath;
        // Several entries with the same tag are joined in the order of the section.
        for (word_t i = 0; i < count; i++) {
            entry_at(i, &tag, &value);
            if (tag != wanted_tag)
                continue;
            if (base + value < base)
                return -ENOEXEC;
            status = add_xpaths(tracee, fd, base + value, list);
            if (status < 0)
                return status;
        }
    }
    return 0;
}

int rebuild_host_ldso_paths(Tracee *tracee, const char *host_path, ArrayOfXPointers *envp)
{
    ElfHeader header;
    UniqueFd fd(open_elf(host_path, &header));
    // A file shorter than a header is no program either.
    if (!fd.valid())
        return fd.get() == -EIO ? -ENOEXEC : fd.get();
    SearchPaths paths = {};
    int status = read_search_paths(tracee, fd.get(), &header, &paths);
    if (status < 0)
        return status;
    // The lists are in memory by now, so the file can be closed before the environment is touched.
    fd.reset();

    const char *defaults =
        is_elf_class32(&header) ? DEFAULT_LIBRARY_PATH_32 : native_arch.default_library_path;
    const char *initial = get_initial_ldso_paths();
    if (initial == nullptr)
        return 0;
    // The name and the list share one buffer, so that it can be written as a complete environment
    // entry. `list` starts right after the '=' and has LDSO_PATHS_MAX bytes to itself.
    auto *text = talloc_array(tracee->ctx, char, sizeof(LD_LIBRARY_PATH_ENTRY) + LDSO_PATHS_MAX);
    if (text == nullptr)
        return 0;
    strcpy(text, LD_LIBRARY_PATH_ENTRY);
    char *list = text + strlen(LD_LIBRARY_PATH_ENTRY);
    if (build_host_ldso_paths(list, LDSO_PATHS_MAX, paths.rpath, initial, paths.runpath, defaults) <
        0)
        return 0;
    int result = paths.rpath != nullptr || paths.runpath != nullptr ? 1 : 0;

    int index = find_xpointee(envp, LD_LIBRARY_PATH);
    if (index < 0)
        return 0;
    size_t at = static_cast<size_t>(index);
    char *given = nullptr;
    // An index equal to the length means the variable is not there, and `given` stays null.
    if (at < envp->length && read_xpointee_as_string(envp, at, &given) < 0)
        return 0;
    // The guest's list is the one it gave, unless that is the tracer's list for the host program
    // before; it has none when it gave none.
    bool made_for_host = given != nullptr && tracee->host_ldso_paths != nullptr &&
                         strcmp(given, tracee->host_ldso_paths) == 0;
    // Say the guest sets /a and runs a host program: /a is recorded and replaced. If that program
    // starts another host program with the list it was given, the text equals host_ldso_paths and
    // the record keeps /a.
    if (!made_for_host && keep_ldso_paths(tracee, &tracee->guest_ldso_paths, given) < 0)
        return 0;
    // A new entry goes in before the last one, so that the null pointer ending the array stays
    // last.
    if (at == envp->length) {
        at = envp->length - 1;
        if (resize_array_of_xpointers(envp, at, 1) < 0)
            return 0;
    }
    if (write_xpointees(envp, at, 1, text) < 0)
        return 0;
    // Each host program has its own list: the latest is the one its children may pass on.
    keep_ldso_paths(tracee, &tracee->host_ldso_paths, text);
    return result;
}
