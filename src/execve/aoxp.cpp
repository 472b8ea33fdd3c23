#include "execve/aoxp.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/uio.h>

#include "common/talloc.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"
#include "tracee/tracee.h"

// Arrays live in the tracee's scratch context, itself a child of the tracee.
static Tracee *get_array_tracee(const ArrayOfXPointers *array)
{
    return fetch_named<Tracee>(talloc_parent(talloc_parent(array)), "Tracee");
}

int fetch_array_of_xpointers(Tracee *tracee, ArrayOfXPointers **array_, Reg reg, size_t nb_entries)
{
    OVRIN_ASSERT(array_ != NULL);

    auto *array = new_zeroed<ArrayOfXPointers>(tracee->ctx, "ArrayOfXPointers");
    if (array == nullptr)
        return -ENOMEM;

    word_t address = peek_reg(tracee, CURRENT, reg);
    size_t length = 0;
    for (;;) {
        if (nb_entries != 0 && length == nb_entries)
            break;

        // The kernel reads a null array as an empty one.
        word_t pointer = 0;
        if (address != 0 || nb_entries != 0) {
            pointer = peek_word(tracee, address + length * sizeof(word_t));
            if (errno != 0)
                return -errno;
        }

        auto *items = talloc_realloc(array, array->items, XPointer, length + 1);
        if (items == nullptr)
            return -ENOMEM;
        array->items = items;
        items[length] = XPointer{pointer, nullptr};
        length++;

        if (nb_entries == 0 && pointer == 0)
            break;
    }

    array->length = length;
    array->read_xpointee = [](ArrayOfXPointers *a, size_t i, void **value) {
        return read_xpointee_as_string(a, i, reinterpret_cast<char **>(value));
    };
    array->write_xpointee = [](ArrayOfXPointers *a, size_t i, const void *value) {
        return write_xpointee_as_string(a, i, static_cast<const char *>(value));
    };
    array->compare_xpointee = compare_xpointee_generic;
    array->sizeof_xpointee = sizeof_xpointee_as_string;
    *array_ = array;
    return 0;
}

int read_xpointee_as_string(ArrayOfXPointers *array, size_t index, char **value)
{
    OVRIN_ASSERT(index < array->length);
    XPointer *item = &array->items[index];

    if (item->local != nullptr) {
        *value = static_cast<char *>(item->local);
        return 0;
    }
    if (item->remote == 0) {
        *value = nullptr;
        return 0;
    }

    // The tracer runs in one thread; one buffer serves every read.
    static char buffer[XPOINTEE_STRING_MAX + 1];
    int status = read_string(get_array_tracee(array), buffer, item->remote, sizeof(buffer));
    if (status < 0)
        return status;
    if (static_cast<size_t>(status) > XPOINTEE_STRING_MAX)
        return -ENOMEM;

    char *copy = static_cast<char *>(talloc_memdup(array, buffer, status));
    if (copy == nullptr)
        return -ENOMEM;
    talloc_set_name_const(copy, "$xpointee");
    item->local = copy;
    *value = copy;
    return 0;
}

int sizeof_xpointee_as_string(ArrayOfXPointers *array, size_t index)
{
    char *value;
    int status = read_xpointee_as_string(array, index, &value);
    if (status < 0)
        return status;
    return value == nullptr ? 0 : static_cast<int>(strlen(value) + 1);
}

int compare_xpointee_generic(ArrayOfXPointers *array, size_t index, const void *reference)
{
    void *value;
    int status = array->read_xpointee(array, index, &value);
    if (status < 0)
        return status;

    if (value == nullptr || reference == nullptr)
        return value == reference ? 1 : 0;

    int size = array->sizeof_xpointee(array, index);
    if (size < 0)
        return size;

    // Byte by byte and stopping at the first difference: a shorter reference string ends in
    // a NUL that differs from the element's byte there, so nothing past it is read.
    const auto *left = static_cast<const unsigned char *>(value);
    const auto *right = static_cast<const unsigned char *>(reference);
    for (int i = 0; i < size; i++) {
        if (left[i] != right[i])
            return 0;
    }
    return 1;
}

int write_xpointee_as_string(ArrayOfXPointers *array, size_t index, const char *value)
{
    OVRIN_ASSERT(index < array->length);
    if (value == nullptr)
        return -ENOMEM;

    char *copy = dup_string(array, value, "$xpointee");
    if (copy == nullptr)
        return -ENOMEM;
    array->items[index].local = copy;
    return 0;
}

