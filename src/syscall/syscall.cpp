#include "syscall/syscall.h"

#include <cerrno>
#include <cstring>
#include <sys/ptrace.h>

#include "common/assert.h"
#include "common/talloc.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"

int get_sysarg_path(const Tracee *tracee, char path[OVRIN_PATH_MAX], Reg reg)
{
    word_t address = peek_reg(tracee, CURRENT, reg);
    // Some calls accept a null path (utimensat for one).
    if (address == 0) {
        path[0] = '\0';
        return 0;
    }
    int size = read_string(tracee, path, address, OVRIN_PATH_MAX);
    if (size < 0)
        return size;
    if (size > static_cast<int>(OVRIN_PATH_MAX))
        return -ENAMETOOLONG;
    path[size - 1] = '\0';
    return size;
}

int set_sysarg_data(Tracee *tracee, const void *data, word_t size, Reg reg)
{
    word_t address = 0;
    int status = write_to_new_room(tracee, data, size, &address);
    if (status < 0)
        return status;
    poke_reg(tracee, reg, address);
    return 0;
}

int set_sysarg_path(Tracee *tracee, const char *path, Reg reg)
{
    return set_sysarg_data(tracee, path, strlen(path) + 1, reg);
}

static_assert(sizeof(CallRecord::host_paths) / sizeof(char *) == MAX_PATH_ARGS);

int keep_host_path(Tracee *tracee, unsigned index, const char *host_path)
{
    OVRIN_ASSERT(index < MAX_PATH_ARGS);
    char *copy = dup_string(tracee, host_path, "$host");
    if (copy == nullptr)
        return -ENOMEM;
    talloc_free(tracee->call.host_paths[index]);
    tracee->call.host_paths[index] = copy;
    return 0;
}

const char *get_kept_host_path(const Tracee *tracee, unsigned index)
{
    return index < MAX_PATH_ARGS ? tracee->call.host_paths[index] : nullptr;
}

void want_exit_stop(Tracee *tracee)
{
    tracee->restart_how = RESTART_SYSCALL;
}

void end_call_without_exit_stop(Tracee *tracee)
{
    tracee->restore_original_regs = true;
    tracee->scratch.forced = false;
    tracee->chain.sysnum_workaround_state = SYSNUM_WORKAROUND_INACTIVE;
    tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
    tracee->pokedata_workaround_used = false;
    tracee->sysexit_pending = false;
    tracee->restart_how = RESTART_CONT;
}
