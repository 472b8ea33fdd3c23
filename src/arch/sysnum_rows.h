#pragma once

// Rule tables name their calls in rows: `calls`, an array that ends at its first PR_void or when
// full. An index gives each call its row, so that finding a call's rule at a stop is one read;
// a call named in two rows, whose second rule would be lost, fails the build.

#include <array>
#include <cstddef>
#include <cstdint>

#include "arch/sysnum.h"

// Calls `visit(call, row)` for every call that the rows name, with the number of its row.
template <typename Row, size_t N, typename Visit>
constexpr void for_each_row_call(const Row (&rows)[N], Visit visit)
{
    for (size_t row = 0; row < N; row++) {
        for (Sysnum call : rows[row].calls) {
            if (call == PR_void)
                break;
            visit(call, row);
        }
    }
}

// Whether no call is named twice in all of `tables` together.
template <typename... Tables>
constexpr bool each_call_in_one_row(const Tables &...tables)
{
    std::array<bool, PR_NB_SYSNUM> seen{};
    bool unique = true;
    auto mark = [&](Sysnum call, size_t) {
        unique = unique && !seen[call];
        seen[call] = true;
    };
    (for_each_row_call(tables, mark), ...);
    return unique;
}

// The row of each call, plus one; 0 for a call that no row names.
using RowIndex = std::array<uint8_t, PR_NB_SYSNUM>;

template <typename Row, size_t N>
constexpr RowIndex index_rows(const Row (&rows)[N])
{
    static_assert(N < 255, "a row number must fit the index");
    RowIndex index{};
    for_each_row_call(
        rows, [&](Sysnum call, size_t row) { index[call] = static_cast<uint8_t>(row + 1); });
    return index;
}

// The row of `sysnum`, or null when no row names it.
template <typename Row, size_t N>
constexpr const Row *find_row(const RowIndex &index, const Row (&rows)[N], Sysnum sysnum)
{
    if (sysnum <= PR_void || sysnum >= PR_NB_SYSNUM || index[sysnum] == 0)
        return nullptr;
    return &rows[index[sysnum] - 1];
}
