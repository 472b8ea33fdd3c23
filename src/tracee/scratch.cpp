#include "tracee/scratch.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <vector>

#include "arch/native.h"
#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/note.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

void begin_tracee_data(Tracee *tracee)
{
    tracee->scratch.used = 0;
    tracee->scratch.stack_low = 0;
    tracee->scratch.wanted = false;
}

// The first word of an area says that it is still the tracer's: a guest may unmap a range of its
// own that the area happens to share, and map something else there.
constexpr word_t SCRATCH_AREA_MARK = 0x6863746172637321; // "!scratch"
constexpr word_t SCRATCH_AREA_HEAD = 16;

// Areas go away from the places where the kernel puts a guest's own mappings, one per thread.
static word_t scratch_area_hint(const Tracee *tracee)
{
    return 0x2c00000000 + static_cast<word_t>(tracee->pid % 4096) * SCRATCH_AREA_SIZE;
}

static word_t alloc_in_scratch_area(Tracee *tracee, word_t size)
{
    if (tracee->scratch.address != 0 && tracee->scratch.used == 0) {
        errno = 0;
        if (peek_word(tracee, tracee->scratch.address) != SCRATCH_AREA_MARK || errno != 0)
            tracee->scratch.address = 0;
        tracee->scratch.used = SCRATCH_AREA_HEAD;
    }
    if (tracee->scratch.address == 0) {
        tracee->scratch.wanted = true;
        return 0;
    }
    word_t aligned = (size + 15) & ~word_t{15};
    if (aligned < size || aligned > SCRATCH_AREA_SIZE - tracee->scratch.used)
        return 0;
    word_t block = tracee->scratch.address + tracee->scratch.used;
    tracee->scratch.used += aligned;
    return block;
}

word_t alloc_mem(Tracee *tracee, long size)
{
    OVRIN_ASSERT(is_at_syscall_entry(tracee));
    if (tracee->scratch.forced)
        return size < 0 ? 0 : alloc_in_scratch_area(tracee, static_cast<word_t>(size));

    word_t stack_pointer = peek_reg(tracee, CURRENT, STACK_POINTER);
    // The caller's function may keep data just below its stack pointer.
    if (tracee->scratch.stack_low == 0)
        stack_pointer -= native_arch.red_zone;
    // The magnitude as a word: -LONG_MIN does not fit in a long.
    word_t magnitude = size < 0 ? word_t{0} - static_cast<word_t>(size) : static_cast<word_t>(size);
    if ((size > 0 && magnitude >= stack_pointer) ||
        (size < 0 && stack_pointer >= ~word_t{0} - magnitude)) {
        note(tracee, WARNING, INTERNAL, "integer under/overflow detected in %s", "alloc_mem");
        return 0;
    }

    // No alignment: callers ask for what they need.
    word_t block = stack_pointer - static_cast<word_t>(size);
    poke_reg(tracee, STACK_POINTER, block);
    tracee->scratch.stack_low = block;
    return block;
}

bool move_to_scratch_area(Tracee *tracee, word_t block, word_t size)
{
    if (tracee->scratch.forced || block != tracee->scratch.stack_low)
        return false;
    word_t above = block + size;
    word_t original = peek_reg(tracee, ORIGINAL, STACK_POINTER);
    // The first room of the stop also skipped the red zone.
    poke_reg(tracee, STACK_POINTER, above + native_arch.red_zone == original ? original : above);
    tracee->scratch.forced = true;
    return true;
}

int write_room(Tracee *tracee, word_t block, const struct iovec *pieces, int count)
{
    if (block >= tracee->scratch.address && block < tracee->scratch.address + SCRATCH_AREA_SIZE)
        return writev_data(tracee, block, pieces, count);
    // The tracer's word writes would go through the protections of the pages below the stack.
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += pieces[i].iov_len;
    struct iovec remote = {reinterpret_cast<void *>(block), total};
    ssize_t written = process_vm_writev(tracee->pid, pieces, count, &remote, 1, 0);
    if (written == static_cast<ssize_t>(total))
        return 0;
    if (written >= 0 || errno == EFAULT)
        return -EFAULT;
    return writev_data(tracee, block, pieces, count);
}

