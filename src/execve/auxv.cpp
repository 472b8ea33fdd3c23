#include "execve/auxv.h"

#include <cerrno>
#include <elf.h>

#include "arch/sysnum.h"
#include "common/assert.h"
#include "common/talloc.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

static bool IS_IN_SYSEXIT2(const Tracee *tracee, Sysnum sysnum)
{
    return !is_at_syscall_entry(tracee) && get_sysnum(tracee, ORIGINAL) == sysnum;
}

static size_t count_vectors(const ElfAuxVector *vectors)
{
    return talloc_get_size(vectors) / sizeof(ElfAuxVector);
}

word_t get_elf_aux_vectors_address(const Tracee *tracee)
{
    OVRIN_ASSERT(IS_IN_SYSEXIT2(tracee, PR_execve) || IS_IN_SYSEXIT2(tracee, PR_execveat));

    // argc, the argument pointers and their null word, then the environment up to its null.
    word_t stack_pointer = peek_reg(tracee, CURRENT, STACK_POINTER);
    word_t argc = peek_word(tracee, stack_pointer);
    if (errno != 0)
        return 0;

    word_t address = stack_pointer + sizeof(word_t) * argc + 2 * sizeof(word_t);
    for (;;) {
        word_t pointer = peek_word(tracee, address);
        if (errno != 0)
            return 0;
        address += sizeof(word_t);
        if (pointer == 0)
            return address;
    }
}

ElfAuxVector *fetch_elf_aux_vectors(const Tracee *tracee, word_t address)
{
    ElfAuxVector *vectors = new_zeroed_array<ElfAuxVector>(tracee->ctx, 1, "ElfAuxVector");
    if (vectors == nullptr)
        return nullptr;

    for (;; address += sizeof(ElfAuxVector)) {
        word_t type = peek_word(tracee, address);
        if (errno != 0)
            break;
        if (type == AT_NULL)
            return vectors;
        word_t value = peek_word(tracee, address + sizeof(word_t));
        if (errno != 0 || add_elf_aux_vector(&vectors, type, value) < 0)
            break;
    }
    talloc_free(vectors);
    return nullptr;
}

int add_elf_aux_vector(ElfAuxVector **vectors, word_t type, word_t value)
{
    OVRIN_ASSERT(*vectors != NULL);
    size_t nb_vectors = count_vectors(*vectors);
    OVRIN_ASSERT(nb_vectors > 0);
    OVRIN_ASSERT((*vectors)[nb_vectors - 1].type == AT_NULL);

    void *grown = talloc_realloc_size(talloc_parent(*vectors), *vectors,
                                      (nb_vectors + 1) * sizeof(ElfAuxVector));
    if (grown == nullptr)
        return -ENOMEM;
    talloc_set_name_const(grown, "ElfAuxVector");
    *vectors = static_cast<ElfAuxVector *>(grown);

    (*vectors)[nb_vectors - 1] = ElfAuxVector{type, value};
    (*vectors)[nb_vectors] = ElfAuxVector{AT_NULL, 0};
    return 0;
}

int push_elf_aux_vectors(const Tracee *tracee, const ElfAuxVector *vectors, word_t address)
{
    size_t nb_vectors = count_vectors(vectors);
    for (size_t i = 0; i + 1 < nb_vectors; i++, address += sizeof(ElfAuxVector)) {
        if (poke_word(tracee, address, vectors[i].type) < 0 ||
            poke_word(tracee, address + sizeof(word_t), vectors[i].value) < 0)
            return -errno;
    }
    if (poke_word(tracee, address, AT_NULL) < 0 ||
        poke_word(tracee, address + sizeof(word_t), 0) < 0)
        return -errno;
    return 0;
}
