#include "path/proc_auxv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/talloc.h"
#include "path/temp.h"
#include "tracee/tracee.h"

void apply_program_auxv(const ProgramAuxv &program, word_t *words, size_t nb_words)
{
    const struct {
        word_t type;
        word_t value;
    } values[] = {
        {AT_PHDR, program.phdr},   {AT_PHENT, program.phent}, {AT_PHNUM, program.phnum},
        {AT_ENTRY, program.entry}, {AT_BASE, program.base},
    };
    for (size_t i = 0; i + 1 < nb_words && words[i] != AT_NULL; i += 2)
        for (const auto &value : values)
            if (words[i] == value.type)
                words[i + 1] = value.value;
}

namespace
{

// The number at `*text`, which must be one; `*text` then points past it.
bool parse_number(const char **text, pid_t *number)
{
    char *end;
    errno = 0;
    long value = strtol(*text, &end, 10);
    if (end == *text || **text < '0' || **text > '9' || errno != 0 || value <= 0 ||
        value > 0x7fffffff)
        return false;
    *number = static_cast<pid_t>(value);
    *text = end;
    return true;
}

// The process (or thread) whose vector `host_path` is, or 0.
pid_t auxv_owner(const char *host_path)
{
    const char *rest = host_path;
    pid_t pid;
    if (strncmp(rest, "/proc/", 6) != 0)
        return 0;
    rest += 6;
    if (!parse_number(&rest, &pid))
        return 0;
    if (strncmp(rest, "/task/", 6) == 0) {
        rest += 6;
        if (!parse_number(&rest, &pid))
            return 0;
    }
    return strcmp(rest, "/auxv") == 0 ? pid : 0;
}

} // namespace

int substitute_proc_auxv(Tracee *tracee, char host_path[OVRIN_PATH_MAX])
{
    pid_t pid = auxv_owner(host_path);
    if (pid == 0)
        return 0;
    const Tracee *owner = get_tracee(tracee, pid, false);
    if (owner == nullptr || !owner->program_auxv.known)
        return 0;

    // The kernel's vector, unless it refuses it to the tracer too: the guest gets its answer.
    word_t words[512];
    UniqueFd kernel_file(open(host_path, O_RDONLY | O_CLOEXEC));
    ssize_t size = kernel_file.valid() ? read(kernel_file.get(), words, sizeof(words)) : -1;
    if (size <= 0)
        return 0;
    apply_program_auxv(owner->program_auxv, words, static_cast<size_t>(size) / sizeof(word_t));

    // It must outlive stops of the tracee that other tracees' calls make (a ptracer's), until
    // the kernel has opened it: it goes with the call's record.
    char *copy = create_temp_file(tracee, AUXV_TEMP_PREFIX);
    if (copy == nullptr)
        return -ENOMEM;
    talloc_free(tracee->call.substitute_file);
    tracee->call.substitute_file = copy;
    UniqueFd fd(open(copy, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid() || write(fd.get(), words, static_cast<size_t>(size)) != size)
        return -EIO;
    if (strlen(copy) >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    strcpy(host_path, copy);
    return 0;
}