int write_xpointees(ArrayOfXPointers *array, size_t index, size_t count, ...)
{
    va_list values;
    va_start(values, count);
    int status = 0;
    for (size_t i = 0; i < count; i++) {
        const char *value = va_arg(values, const char *);
        status = array->write_xpointee(array, index + i, value);
        if (status < 0)
            break;
    }
    va_end(values);
    return status;
}

int find_xpointee(ArrayOfXPointers *array, const void *reference)
{
    for (size_t i = 0; i < array->length; i++) {
        int status = array->compare_xpointee(array, i, reference);
        if (status < 0)
            return status;
        if (status > 0)
            return static_cast<int>(i);
    }
    return static_cast<int>(array->length);
}

int resize_array_of_xpointers(ArrayOfXPointers *array, size_t index, ssize_t delta_nb_entries)
{
    OVRIN_ASSERT(index < array->length);

    if (delta_nb_entries == 0)
        return 0;

    size_t length = array->length;
    if (delta_nb_entries > 0) {
        size_t delta = static_cast<size_t>(delta_nb_entries);
        auto *items = talloc_realloc(array, array->items, XPointer, length + delta);
        if (items == nullptr)
            return -ENOMEM;
        array->items = items;
        memmove(&items[index + delta], &items[index], (length - index) * sizeof(XPointer));
        for (size_t i = index; i < index + delta; i++)
            items[i] = XPointer{0, nullptr};
        array->length = length + delta;
        return 0;
    }

    OVRIN_ASSERT(index >= (size_t)-delta_nb_entries);
    size_t delta = static_cast<size_t>(-delta_nb_entries);
    XPointer *items = array->items;
    memmove(&items[index - delta], &items[index], (length - index) * sizeof(XPointer));
    // Shrinking in place cannot fail, but keep what we have if it does.
    auto *shrunk = talloc_realloc(array, items, XPointer, length - delta);
    if (shrunk != nullptr)
        array->items = shrunk;
    array->length = length - delta;
    return 0;
}

int push_array_of_xpointers(ArrayOfXPointers *array, Reg reg)
{
    if (array == nullptr)
        return 0;

    Tracee *tracee = get_array_tracee(array);
    size_t length = array->length;

    // The table's entries hold offsets within the block until its address is known.
    auto *table = new_zeroed_array<word_t>(tracee->ctx, length, "$table");
    auto *pieces = new_zeroed_array<struct iovec>(tracee->ctx, length + 1, "struct iovec");
    if (table == nullptr || pieces == nullptr)
        return -ENOMEM;
    if (length == 0)
        return 0;

    pieces[0].iov_base = table;
    pieces[0].iov_len = length * sizeof(word_t);
    int nb_pieces = 1;
    word_t total = length * sizeof(word_t);

    for (size_t i = 0; i < length; i++) {
        XPointer *item = &array->items[i];
        if (item->local == nullptr) {
            table[i] = item->remote;
            continue;
        }
        int size = array->sizeof_xpointee(array, i);
        if (size < 0)
            return size;
        table[i] = total;
        pieces[nb_pieces].iov_base = item->local;
        pieces[nb_pieces].iov_len = static_cast<size_t>(size);
        nb_pieces++;
        total += static_cast<word_t>(size);
    }

    // Nothing changed: the tracee's own array serves as it is.
    if (nb_pieces == 1)
        return 0;

    auto *offsets =
        static_cast<word_t *>(talloc_memdup(tracee->ctx, table, length * sizeof(word_t)));
    if (offsets == nullptr)
        return -ENOMEM;
    word_t block;
    for (;;) {
        block = alloc_mem(tracee, static_cast<long>(total));
        if (block == 0)
            return -E2BIG;
        for (size_t i = 0; i < length; i++) {
            if (array->items[i].local != nullptr)
                table[i] = block + offsets[i];
        }
        int status = write_room(tracee, block, pieces, nb_pieces);
        if (status == 0)
            break;
        if (!move_to_scratch_area(tracee, block, total))
            return status;
    }
    for (size_t i = 0; i < length; i++) {
        if (array->items[i].local != nullptr)
            array->items[i].remote = table[i];
    }

    poke_reg(tracee, reg, block);
    return 0;
}
