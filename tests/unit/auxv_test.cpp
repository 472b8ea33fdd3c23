// The auxiliary vector of a new program, found, copied, extended and written back on a stopped
// child whose data page plays the initial stack (with an unmapped page right after it).

#include <gtest/gtest.h>

#include <cerrno>
#include <elf.h>
#include <ostream>
#include <vector>

#include "arch/sysnum.h"
#include "common/talloc.h"
#include "execve/auxv.h"
#include "stopped_child.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

// Lookups from the test framework find these beside the record.
static bool operator==(const ElfAuxVector &a, const ElfAuxVector &b)
{
    return a.type == b.type && a.value == b.value;
}

static std::ostream &operator<<(std::ostream &out, const ElfAuxVector &entry)
{
    return out << "{" << entry.type << ", 0x" << std::hex << entry.value << std::dec << "}";
}

namespace
{

class AuxVector : public testing::Test
{
  protected:
    void SetUp() override { force_pokedata_workaround(false); }

    // The child stopped as at the exit of an execve, `words` at the start of its data page.
    void start(const std::vector<word_t> &words = {})
    {
        ASSERT_TRUE(child.start(words.data(), words.size() * sizeof(word_t)));
        tracee = child.tracee;
        tracee->syscall_phase = IN_TRANSLATED_SYSCALL;
        *reg_slot(tracee->regs[ORIGINAL], SYSARG_NUM) = detranslate_sysnum(ABI_NATIVE, PR_execve);
        set_stack_pointer(child.page);
    }

    void put_stack(const std::vector<word_t> &words)
    {
        ASSERT_EQ(write_data(tracee, child.page, words.data(), words.size() * sizeof(word_t)), 0);
    }

    void set_stack_pointer(word_t address)
    {
        *reg_slot(tracee->regs[CURRENT], STACK_POINTER) = address;
    }

    std::vector<word_t> read_words(word_t address, size_t count)
    {
        std::vector<word_t> words(count);
        EXPECT_EQ(read_data(tracee, words.data(), address, count * sizeof(word_t)), 0);
        return words;
    }

    static std::vector<ElfAuxVector> entries(const ElfAuxVector *vectors)
    {
        size_t count = talloc_get_size(vectors) / sizeof(ElfAuxVector);
        return std::vector<ElfAuxVector>(vectors, vectors + count);
    }

    StoppedChild child;
    Tracee *tracee = nullptr;
};

TEST_F(AuxVector, LiesAfterTheArgumentsAndTheEnvironment)
{
    struct Case {
        std::vector<word_t> stack;
        word_t offset;
    };
    const std::vector<Case> cases = {
        // No argument, empty environment.
        {{0, 0, 0, AT_PAGESZ, 4096, AT_NULL, 0}, 24},
        // Two arguments, three environment strings.
        {{2, 0x10, 0x20, 0, 0x30, 0x40, 0x50, 0, AT_PAGESZ, 4096, AT_NULL, 0}, 64},
    };
    start();
    for (const Case &test : cases) {
        put_stack(test.stack);
        EXPECT_EQ(get_elf_aux_vectors_address(tracee), child.page + test.offset);
    }
}

TEST_F(AuxVector, IsNotFoundOnAnUnreadableStack)
{
    start();
    set_stack_pointer(child.guard);
    EXPECT_EQ(get_elf_aux_vectors_address(tracee), 0u);

    // An environment without its null word runs into the guard page.
    std::vector<word_t> stack(child.page_size / sizeof(word_t), 0x1234);
    stack[0] = 0;
    stack[1] = 0;
    put_stack(stack);
    EXPECT_EQ(get_elf_aux_vectors_address(tracee), 0u);
}

TEST_F(AuxVector, RoundTripsTwentyEntriesWithACleanTerminator)
{
    std::vector<word_t> stack = {0, 0, 0};
    for (word_t i = 1; i <= 20; i++) {
        stack.push_back(i + 100);
        stack.push_back(i * 0x1111);
    }
    stack.push_back(AT_NULL);
    stack.push_back(0xdead);
    start(stack);
    word_t address = get_elf_aux_vectors_address(tracee);
    ASSERT_EQ(address, child.page + 24);

    ElfAuxVector *vectors = fetch_elf_aux_vectors(tracee, address);
    ASSERT_NE(vectors, nullptr);
    EXPECT_TRUE(has_name(vectors, "ElfAuxVector"));
    EXPECT_EQ(talloc_parent(vectors), tracee->ctx);
    std::vector<ElfAuxVector> copy = entries(vectors);
    ASSERT_EQ(copy.size(), 21u);
    EXPECT_EQ(copy[0], (ElfAuxVector{101, 0x1111}));
    EXPECT_EQ(copy[19], (ElfAuxVector{120, 20 * 0x1111}));
    EXPECT_EQ(copy[20], (ElfAuxVector{AT_NULL, 0}));

    ASSERT_EQ(push_elf_aux_vectors(tracee, vectors, address), 0);
    std::vector<word_t> expected(stack.begin() + 3, stack.end());
    expected.back() = 0;
    EXPECT_EQ(read_words(address, expected.size()), expected);
}

TEST_F(AuxVector, CopyStopsAtTheTerminatorsType)
{
    // The terminator's type is the page's last word: its value word would be in the guard.
    start();
    word_t address = child.guard - 3 * sizeof(word_t);
    const word_t vector[] = {AT_PAGESZ, 4096, AT_NULL};
    ASSERT_EQ(write_data(tracee, address, vector, sizeof(vector)), 0);
    ElfAuxVector *vectors = fetch_elf_aux_vectors(tracee, address);
    ASSERT_NE(vectors, nullptr);
    std::vector<ElfAuxVector> copy = entries(vectors);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy[0], (ElfAuxVector{AT_PAGESZ, 4096}));

