// Editable pointer arrays over the memory of a real stopped child: fetching, reading,
// inserting, replacing, removing, and writing the new array back.

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/talloc.h"
#include "execve/aoxp.h"
#include "stopped_child.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

// The child's data page: a pointer table at offset 0 and the strings after it.
class AoxpTest : public testing::Test
{
  protected:
    static constexpr size_t STRINGS_AT = 256;

    // Starts the child with `strings` (null for a null entry) laid out in its data page, the
    // table terminated by a null pointer, and SYSARG_2 pointing at the table.
    void start(const std::vector<const char *> &strings)
    {
        page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> contents(page_size);
        // The page address is known only once the child exists: offsets first, fixed below.
        size_t at = STRINGS_AT;
        for (size_t i = 0; i < strings.size(); i++) {
            word_t entry = 0;
            if (strings[i] != nullptr) {
                entry = at;
                memcpy(&contents[at], strings[i], strlen(strings[i]) + 1);
                at += strlen(strings[i]) + 1;
            }
            memcpy(&contents[i * sizeof(word_t)], &entry, sizeof(entry));
        }
        ASSERT_TRUE(child.start(contents.data(), contents.size()));
        for (size_t i = 0; i < strings.size(); i++) {
            if (strings[i] == nullptr)
                continue;
            word_t entry = child.page + read_word(child.page + i * sizeof(word_t));
            ASSERT_EQ(
                write_data(child.tracee, child.page + i * sizeof(word_t), &entry, sizeof(entry)),
                0);
        }
        poke_reg(child.tracee, SYSARG_2, child.page);
    }

    word_t read_word(word_t address)
    {
        word_t word = 0;
        EXPECT_EQ(read_data(child.tracee, &word, address, sizeof(word)), 0);
        return word;
    }

    std::string read_text(word_t address)
    {
        char buffer[256];
        int status = read_string(child.tracee, buffer, address, sizeof(buffer));
        EXPECT_GT(status, 0);
        return status > 0 ? std::string(buffer) : std::string("<unreadable>");
    }

    // The table the tracee now has at the address in `reg`, as strings ("<null>" for 0).
    std::vector<std::string> tracee_array(Reg reg, size_t length)
    {
        word_t table = peek_reg(child.tracee, CURRENT, reg);
        std::vector<std::string> result;
        for (size_t i = 0; i < length; i++) {
            word_t pointer = read_word(table + i * sizeof(word_t));
            result.push_back(pointer == 0 ? "<null>" : read_text(pointer));
        }
        return result;
    }

    std::vector<std::string> local_view(ArrayOfXPointers *array)
    {
        std::vector<std::string> result;
        for (size_t i = 0; i < array->length; i++) {
            char *value = nullptr;
            EXPECT_EQ(read_xpointee_as_string(array, i, &value), 0);
            result.push_back(value == nullptr ? "<null>" : value);
        }
        return result;
    }

    word_t original_entry(size_t index) { return child.page + STRINGS_AT + 2 * index; }

    StoppedChild child;
    size_t page_size = 0;
};

TEST_F(AoxpTest, FetchReadsUpToTheNullOrTheCountAsked)
{
    start({"a", "b", "c", nullptr});
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    EXPECT_EQ(array->length, 4u);
    EXPECT_TRUE(has_name(array, "ArrayOfXPointers"));
    EXPECT_EQ(talloc_parent(array), child.tracee->ctx);
    EXPECT_TRUE(has_name(array->items, "XPointer"));
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(array->items[i].remote, original_entry(i));
        EXPECT_EQ(array->items[i].local, nullptr) << "strings are read on demand only";
    }
    EXPECT_EQ(local_view(array), (std::vector<std::string>{"a", "b", "c", "<null>"}));

    // A count reads exactly that many words, null or not.
    ArrayOfXPointers *two = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &two, SYSARG_2, 2), 0);
    EXPECT_EQ(two->length, 2u);
    ArrayOfXPointers *five = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &five, SYSARG_2, 5), 0);
    EXPECT_EQ(five->length, 5u);
}

TEST_F(AoxpTest, FetchOfAnEmptyArrayHoldsTheNullOnly)
{
    start({nullptr});
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    EXPECT_EQ(array->length, 1u);
    EXPECT_EQ(sizeof_xpointee_as_string(array, 0), 0);
}

TEST_F(AoxpTest, FaultsAreReported)
{
    start({"a", nullptr});
    // A table running into the guard page without a null.
    word_t table = child.guard - 2 * sizeof(word_t);
    word_t words[2] = {original_entry(0), child.guard};
    ASSERT_EQ(write_data(child.tracee, table, words, sizeof(words)), 0);
    poke_reg(child.tracee, SYSARG_3, table);
    ArrayOfXPointers *array = nullptr;
    EXPECT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_3, 0), -EFAULT);

    // An element pointing at unmapped memory fails to read, compare and find.
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_3, 2), 0);
    char *value;
    EXPECT_EQ(read_xpointee_as_string(array, 1, &value), -EFAULT);
    EXPECT_EQ(find_xpointee(array, "a"), 0);
    EXPECT_EQ(find_xpointee(array, "zzz"), -EFAULT);
}

