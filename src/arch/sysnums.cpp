#include "arch/sysnums.h"

// Both processors' tables, each from its column of the one list: pure data, so both are built
// and checked on every host.

namespace
{

constexpr int64_t X86_64_NUMBERS[] = {
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number) x86_64_number,
#include "arch/sysnum_list.h"
#undef OVRIN_SYSCALL
};

constexpr int64_t AARCH64_NUMBERS[] = {
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number) aarch64_number,
#include "arch/sysnum_list.h"
#undef OVRIN_SYSCALL
};

template <size_t N>
constexpr bool is_valid_column(const int64_t (&numbers)[N])
{
    return N == PR_NB_SYSNUM - 1 && natives_valid(numbers) && natives_unique(numbers);
}
static_assert(is_valid_column(X86_64_NUMBERS));
static_assert(is_valid_column(AARCH64_NUMBERS));

constexpr auto X86_64_TABLE =
    build_sysnum_table<largest_native(X86_64_NUMBERS) + 1>(X86_64_NUMBERS);
constexpr auto AARCH64_TABLE =
    build_sysnum_table<largest_native(AARCH64_NUMBERS) + 1>(AARCH64_NUMBERS);

// Every x86_64 number up to uretprobe, none of 336..423, every number from 424 to file_setattr.
static_assert(X86_64_TABLE.size() == 470);
static_assert(X86_64_TABLE[0] == PR_read && X86_64_TABLE[2] == PR_open &&
              X86_64_TABLE[59] == PR_execve && X86_64_TABLE[262] == PR_newfstatat &&
              X86_64_TABLE[316] == PR_renameat2 && X86_64_TABLE[332] == PR_statx &&
              X86_64_TABLE[335] == PR_uretprobe && X86_64_TABLE[453] == PR_map_shadow_stack);
static_assert(count_mapped(X86_64_TABLE, 0, 335) == 336);
static_assert(count_mapped(X86_64_TABLE, 336, 423) == 0 &&
              count_mapped(X86_64_TABLE, 424, 469) == 46);

// The generic numbering has every number up to kexec_file_load but the processor-specific
// range, and every number from 424 to file_setattr; 295..423 are unused or the 32-bit time64 calls.
static_assert(AARCH64_TABLE.size() == 470);
static_assert(AARCH64_TABLE[0] == PR_io_setup && AARCH64_TABLE[79] == PR_fstatat64 &&
              AARCH64_TABLE[221] == PR_execve && AARCH64_TABLE[244] == PR_arch_specific_syscall &&
              AARCH64_TABLE[276] == PR_renameat2 && AARCH64_TABLE[294] == PR_kexec_file_load &&
              AARCH64_TABLE[424] == PR_pidfd_send_signal && AARCH64_TABLE[462] == PR_mseal &&
              AARCH64_TABLE[469] == PR_file_setattr);
static_assert(count_mapped(AARCH64_TABLE, 0, 294) == 295 - 15 &&
              count_mapped(AARCH64_TABLE, 245, 259) == 0);
static_assert(count_mapped(AARCH64_TABLE, 295, 423) == 0 &&
              count_mapped(AARCH64_TABLE, 424, 469) == 46);

} // namespace

constinit const Sysnums sysnums_x86_64 = {X86_64_TABLE.data(), X86_64_TABLE.size()};
constinit const Sysnums sysnums_aarch64 = {AARCH64_TABLE.data(), AARCH64_TABLE.size()};
