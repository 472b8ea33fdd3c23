#include "arch/sysnums.h"

namespace
{

constexpr int64_t NATIVE_NUMBERS[] = {
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number) aarch64_number,
#include "arch/sysnum_list.h"
#undef OVRIN_SYSCALL
};

static_assert(sizeof(NATIVE_NUMBERS) / sizeof(NATIVE_NUMBERS[0]) == PR_NB_SYSNUM - 1);
static_assert(natives_valid(NATIVE_NUMBERS));
static_assert(natives_unique(NATIVE_NUMBERS));

constexpr auto TABLE = build_sysnum_table<largest_native(NATIVE_NUMBERS) + 1>(NATIVE_NUMBERS);

// The generic numbering has every number up to kexec_file_load but the processor-specific
// range, and every number from 424 to file_setattr; 295..423 are unused or the 32-bit time64 calls.
static_assert(TABLE.size() == 470);
static_assert(TABLE[0] == PR_io_setup && TABLE[79] == PR_fstatat64 && TABLE[221] == PR_execve &&
              TABLE[244] == PR_arch_specific_syscall && TABLE[276] == PR_renameat2 &&
              TABLE[294] == PR_kexec_file_load && TABLE[424] == PR_pidfd_send_signal &&
              TABLE[462] == PR_mseal && TABLE[469] == PR_file_setattr);
static_assert(count_mapped(TABLE, 0, 294) == 295 - 15 && count_mapped(TABLE, 245, 259) == 0);
static_assert(count_mapped(TABLE, 295, 423) == 0 && count_mapped(TABLE, 424, 469) == 46);

} // namespace

constinit const Sysnums sysnums_aarch64 = {TABLE.data(), TABLE.size()};