    // Without any terminator the copy runs into the guard and fails.
    const word_t unterminated[] = {AT_PAGESZ, 4096};
    ASSERT_EQ(write_data(tracee, child.guard - 16, unterminated, sizeof(unterminated)), 0);
    EXPECT_EQ(fetch_elf_aux_vectors(tracee, child.guard - 16), nullptr);
}

TEST_F(AuxVector, AppendsBeforeTheTerminatorAndPushesItAll)
{
    start({0, 0, 0, AT_PAGESZ, 4096, AT_UID, 1000, AT_NULL, 0});
    word_t address = get_elf_aux_vectors_address(tracee);
    ElfAuxVector *vectors = fetch_elf_aux_vectors(tracee, address);
    ASSERT_NE(vectors, nullptr);

    ASSERT_EQ(add_elf_aux_vector(&vectors, AT_RANDOM, 0x7777), 0);
    std::vector<ElfAuxVector> copy = entries(vectors);
    ASSERT_EQ(copy.size(), 4u);
    EXPECT_EQ(copy[1], (ElfAuxVector{AT_UID, 1000}));
    EXPECT_EQ(copy[2], (ElfAuxVector{AT_RANDOM, 0x7777}));
    EXPECT_EQ(copy[3], (ElfAuxVector{AT_NULL, 0}));
    EXPECT_TRUE(has_name(vectors, "ElfAuxVector"));
    EXPECT_EQ(talloc_parent(vectors), tracee->ctx);

    // Past the kernel's terminator, over what follows it.
    ASSERT_EQ(push_elf_aux_vectors(tracee, vectors, address), 0);
    const std::vector<word_t> expected = {AT_PAGESZ, 4096,   AT_UID,  1000,
                                          AT_RANDOM, 0x7777, AT_NULL, 0};
    EXPECT_EQ(read_words(address, expected.size()), expected);
}

TEST_F(AuxVector, PushReportsTheFailedWrite)
{
    start({0, 0, 0, AT_PAGESZ, 4096, AT_NULL, 0});
    ElfAuxVector *vectors = fetch_elf_aux_vectors(tracee, child.page + 24);
    ASSERT_NE(vectors, nullptr);
    // The terminator would land in the guard page.
    EXPECT_EQ(push_elf_aux_vectors(tracee, vectors, child.guard - 16), -EFAULT);
    EXPECT_EQ(push_elf_aux_vectors(tracee, vectors, child.guard), -EFAULT);
}

} // namespace
