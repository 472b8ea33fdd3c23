#include "execve/heap.h"

#include <sys/mman.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/note.h"
#include "execve/load_info.h"
#include "syscall/syscall.h"
#include "tracee/reg.h"

// The heap mapping extends this far below its base: the page size.
static word_t heap_offset = 0;

static void set_heap_offset()
{
    if (heap_offset != 0)
        return;
    long page = sysconf(_SC_PAGESIZE);
    heap_offset = page < 1 ? 4096 : static_cast<word_t>(page);
}

static void set_arguments(Tracee *tracee, word_t a1, word_t a2, word_t a3, word_t a4, word_t a5,
                          word_t a6)
{
    poke_reg(tracee, SYSARG_1, a1);
    poke_reg(tracee, SYSARG_2, a2);
    poke_reg(tracee, SYSARG_3, a3);
    poke_reg(tracee, SYSARG_4, a4);
    poke_reg(tracee, SYSARG_5, a5);
    poke_reg(tracee, SYSARG_6, a6);
}

// Where the program's last segment ends, as a hint for the heap mapping.
static word_t end_of_program(const Tracee *tracee)
{
    const LoadInfo *info = tracee->load_info;
    if (info == nullptr)
        return 0;
    size_t count = count_mappings(info);
    if (count == 0)
        return 0;
    const Mapping &last = info->mappings[count - 1];
    return last.addr + last.length;
}

static word_t whole_pages(word_t length)
{
    return (length + heap_offset - 1) & ~(heap_offset - 1);
}

void translate_brk_enter(Tracee *tracee)
{
    Heap *heap = tracee->heap;
    if (heap->disabled)
        return;
    set_heap_offset();

    word_t request = peek_reg(tracee, CURRENT, SYSARG_1);
    // The loader mapped the heap's page already: the first query needs no call.
    if (heap->base == 0 && request == 0 && heap->prepared != 0) {
        heap->base = heap->prepared;
        heap->size = 0;
        heap->mapped = HEAP_RESERVE;
        set_sysnum(tracee, PR_void);
        poke_reg(tracee, SYSARG_RESULT, heap->base);
        return;
    }
    if (heap->base == 0) {
        if (request != 0) {
            if (tracee->verbose >= 1)
                note(tracee, WARNING, INTERNAL, "process %d is doing suspicious brk()",
                     tracee->pid);
            want_exit_stop(tracee);
            return;
        }
        Sysnum mmap_call = detranslate_sysnum(ABI_NATIVE, PR_mmap2) != static_cast<word_t>(-1)
                               ? PR_mmap2
                               : PR_mmap;
        set_sysnum(tracee, mmap_call);
        set_arguments(tracee, end_of_program(tracee), heap_offset + HEAP_RESERVE,
                      PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, static_cast<word_t>(-1),
                      0);
        want_exit_stop(tracee);
        return;
    }

    // The break stays where it is (a query, brk(0), is one): answered here. The exit, when it
    // comes (full tracing), gives the same.
    if (request < heap->base) {
        set_sysnum(tracee, PR_void);
        poke_reg(tracee, SYSARG_RESULT, heap->base + heap->size);
        return;
    }
    // A growth within the mapping changes none, nor a move within the break's page; a move
    // below that page frees the pages above it, as the kernel does, so that they are zeros
    // again when the break comes back.
    word_t offset = request - heap->base;
    if (offset <= heap->mapped && whole_pages(offset) >= whole_pages(heap->size)) {
        heap->size = offset;
        set_sysnum(tracee, PR_void);
        poke_reg(tracee, SYSARG_RESULT, request);
        return;
    }
    set_sysnum(tracee, PR_mremap);
    set_arguments(tracee, heap->base - heap_offset, heap->mapped + heap_offset,
                  offset + heap_offset, 0, 0, 0);
    want_exit_stop(tracee);
}

static bool is_error(word_t result)
{
    return result >= static_cast<word_t>(-4095);
}

void translate_brk_exit(Tracee *tracee)
{
    Heap *heap = tracee->heap;
    if (heap->disabled)
        return;

    word_t result = peek_reg(tracee, CURRENT, SYSARG_RESULT);
    switch (get_sysnum(tracee, MODIFIED)) {
    case PR_void:
        result = heap->base + heap->size;
        break;
    case PR_brk:
        // The kernel's own break works for this tracee: leave it to the kernel from now on.
        if (result == peek_reg(tracee, MODIFIED, SYSARG_1))
            heap->disabled = true;
        return;
    case PR_mmap:
    case PR_mmap2:
        if (is_error(result)) {
            result = 0;
        } else {
            heap->base = result + heap_offset;
            heap->size = 0;
            heap->mapped = HEAP_RESERVE;
            result = heap->base;
        }
        break;
    case PR_mremap:
        if (!is_error(result) && result + heap_offset == heap->base) {
            heap->size = peek_reg(tracee, MODIFIED, SYSARG_3) - heap_offset;
            heap->mapped = whole_pages(heap->size);
        }
        result = heap->base + heap->size;
        break;
    default:
        OVRIN_ASSERT(!"brk became an unexpected call");
    }
    poke_reg(tracee, SYSARG_RESULT, result);
}
