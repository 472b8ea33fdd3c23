#pragma once

// Typed helpers over the hierarchical allocator: every chunk gets a type name, and records
// fetched back through an untyped pointer are checked against it.

#include <talloc.h>
#include <type_traits>

#include "common/assert.h"

template <typename T>
concept PlainRecord =
    std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>;

// A zeroed record of type T named `name`, child of `parent` (top level when null).
template <PlainRecord T>
T *new_zeroed(const void *parent, const char *name)
{
    void *chunk = talloc_zero_size(parent, sizeof(T));
    if (chunk == nullptr)
        return nullptr;
    talloc_set_name_const(chunk, name);
    return static_cast<T *>(chunk);
}

// A zeroed array of `count` elements named `name`.
template <PlainRecord T>
T *new_zeroed_array(const void *parent, size_t count, const char *name)
{
    void *chunk = talloc_zero_size(parent, sizeof(T) * count);
    if (chunk == nullptr)
        return nullptr;
    talloc_set_name_const(chunk, name);
    return static_cast<T *>(chunk);
}

// An empty context for grouping short- or long-lived allocations.
inline void *new_context(const void *parent, const char *name)
{
    return talloc_named_const(parent, 0, name);
}

// A copy of `text` named `name` (string chunks are named "$..." by convention).
inline char *dup_string(const void *parent, const char *text, const char *name)
{
    char *copy = talloc_strdup(parent, text);
    if (copy != nullptr)
        talloc_set_name_const(copy, name);
    return copy;
}

// The record behind an untyped pointer; a chunk of another type is a programming error.
template <typename T>
T *fetch_named(const void *chunk, const char *name)
{
    void *checked = talloc_check_name(const_cast<void *>(chunk), name);
    OVRIN_ASSERT(checked != nullptr);
    return static_cast<T *>(checked);
}

template <typename T>
void set_destructor(T *chunk, int (*destructor)(T *))
{
    talloc_set_destructor(chunk, destructor);
}

// Whether `chunk` has the type name `name`.
inline bool has_name(const void *chunk, const char *name)
{
    return talloc_check_name(const_cast<void *>(chunk), name) != nullptr;
}
