#include "arch/sysnum.h"

#include <string_view>

#include "arch/native.h"
#include "arch/sysnums.h"
#include "common/assert.h"

namespace
{

constexpr const char *SYSNUM_NAMES[] = {
    "void",
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number) #name,
#include "arch/sysnum_list.h"
#undef OVRIN_SYSCALL
};

// The first names are the historical list, kept in byte order; a line moved or dropped there
// renumbers every call after it.
constexpr int NB_HISTORICAL_SYSNUMS = 430;

constexpr bool historical_names_sorted()
{
    for (int i = 2; i <= NB_HISTORICAL_SYSNUMS; i++) {
        if (std::string_view(SYSNUM_NAMES[i - 1]) >= std::string_view(SYSNUM_NAMES[i])) {
            return false;
        }
    }
    return true;
}

static_assert(sizeof(SYSNUM_NAMES) / sizeof(SYSNUM_NAMES[0]) == PR_NB_SYSNUM);
static_assert(PR_ARM_BASE == 1 && PR_execve == 58 && PR_x32_writev == NB_HISTORICAL_SYSNUMS);
static_assert(PR_statx == 431 && PR_clone3 == 436 && PR_seccomp == 437 && PR_mseal == 488 &&
              PR_file_setattr == 495 && PR_NB_SYSNUM == 496);
static_assert(historical_names_sorted());

} // namespace

void get_sysnums(Abi abi, Sysnums *out)
{
    OVRIN_ASSERT(abi == ABI_NATIVE);
    *out = *native_arch.sysnums;
}

word_t native_from_sysnum(const Sysnums &sysnums, Sysnum sysnum)
{
    // PR_void fills the holes of the table, yet must never be issued as a real number.
    if (sysnum == PR_void) {
        return (word_t)-1;
    }
    for (word_t native = 0; native < sysnums.length; native++) {
        if (sysnums.table[native] == sysnum) {
            return native;
        }
    }
    return (word_t)-1;
}

word_t detranslate_sysnum(Abi abi, Sysnum sysnum)
{
    Sysnums sysnums;
    get_sysnums(abi, &sysnums);
    return native_from_sysnum(sysnums, sysnum);
}

const char *stringify_sysnum(Sysnum sysnum)
{
    if (sysnum < 0 || sysnum >= PR_NB_SYSNUM) {
        return "";
    }
    return SYSNUM_NAMES[sysnum];
}
