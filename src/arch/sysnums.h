#pragma once

// Each processor's native system-call table, built at compile time (sysnums.cpp) from one
// column of arch/sysnum_list.h. Pure data, so both compile and are tested on every host.

#include <array>
#include <cstddef>
#include <cstdint>

#include "arch/sysnum.h"

extern const Sysnums sysnums_aarch64;
extern const Sysnums sysnums_x86_64;

// Helpers for the two table files. `numbers[i]` is the native number of Sysnum i + 1, or NO_NR.

template <size_t N>
constexpr size_t largest_native(const int64_t (&numbers)[N])
{
    int64_t largest = -1;
    for (int64_t number : numbers) {
        largest = number > largest ? number : largest;
    }
    return (size_t)largest;
}

// A number given to two calls would make the second unreachable from native numbers.
template <size_t N>
constexpr bool natives_unique(const int64_t (&numbers)[N])
{
    for (size_t i = 0; i < N; i++) {
        for (size_t j = i + 1; j < N; j++) {
            if (numbers[i] != NO_NR && numbers[i] == numbers[j]) {
                return false;
            }
        }
    }
    return true;
}

template <size_t N>
constexpr bool natives_valid(const int64_t (&numbers)[N])
{
    for (int64_t number : numbers) {
        if (number < NO_NR) {
            return false;
        }
    }
    return true;
}

template <size_t LENGTH, size_t N>
constexpr std::array<Sysnum, LENGTH> build_sysnum_table(const int64_t (&numbers)[N])
{
    std::array<Sysnum, LENGTH> table{};
    for (size_t i = 0; i < N; i++) {
        if (numbers[i] != NO_NR) {
            table[(size_t)numbers[i]] = (Sysnum)(i + 1);
        }
    }
    return table;
}

template <size_t LENGTH>
constexpr size_t count_mapped(const std::array<Sysnum, LENGTH> &table, size_t first, size_t last)
{
    size_t count = 0;
    for (size_t native = first; native <= last; native++) {
        count += table[native] != PR_void;
    }
    return count;
}