int write_to_new_room(Tracee *tracee, const void *data, word_t size, word_t *address)
{
    struct iovec piece = {const_cast<void *>(data), size};
    for (;;) {
        word_t block = alloc_mem(tracee, static_cast<long>(size));
        if (block == 0)
            return -EFAULT;
        int status = write_room(tracee, block, &piece, 1);
        if (status == 0) {
            *address = block;
            return 0;
        }
        if (!move_to_scratch_area(tracee, block, size))
            return status;
    }
}

// The argument registers, the number and the stack pointer as the guest made its call, and the
// instruction pointer back on the system-call instruction.
static void rewind_original_call(Tracee *tracee)
{
    for (Reg reg :
         {SYSARG_NUM, SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6, STACK_POINTER})
        poke_reg(tracee, reg, peek_reg(tracee, ORIGINAL, reg));
    rewind_syscall_instruction(tracee);
    tracee->syscall_phase = BEFORE_SYSCALL_ENTRY;
    tracee->restart_how = RESTART_SYSCALL;
}

bool map_scratch_area_first(Tracee *tracee)
{
    if (!tracee->scratch.wanted)
        return false;
    tracee->scratch.wanted = false;
    tracee->scratch.forced = true;
    tracee->scratch.mapping = true;
    poke_reg(tracee, STACK_POINTER, peek_reg(tracee, ORIGINAL, STACK_POINTER));
    set_sysnum(tracee, PR_mmap);
    poke_reg(tracee, SYSARG_1, scratch_area_hint(tracee));
    poke_reg(tracee, SYSARG_2, SCRATCH_AREA_SIZE);
    poke_reg(tracee, SYSARG_3, PROT_READ | PROT_WRITE);
    poke_reg(tracee, SYSARG_4, MAP_PRIVATE | MAP_ANONYMOUS);
    poke_reg(tracee, SYSARG_5, static_cast<word_t>(-1));
    poke_reg(tracee, SYSARG_6, 0);
    tracee->restart_how = RESTART_SYSCALL;
    return true;
}

bool are_readable_by_tracee(const Tracee *tracee, const struct iovec *ranges, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += ranges[i].iov_len;
    std::vector<char> buffer(total);
    struct iovec local = {buffer.data(), buffer.size()};
    ssize_t read = process_vm_readv(tracee->pid, &local, 1, ranges, count, 0);
    // Without the call, the benefit of the doubt.
    return read == static_cast<ssize_t>(buffer.size()) ||
           (read < 0 && (errno == ENOSYS || errno == EPERM));
}

bool is_readable_by_tracee(const Tracee *tracee, word_t low, word_t high)
{
    struct iovec range = {reinterpret_cast<void *>(low), high - low};
    return are_readable_by_tracee(tracee, &range, 1);
}

bool relaunch_with_scratch_area(Tracee *tracee)
{
    if (tracee->scratch.mapping) {
        tracee->scratch.mapping = false;
        word_t result = peek_reg(tracee, CURRENT, SYSARG_RESULT);
        // Without an area, the call goes on with the stack as before.
        if (static_cast<long>(result) < 0 && static_cast<long>(result) > -4096) {
            tracee->scratch.forced = false;
            if (tracee->verbose >= 1)
                note(tracee, INFO, INTERNAL, "vpid %lu: can't map a scratch area: %ld",
                     static_cast<unsigned long>(tracee->serial), static_cast<long>(result));
        } else if (write_data(tracee, result, &SCRATCH_AREA_MARK, sizeof(SCRATCH_AREA_MARK)) == 0) {
            tracee->scratch.address = result;
        }
        rewind_original_call(tracee);
        return true;
    }

    bool forced = tracee->scratch.forced;
    tracee->scratch.forced = false;
    word_t stack_low = tracee->scratch.stack_low;
    word_t stack_high = peek_reg(tracee, ORIGINAL, STACK_POINTER);
    if (forced || stack_low == 0 || stack_low >= stack_high ||
        static_cast<long>(peek_reg(tracee, CURRENT, SYSARG_RESULT)) != -EFAULT ||
        stack_high - stack_low > SCRATCH_AREA_SIZE ||
        is_readable_by_tracee(tracee, stack_low, stack_high))
        return false;
    // The stack pages below the stack pointer are there for the tracer, not for the tracee: a
    // guard page or a read-only mapping.
    tracee->scratch.forced = true;
    rewind_original_call(tracee);
    return true;
}
