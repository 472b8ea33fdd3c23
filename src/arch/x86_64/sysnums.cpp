#include "arch/sysnums.h"

namespace
{

constexpr int64_t NATIVE_NUMBERS[] = {
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number) x86_64_number,
#include "syscall/sysnum_list.h"
#undef OVRIN_SYSCALL
};

static_assert(sizeof(NATIVE_NUMBERS) / sizeof(NATIVE_NUMBERS[0]) == PR_NB_SYSNUM - 1);
static_assert(natives_valid(NATIVE_NUMBERS));
static_assert(natives_unique(NATIVE_NUMBERS));

constexpr auto TABLE = build_sysnum_table<largest_native(NATIVE_NUMBERS) + 1>(NATIVE_NUMBERS);

// The list knows every x86_64 call up to renameat2; the later ones are appended or unknown.
static_assert(TABLE.size() == 453);
static_assert(TABLE[0] == PR_read && TABLE[2] == PR_open && TABLE[59] == PR_execve &&
              TABLE[262] == PR_newfstatat && TABLE[316] == PR_renameat2 && TABLE[332] == PR_statx);
static_assert(count_mapped(TABLE, 0, 316) == 317);

} // namespace

constinit const Sysnums sysnums_x86_64 = {TABLE.data(), TABLE.size()};