TEST_F(AoxpTest, InsertWriteAndPush)
{
    start({"a", "b", nullptr});
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    word_t stack_pointer = peek_reg(child.tracee, CURRENT, STACK_POINTER);

    ASSERT_EQ(resize_array_of_xpointers(array, 0, 2), 0);
    EXPECT_EQ(local_view(array),
              (std::vector<std::string>{"<null>", "<null>", "a", "b", "<null>"}));
    ASSERT_EQ(write_xpointees(array, 0, 2, "x", "y"), 0);
    // "a" has now been read and is copied into the new block; "b" was read by local_view too,
    // so read a fresh image to keep one element untouched.
    ArrayOfXPointers *fresh = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &fresh, SYSARG_2, 0), 0);
    ASSERT_EQ(resize_array_of_xpointers(fresh, 0, 2), 0);
    ASSERT_EQ(write_xpointees(fresh, 0, 2, "x", "y"), 0);
    char *a = nullptr;
    ASSERT_EQ(read_xpointee_as_string(fresh, 2, &a), 0);
    EXPECT_STREQ(a, "a");

    ASSERT_EQ(push_array_of_xpointers(fresh, SYSARG_2), 0);
    word_t block = peek_reg(child.tracee, CURRENT, SYSARG_2);
    EXPECT_EQ(peek_reg(child.tracee, CURRENT, STACK_POINTER), block) << "allocated below the stack";
    EXPECT_LT(block, stack_pointer);
    EXPECT_EQ(tracee_array(SYSARG_2, 5), (std::vector<std::string>{"x", "y", "a", "b", "<null>"}));
    // The block holds the table, then the local copies in element order.
    EXPECT_EQ(read_word(block), block + 5 * sizeof(word_t));
    EXPECT_EQ(read_word(block + 1 * sizeof(word_t)), block + 5 * sizeof(word_t) + 2);
    EXPECT_EQ(read_word(block + 2 * sizeof(word_t)), block + 5 * sizeof(word_t) + 4);
    EXPECT_EQ(read_word(block + 3 * sizeof(word_t)), original_entry(1)) << "b never read";
    EXPECT_EQ(read_word(block + 4 * sizeof(word_t)), word_t{0});
    EXPECT_EQ(fresh->items[0].remote, block + 5 * sizeof(word_t));
}

TEST_F(AoxpTest, InsertedElementNeverWrittenStaysNull)
{
    start({"a", "b", nullptr});
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    ASSERT_EQ(resize_array_of_xpointers(array, 1, 2), 0);
    ASSERT_EQ(write_xpointee_as_string(array, 1, "new"), 0);
    ASSERT_EQ(push_array_of_xpointers(array, SYSARG_2), 0);
    EXPECT_EQ(tracee_array(SYSARG_2, 5),
              (std::vector<std::string>{"a", "new", "<null>", "b", "<null>"}));
}

