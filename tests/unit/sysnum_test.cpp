/*
 * Checks that the program's own syscall enumeration and the native numbers of AArch64 and x86_64
 * agree in both directions. The list header is expanded here into an array of rows, and the loops
 * compare those rows with the enumeration, the two lookup tables and, where installed, the
 * kernel's own headers. Hand-picked cases pin values at the edges of the tables, so a mistake
 * shared by the list and the tables still shows. The tests share only constant data and need no
 * particular order.
 */
#include "arch/sysnum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "arch/sysnums.h"

namespace
{

// All bits set: the reverse lookup's answer for a call that the processor does not number. The
// forward cases also pass it in as a native number far beyond a table's end.
constexpr word_t NONE = (word_t)-1;

struct ListEntry {
    const char *name;
    Sysnum sysnum;
    int64_t aarch64;
    int64_t x86_64;
};

// The list header is included with a macro that turns each of its lines into one row: the name
// becomes a string, and PR_ is pasted before it to form the enumerator. Rows keep the order of the
// list, which the first test relies on.
const ListEntry LIST[] = {
#define OVRIN_SYSCALL(name, aarch64_number, x86_64_number)                                         \
    {#name, PR_##name, aarch64_number, x86_64_number},
#include "arch/sysnum_list.h"
#undef OVRIN_SYSCALL
};

struct Processor {
    const char *name;
    const Sysnums *sysnums;
    // Selects which number of a row belongs to this processor, so one loop can serve both columns
    // through e.*column.
    int64_t ListEntry::*column;
};

const Processor PROCESSORS[] = {
    {"aarch64", &sysnums_aarch64, &ListEntry::aarch64},
    {"x86_64", &sysnums_x86_64, &ListEntry::x86_64},
};

TEST(SysnumList, NamesAndNumbersFollowTheEnumeration)
{
    // The enumerators from 1 up to, but not including, PR_NB_SYSNUM each need a row, hence the
    // minus one. Value 0 has no row.
    ASSERT_EQ(std::size(LIST), (size_t)PR_NB_SYSNUM - 1);
    for (size_t i = 0; i < std::size(LIST); i++) {
        EXPECT_EQ(LIST[i].sysnum, (Sysnum)(i + 1)) << LIST[i].name;
        EXPECT_STREQ(stringify_sysnum(LIST[i].sysnum), LIST[i].name);
    }
}

TEST(StringifySysnum, EdgeValues)
{
    struct Case {
        Sysnum sysnum;
        const char *expected;
    };
    // Literal values catch what the previous test cannot: a call inserted in the middle of both
    // list and enumeration shifts the later ones together, yet 430 must remain x32_writev. The
    // last two values lie outside the enumeration and must give an empty string, since
    // EXPECT_STREQ tells a null pointer from "".
    const Case cases[] = {
        {PR_void, "void"},           {(Sysnum)1, "ARM_BASE"},
        {PR__llseek, "_llseek"},     {(Sysnum)58, "execve"},
        {(Sysnum)430, "x32_writev"}, {(Sysnum)431, "statx"},
        {PR_clone3, "clone3"},       {(Sysnum)437, "seccomp"},
        {(Sysnum)488, "mseal"},      {(Sysnum)495, "file_setattr"},
        {PR_NB_SYSNUM, ""},          {(Sysnum)-1, ""},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(stringify_sysnum(c.sysnum), c.expected) << (int)c.sysnum;
    }
}

// Each table holds exactly the list's column: every numbered call maps both ways, every other
// native number reads as PR_void.
TEST(SysnumTables, FollowTheList)
{
    for (const Processor &p : PROCESSORS) {
        std::set<word_t> numbered;
        for (const ListEntry &e : LIST) {
            int64_t number = e.*p.column;
            // A call without a number can only be checked in reverse. Skipping the rest keeps
            // NO_NR out of the set of used numbers.
            if (number == NO_NR) {
                EXPECT_EQ(native_from_sysnum(*p.sysnums, e.sysnum), NONE)
                    << p.name << " " << e.name;
                continue;
            }
            numbered.insert((word_t)number);
            EXPECT_EQ(native_from_sysnum(*p.sysnums, e.sysnum), (word_t)number)
                << p.name << " " << e.name;
            // This direction also exposes two rows with the same number in one column: the lookup
            // returns a single call, so the other row fails.
            EXPECT_EQ(sysnum_from_native(*p.sysnums, (word_t)number), e.sysnum)
                << p.name << " " << number;
        }
        // Going two past the length covers the first numbers outside the table as well as the
        // holes inside it.
        for (word_t native = 0; native < p.sysnums->length + 2; native++) {
            if (numbered.count(native) == 0) {
                EXPECT_EQ(sysnum_from_native(*p.sysnums, native), PR_void)
                    << p.name << " " << native;
            }
        }
    }
}

TEST(SysnumTables, ForwardEdgeCases)
{
    struct Case {
        const Sysnums *sysnums;
        word_t native;
        Sysnum expected;
    };
    // Many cases sit in pairs on both sides of a boundary: on AArch64 294 is the last call before
    // a hole and 295 is in it, 423 is still in it and 424 is a call again, and 469 is followed by
    // the unused 470.
    const Case cases[] = {
        {&sysnums_aarch64, 0, PR_io_setup},
        {&sysnums_aarch64, 25, PR_fcntl},
        {&sysnums_aarch64, 79, PR_fstatat64},
        {&sysnums_aarch64, 222, PR_mmap},
        {&sysnums_aarch64, 244, PR_arch_specific_syscall},
        {&sysnums_aarch64, 276, PR_renameat2},
        {&sysnums_aarch64, 277, PR_seccomp},
        {&sysnums_aarch64, 291, PR_statx},
        {&sysnums_aarch64, 293, PR_rseq},
        {&sysnums_aarch64, 294, PR_kexec_file_load},
        {&sysnums_aarch64, 295, PR_void},
        {&sysnums_aarch64, 403, PR_void}, // clock_gettime64 exists only on 32-bit processors
        {&sysnums_aarch64, 423, PR_void},
        {&sysnums_aarch64, 424, PR_pidfd_send_signal},
        {&sysnums_aarch64, 447, PR_memfd_secret},
        {&sysnums_aarch64, 452, PR_fchmodat2},
        {&sysnums_aarch64, 462, PR_mseal},
        {&sysnums_aarch64, 463, PR_setxattrat},
        {&sysnums_aarch64, 469, PR_file_setattr},
        {&sysnums_aarch64, 470, PR_void},
        {&sysnums_aarch64, NONE, PR_void},
        {&sysnums_x86_64, 0, PR_read},
        {&sysnums_x86_64, 2, PR_open},
        {&sysnums_x86_64, 262, PR_newfstatat},
        {&sysnums_x86_64, 317, PR_seccomp},
        {&sysnums_x86_64, 318, PR_getrandom},
        {&sysnums_x86_64, 320, PR_kexec_file_load},
        {&sysnums_x86_64, 321, PR_bpf},
        {&sysnums_x86_64, 322, PR_execveat},
        {&sysnums_x86_64, 334, PR_rseq},
        {&sysnums_x86_64, 335, PR_uretprobe},
        {&sysnums_x86_64, 336, PR_void},
        {&sysnums_x86_64, 423, PR_void},
        {&sysnums_x86_64, 424, PR_pidfd_send_signal},
        {&sysnums_x86_64, 453, PR_map_shadow_stack},
        {&sysnums_x86_64, 462, PR_mseal},
        {&sysnums_x86_64, 463, PR_setxattrat},
        {&sysnums_x86_64, 467, PR_open_tree_attr},
        {&sysnums_x86_64, 469, PR_file_setattr},
        {&sysnums_x86_64, 470, PR_void},
        {&sysnums_x86_64, NONE, PR_void},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sysnum_from_native(*c.sysnums, c.native), c.expected) << c.native;
    }
    // Only 244 stands for PR_arch_specific_syscall; the fifteen numbers after it, both ends
    // included, must read as holes.
    for (word_t native = 245; native <= 259; native++) {
        EXPECT_EQ(sysnum_from_native(sysnums_aarch64, native), PR_void) << native;
    }
}

TEST(SysnumTables, ReverseEdgeCases)
{
    struct Case {
        const Sysnums *sysnums;
        Sysnum sysnum;
        word_t expected;
    };
    // PR_fstatat64 and PR_newfstatat mirror each other: AArch64 numbers only the first, as 79, and
    // x86_64 only the second, as 262. PR_NB_SYSNUM checks the value just past the last call.
    const Case cases[] = {
        // The holes of the table are PR_void, yet cancelling must write -1, never 245.
        {&sysnums_aarch64, PR_void, NONE},      {&sysnums_aarch64, PR_newfstatat, NONE},
        {&sysnums_aarch64, PR_fstatat64, 79},   {&sysnums_aarch64, PR_open, NONE},
        {&sysnums_aarch64, PR_openat, 56},      {&sysnums_aarch64, PR_NB_SYSNUM, NONE},
        {&sysnums_x86_64, PR_void, NONE},       {&sysnums_x86_64, PR_open, 2},
        {&sysnums_x86_64, PR_newfstatat, 262},  {&sysnums_x86_64, PR_fstatat64, NONE},
        {&sysnums_aarch64, PR_uretprobe, NONE}, {&sysnums_x86_64, PR_uretprobe, 335},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(native_from_sysnum(*c.sysnums, c.sysnum), c.expected) << (int)c.sysnum;
    }
}

TEST(SysnumTables, LengthBoundsBothDirections)
{
    const Sysnum table[] = {PR_void, PR_read, PR_read, PR_write};
    // The length is one less than the array, so PR_write at index 3 exists in memory but must be
    // invisible to both lookups. PR_read stands at 1 and 2, and the reverse lookup must return the
    // lower index.
    const Sysnums sysnums = {table, 3};
    EXPECT_EQ(sysnum_from_native(sysnums, 1), PR_read);
    EXPECT_EQ(sysnum_from_native(sysnums, 3), PR_void);
    EXPECT_EQ(native_from_sysnum(sysnums, PR_read), 1u);
    EXPECT_EQ(native_from_sysnum(sysnums, PR_write), NONE);
}

TEST(Sysnums, NativeAbiIsTheBuildProcessor)
{
#if defined(__x86_64__)
    const Sysnums &expected = sysnums_x86_64;
    const word_t execve = 59;
#elif defined(__aarch64__)
    const Sysnums &expected = sysnums_aarch64;
    const word_t execve = 221;
#endif
    Sysnums sysnums;
    get_sysnums(ABI_NATIVE, &sysnums);
    // Comparing the pointers demands the very same table, not merely one with equal contents.
    EXPECT_EQ(sysnums.table, expected.table);
    EXPECT_EQ(sysnums.length, expected.length);
    EXPECT_EQ(detranslate_sysnum(ABI_NATIVE, PR_execve), execve);
    EXPECT_EQ(detranslate_sysnum(ABI_NATIVE, PR_void), NONE);
    EXPECT_EQ(detranslate_sysnum(ABI_NATIVE, PR_x32_execve), NONE);
}

TEST(SysnumsDeathTest, OtherAbiIsAProgrammingError)
{
    Sysnums sysnums;
    // The statement runs in a child process, which must die with the failed condition in its error
    // output. Rewording that condition breaks this match.
    EXPECT_DEATH(get_sysnums((Abi)1, &sysnums), "abi == ABI_NATIVE");
}

// The kernel's numbers by name. `#define __NR_x __NR3264_y` is resolved through
// `#define __NR3264_y <number>`. Preprocessor conditions are ignored, so the generic header yields
// the names of both word sizes. Empty when the header is missing.
std::map<std::string, int64_t> read_kernel_numbers(const char *path)
{
    std::map<std::string, int64_t> numbers;
    std::map<std::string, int64_t> shared;
    std::map<std::string, std::string> aliases;
    std::ifstream header(path);
    std::string line;
    while (std::getline(header, line)) {
        std::istringstream words(line);
        std::string directive, macro, value;
        // Lines with fewer than three words, such as an include guard, are dropped here.
        if (!(words >> directive >> macro >> value) || directive != "#define") {
            continue;
        }
        // The value cannot be empty after a successful read, so finding no other character means
        // that it is all digits. Expressions in parentheses are therefore left out.
        bool numeric = value.find_first_not_of("0123456789") == std::string::npos;
        if (macro.rfind("__NR3264_", 0) == 0 && numeric) {
            shared[macro] = std::stoll(value);
        } else if (macro.rfind("__NR_", 0) == 0 && numeric) {
            // Five characters are the length of __NR_, so "#define __NR_execve 221" stores 221
            // under execve. If a name is defined twice, the later number wins.
            numbers[macro.substr(5)] = std::stoll(value);
        } else if (macro.rfind("__NR_", 0) == 0 && value.rfind("__NR3264_", 0) == 0) {
            aliases[macro.substr(5)] = value;
        }
    }
    // An alias to a shared number the header never defines (stat on AArch64) names no call.
    for (const auto &[name, target] : aliases) {
        // Looking first matters, because indexing a missing key would insert it with the number 0.
        if (shared.count(target) != 0) {
            numbers[name] = shared[target];
        }
    }
    return numbers;
}

// Calls that older headers do not define yet: those after set_mempolicy_home_node, the last
// call of the 6.1 headers. Where a header has one, its number must still match.
const std::set<std::string> NEWER_THAN_SOME_HEADERS = {
    "cachestat",         "fchmodat2",         "map_shadow_stack", "futex_wake",
    "futex_wait",        "futex_requeue",     "statmount",        "listmount",
    "lsm_get_self_attr", "lsm_set_self_attr", "lsm_list_modules", "mseal",
    "uretprobe",         "setxattrat",        "getxattrat",       "listxattrat",
    "removexattrat",     "open_tree_attr",    "file_getattr",     "file_setattr",
};

// Walks the list rather than the header, so a header name that the list lacks goes unreported. The
// names in unnumbered must have no number in the column even though the header gives one.
void expect_column_matches_header(int64_t ListEntry::*column, const char *path,
                                  const std::set<std::string> &unnumbered)
{
    std::map<std::string, int64_t> kernel = read_kernel_numbers(path);
    if (kernel.empty()) {
        // The skip returns from this function only, not from its caller, so callers should have
        // nothing left to do after the call.
        GTEST_SKIP() << path << " is not on this machine";
    }
    for (const ListEntry &e : LIST) {
        int64_t number = e.*column;
        auto found = kernel.find(e.name);
        if (found == kernel.end()) {
            EXPECT_TRUE(number == NO_NR || NEWER_THAN_SOME_HEADERS.count(e.name) != 0)
                << e.name << " is numbered " << number << " but " << path << " lacks it";
        } else if (unnumbered.count(e.name) != 0) {
            EXPECT_EQ(number, NO_NR) << e.name;
        } else {
            // This also fails when the list says NO_NR for a call that the header numbers.
            EXPECT_EQ(number, found->second) << e.name << " in " << path;
        }
    }
}

TEST(SysnumList, Aarch64MatchesTheGenericHeader)
{
    // Names the generic header gives a number that AArch64 reaches under another name: 79 is
    // fstatat64, 84 is sync_file_range, and the rest are the 32-bit names of shared numbers.
    const std::set<std::string> unnumbered = {
        "newfstatat",  "sync_file_range2", "fcntl64", "statfs64", "fstatfs64",    "truncate64",
        "ftruncate64", "sendfile64",       "fstat64", "mmap2",    "fadvise64_64",
    };
    expect_column_matches_header(&ListEntry::aarch64, "/usr/include/asm-generic/unistd.h",
                                 unnumbered);
}

TEST(SysnumList, X86_64MatchesItsHeader)
{
    expect_column_matches_header(&ListEntry::x86_64,
                                 "/usr/include/x86_64-linux-gnu/asm/unistd_64.h", {});
}

} // namespace
