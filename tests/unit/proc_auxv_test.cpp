#include <elf.h>
#include <gtest/gtest.h>
#include <vector>

#include "path/proc_auxv.h"
#include "tracee/tracee.h"

namespace
{

const ProgramAuxv PROGRAM = {0x1040, 56, 13, 0x1100, 0x7f00, true};

struct AuxvCase {
    const char *name;
    std::vector<word_t> kernel;
    std::vector<word_t> expected;
};

// The loader's values give way to the program's; the others, and whatever follows the end
// or a cut-short pair, stay the kernel's. The kernel's AT_EXECFN names the program already: the
// loader wrote its name where it points.
const AuxvCase AUXV_CASES[] = {
    {"Replaced",
     {AT_PAGESZ, 4096, AT_PHDR, 1, AT_PHENT, 2, AT_PHNUM, 3, AT_BASE, 0, AT_ENTRY, 4, AT_EXECFN, 5,
      AT_NULL, 0},
     {AT_PAGESZ, 4096, AT_PHDR, 0x1040, AT_PHENT, 56, AT_PHNUM, 13, AT_BASE, 0x7f00, AT_ENTRY,
      0x1100, AT_EXECFN, 5, AT_NULL, 0}},
    {"AfterTheEnd", {AT_NULL, 0, AT_PHDR, 1}, {AT_NULL, 0, AT_PHDR, 1}},
    {"CutShort", {AT_UID, 1000, AT_PHDR}, {AT_UID, 1000, AT_PHDR}},
    {"Empty", {}, {}},
};

TEST(ApplyProgramAuxv, PutsTheProgramsValuesInTheKernelsVector)
{
    for (const AuxvCase &test_case : AUXV_CASES) {
        std::vector<word_t> words = test_case.kernel;
        apply_program_auxv(PROGRAM, words.data(), words.size());
        EXPECT_EQ(words, test_case.expected) << test_case.name;
    }
}

} // namespace