TEST_F(AoxpTest, RemoveTakesTheElementsBeforeTheIndex)
{
    start({"a", "b", "c", "d", nullptr});
    const struct {
        size_t index;
        ssize_t delta;
        std::vector<std::string> expected;
    } cases[] = {
        {2, -1, {"a", "c", "d", "<null>"}},
        {4, -2, {"a", "b", "<null>"}},
        {2, -2, {"c", "d", "<null>"}},
        {3, 0, {"a", "b", "c", "d", "<null>"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " delta " << c.delta);
        ArrayOfXPointers *array = nullptr;
        ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
        ASSERT_EQ(resize_array_of_xpointers(array, c.index, c.delta), 0);
        EXPECT_EQ(array->length, c.expected.size());
        EXPECT_EQ(local_view(array), c.expected);
    }
}

TEST_F(AoxpTest, ReplacementIsWrittenOthersKeepTheirPointers)
{
    start({"a", "b", "c", nullptr});
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    ASSERT_EQ(write_xpointee_as_string(array, 1, "a much longer replacement"), 0);
    EXPECT_EQ(write_xpointee_as_string(array, 2, nullptr), -ENOMEM);
    ASSERT_EQ(push_array_of_xpointers(array, SYSARG_2), 0);
    word_t block = peek_reg(child.tracee, CURRENT, SYSARG_2);
    EXPECT_EQ(tracee_array(SYSARG_2, 4),
              (std::vector<std::string>{"a", "a much longer replacement", "c", "<null>"}));
    EXPECT_EQ(read_word(block), original_entry(0));
    EXPECT_EQ(read_word(block + 2 * sizeof(word_t)), original_entry(2));
}

TEST_F(AoxpTest, PushWithoutChangesLeavesTheTraceeAlone)
{
    start({"a", "b", nullptr});
    word_t stack_pointer = peek_reg(child.tracee, CURRENT, STACK_POINTER);
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    ASSERT_EQ(resize_array_of_xpointers(array, 0, 1), 0);
    ASSERT_EQ(resize_array_of_xpointers(array, 1, -1), 0);
    ASSERT_EQ(push_array_of_xpointers(array, SYSARG_2), 0);
    EXPECT_EQ(peek_reg(child.tracee, CURRENT, SYSARG_2), child.page);
    EXPECT_EQ(peek_reg(child.tracee, CURRENT, STACK_POINTER), stack_pointer);
    EXPECT_EQ(push_array_of_xpointers(nullptr, SYSARG_2), 0);
}

TEST_F(AoxpTest, FindComparesExactValuesThroughTheArraysOperation)
{
    start({"PATH=/bin", "LD_LIBRARY_PATH=/lib", "LD_LIBRARY_PATH=/usr/lib", nullptr});
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    EXPECT_EQ(find_xpointee(array, "LD_LIBRARY_PATH=/usr/lib"), 2);
    EXPECT_EQ(find_xpointee(array, "LD_LIBRARY_PATH=/usr/lib/more"), 4);
    EXPECT_EQ(find_xpointee(array, "LD_LIBRARY_PATH"), 4) << "a prefix is no match";
    EXPECT_EQ(find_xpointee(array, "PATH"), 4);
    EXPECT_EQ(find_xpointee(array, nullptr), 3) << "the null element";

    // A replaced comparison: variables by name.
    array->compare_xpointee = [](ArrayOfXPointers *a, size_t index, const void *reference) {
        char *value;
        int status = read_xpointee_as_string(a, index, &value);
        if (status < 0)
            return status;
        const char *name = static_cast<const char *>(reference);
        size_t length = strlen(name);
        return value != nullptr && strncmp(value, name, length) == 0 && value[length] == '=' ? 1
                                                                                             : 0;
    };
    EXPECT_EQ(find_xpointee(array, "LD_LIBRARY_PATH"), 1);
    EXPECT_EQ(find_xpointee(array, "LD_PRELOAD"), 4);
}

TEST_F(AoxpTest, LongestStringIsReadOneMoreIsRefused)
{
    // Mapped before the fork so that the child has it too, with a guard page after it.
    const size_t region_size = 2 * XPOINTEE_STRING_MAX;
    long page = sysconf(_SC_PAGESIZE);
    size_t mapped = (region_size + page - 1) / page * page;
    auto *region = static_cast<char *>(
        mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(region, MAP_FAILED);
    ASSERT_EQ(munmap(region + mapped, page), 0);
    memset(region, 'x', mapped);
    // 131070 bytes + NUL at the start; 131071 bytes + NUL next; no NUL before the guard last.
    region[XPOINTEE_STRING_MAX - 1] = '\0';
    char *longer = region + XPOINTEE_STRING_MAX;
    longer[XPOINTEE_STRING_MAX] = '\0';
    start({nullptr});
    munmap(region, mapped);

    word_t table[4] = {reinterpret_cast<word_t>(region), reinterpret_cast<word_t>(longer),
                       reinterpret_cast<word_t>(region + mapped - 1), 0};
    ASSERT_EQ(write_data(child.tracee, child.page, table, sizeof(table)), 0);
    ArrayOfXPointers *array = nullptr;
    ASSERT_EQ(fetch_array_of_xpointers(child.tracee, &array, SYSARG_2, 0), 0);
    char *value = nullptr;
    ASSERT_EQ(read_xpointee_as_string(array, 0, &value), 0);
    EXPECT_EQ(strlen(value), XPOINTEE_STRING_MAX - 1);
    EXPECT_EQ(sizeof_xpointee_as_string(array, 0), static_cast<int>(XPOINTEE_STRING_MAX));
    EXPECT_EQ(read_xpointee_as_string(array, 1, &value), -ENOMEM);
    EXPECT_EQ(read_xpointee_as_string(array, 2, &value), -EFAULT);
}

TEST(AoxpDeathTest, MisuseStopsTheTracer)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    Tracee *tracee = new_dummy_tracee(nullptr);
    ASSERT_NE(tracee, nullptr);
    auto *array = new_zeroed<ArrayOfXPointers>(tracee->ctx, "ArrayOfXPointers");
    array->items = new_zeroed_array<XPointer>(array, 3, "XPointer");
    array->length = 3;
    array->items[0].local = dup_string(array, "a", "$xpointee");
    array->sizeof_xpointee = sizeof_xpointee_as_string;

    EXPECT_DEATH(resize_array_of_xpointers(array, 3, 1), "index < array->length");
    EXPECT_DEATH(resize_array_of_xpointers(array, 1, -2),
                 "index >= \\(size_t\\) ?-delta_nb_entries");
    char *value;
    EXPECT_DEATH(read_xpointee_as_string(array, 3, &value), "index < array->length");
    EXPECT_DEATH(fetch_array_of_xpointers(tracee, nullptr, SYSARG_2, 0), "array_ != NULL");

    // The owner is found through the scratch context: any other parent is a programming error.
    auto *orphan = new_zeroed<ArrayOfXPointers>(tracee, "ArrayOfXPointers");
    orphan->items = array->items;
    orphan->length = 3;
    orphan->sizeof_xpointee = sizeof_xpointee_as_string;
    EXPECT_DEATH(push_array_of_xpointers(orphan, SYSARG_2), "");
    talloc_free(tracee);
}

} // namespace
