#include "arch/sysnums.h"

namespace
{

constexpr int64_t NATIVE_NUMBERS[] = {
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number) x86_64_number,
#include "arch/sysnum_list.h"
#undef OVRIN_SYSCALL
};

static_assert(sizeof(NATIVE_NUMBERS) / sizeof(NATIVE_NUMBERS[0]) == PR_NB_SYSNUM - 1);
static_assert(natives_valid(NATIVE_NUMBERS));
static_assert(natives_unique(NATIVE_NUMBERS));

constexpr auto TABLE = build_sysnum_table<largest_native(NATIVE_NUMBERS) + 1>(NATIVE_NUMBERS);

// Every x86_64 number up to uretprobe, none of 336..423, every number from 424 to file_setattr.
static_assert(TABLE.size() == 470);
static_assert(TABLE[0] == PR_read && TABLE[2] == PR_open && TABLE[59] == PR_execve &&
              TABLE[262] == PR_newfstatat && TABLE[316] == PR_renameat2 && TABLE[332] == PR_statx &&
              TABLE[335] == PR_uretprobe && TABLE[453] == PR_map_shadow_stack);
static_assert(count_mapped(TABLE, 0, 335) == 336);
static_assert(count_mapped(TABLE, 336, 423) == 0 && count_mapped(TABLE, 424, 469) == 46);

} // namespace

constinit const Sysnums sysnums_x86_64 = {TABLE.data(), TABLE.size()};
