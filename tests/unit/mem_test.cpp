#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <vector>

#include "arch/native.h"
#include "common/talloc.h"
#include "fixture.h"
#include "stopped_child.h"
#include "tracee/mem.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"
#include "tracee/tracee.h"

namespace
{

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

uint64_t signal_mask(pid_t pid)
{
    uint64_t mask = 0;
    EXPECT_EQ(ptrace(PTRACE_GETSIGMASK, pid, sizeof(mask), &mask), 0);
    return mask;
}

std::vector<unsigned char> pattern(size_t size)
{
    std::vector<unsigned char> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<unsigned char>(0x40 + i);
    return bytes;
}

class MemTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        force_pokedata_workaround(false);
        force_process_vm_off(false);
    }
    void TearDown() override
    {
        force_pokedata_workaround(false);
        force_process_vm_off(false);
    }

    void start(const void *contents = nullptr, size_t size = 0)
    {
        ASSERT_TRUE(child.start(contents, size));
    }

    StoppedChild child;
};

// Block transfers behave the same in one call per block and word by word.
class TransferTest : public MemTest, public testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        MemTest::SetUp();
        force_process_vm_off(GetParam());
    }
};

INSTANTIATE_TEST_SUITE_P(ProcessVmAndWords, TransferTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "WordByWord" : "ProcessVm";
                         });

TEST_P(TransferTest, ReadDataCopiesExactlyTheAskedBytes)
{
    const std::vector<unsigned char> contents = pattern(64);
    start(contents.data(), contents.size());

    struct {
        word_t offset;
        word_t size;
    } cases[] = {{0, 1}, {0, 7}, {0, 8}, {0, 13}, {3, 13}, {5, 16}, {1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " size " << c.size);
        unsigned char buffer[32];
        memset(buffer, 0xee, sizeof(buffer));
        ASSERT_EQ(read_data(child.tracee, buffer, child.page + c.offset, c.size), 0);
        EXPECT_EQ(memcmp(buffer, contents.data() + c.offset, c.size), 0);
        for (size_t i = c.size; i < sizeof(buffer); i++)
            ASSERT_EQ(buffer[i], 0xee) << "byte " << i << " past the range";
    }
}

// A guest's bad pointer is no fault of the tracer's: told only when verbose.
TEST_P(TransferTest, ReadDataFailsOnUnmappedMemoryAndSaysSoWhenVerbose)
{
    start();
    unsigned char buffer[16];
    for (int verbose : {0, 1}) {
        child.tracee->verbose = verbose;
        CaptureStderr();
        EXPECT_EQ(read_data(child.tracee, buffer, child.guard, 16), -EFAULT);
        // A tail that runs into the guard page fails as well.
        EXPECT_EQ(read_data(child.tracee, buffer, child.guard - 8, 13), -EFAULT);
        EXPECT_EQ(count_of(GetCapturedStderr(), "ptrace(PEEKDATA)"), verbose == 0 ? 0u : 2u);
    }
}

enum class WriteWay { PROCESS_VM, POKEDATA, STUB };

// Writing a tail of 1 to 7 bytes must keep the bytes after it, whichever way the words go.
class WriteDataTest : public MemTest, public testing::WithParamInterface<WriteWay>
{
};

TEST_P(WriteDataTest, ThirteenBytesKeepTheBytesBeyond)
{
    const std::vector<unsigned char> old_bytes = pattern(48);
    start(old_bytes.data(), old_bytes.size());
    force_process_vm_off(GetParam() != WriteWay::PROCESS_VM);
    force_pokedata_workaround(GetParam() == WriteWay::STUB);
    mem_prepare_before_first_execve(child.tracee);

    const unsigned char data[13] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6,
                                    0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac};
    const word_t offset = 11; // unaligned on purpose: the kernel accepts any address
    ASSERT_EQ(write_data(child.tracee, child.page + offset, data, sizeof(data)), 0);

    unsigned char after[48];
    ASSERT_EQ(read_data(child.tracee, after, child.page, sizeof(after)), 0);
    std::vector<unsigned char> expected = old_bytes;
    memcpy(expected.data() + offset, data, sizeof(data));
    EXPECT_EQ(std::vector<unsigned char>(after, after + sizeof(after)), expected);
    EXPECT_EQ(child.tracee->pokedata_workaround_used, GetParam() == WriteWay::STUB);
}

INSTANTIATE_TEST_SUITE_P(EachWay, WriteDataTest,
                         testing::Values(WriteWay::PROCESS_VM, WriteWay::POKEDATA, WriteWay::STUB),
                         [](const testing::TestParamInfo<WriteWay> &info) {
                             return info.param == WriteWay::PROCESS_VM ? "ProcessVm"
                                    : info.param == WriteWay::POKEDATA ? "Pokedata"
                                                                       : "ViaStub";
                         });

TEST_P(TransferTest, WritevDataWritesPiecesBackToBack)
{
    start();
    const char first[] = "abc";
    const char second[] = "defghijklmn";
    const struct iovec pieces[] = {{const_cast<char *>(first), 3},
                                   {const_cast<char *>(second), sizeof(second)}};
    ASSERT_EQ(writev_data(child.tracee, child.page + 5, pieces, 2), 0);
    char buffer[32];
    ASSERT_EQ(read_string(child.tracee, buffer, child.page + 5, sizeof(buffer)), 15);
    EXPECT_STREQ(buffer, "abcdefghijklmn");
    EXPECT_EQ(writev_data(child.tracee, child.page, pieces, 0), 0);
}

TEST_P(TransferTest, ClearMemZeroesTheRange)
{
    const std::vector<unsigned char> old_bytes = pattern(32);
    start(old_bytes.data(), old_bytes.size());
    ASSERT_EQ(clear_mem(child.tracee, child.page + 2, 21), 0);
    unsigned char after[32];
    ASSERT_EQ(read_data(child.tracee, after, child.page, sizeof(after)), 0);
    for (size_t i = 0; i < sizeof(after); i++)
        EXPECT_EQ(after[i], i >= 2 && i < 23 ? 0 : old_bytes[i]) << "byte " << i;
}

TEST_P(TransferTest, ReadStringLengthRules)
{
    start();
    const word_t last_word = child.page_size - 8; // the word right before the guard page
    struct {
        const char *name;
        word_t offset;
        const char *text; // written with its terminator
        word_t max_size;
        int expected;
        size_t compared; // bytes of the buffer that must equal the text
    } cases[] = {
        {"8 without NUL, next word readable", 0, "abcdefghijklmnop", 8, 9, 8},
        // As the kernel copies a path: too long, whatever lies after the maximum.
        {"8 without NUL, next word unmapped", last_word, "abcdefgh", 8, 9, 8},
        {"'a' NUL", 0x100, "a", 8, 2, 2},
        {"'a' NUL, maximum 2", 0x100, "a", 2, 2, 2},
        {"'a' NUL, maximum 1: too long", 0x100, "a", 1, 2, 1},
        {"terminator in the second word", 0x200, "0123456789", 64, 11, 11},
        {"terminator is the last byte allowed", 0x300, "0123456789a", 12, 12, 12},
        {"no terminator within 12", 0x400, "0123456789abcdef", 12, 13, 12},
        {"exactly one word with its terminator", 0x500, "0123456", 8, 8, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        word_t address = child.page + c.offset;
        if (c.offset == last_word) {
            // Fill the last word completely: no terminator within it.
            ASSERT_EQ(write_data(child.tracee, address, "abcdefgh", 8), 0);
        } else {
            ASSERT_EQ(write_data(child.tracee, address, c.text, strlen(c.text) + 1), 0);
        }
        char buffer[80];
        memset(buffer, 0x7f, sizeof(buffer));
        CaptureStderr();
        EXPECT_EQ(read_string(child.tracee, buffer, address, c.max_size), c.expected);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(memcmp(buffer, c.text, c.compared), 0);
    }
}

TEST_P(TransferTest, UnmappedMemoryGivesEfaultSilently)
{
    start();
    char buffer[16];
    CaptureStderr();
    EXPECT_EQ(read_string(child.tracee, buffer, child.guard, sizeof(buffer)), -EFAULT);
    EXPECT_EQ(read_string(child.tracee, buffer, child.guard, 3), -EFAULT);
    EXPECT_EQ(GetCapturedStderr(), "");

    // The kernel says EIO; callers are told EFAULT.
    errno = 0;
    peek_word(child.tracee, child.guard);
    EXPECT_EQ(errno, EFAULT);
    errno = 0;
    EXPECT_EQ(poke_word(child.tracee, child.guard, 1), -1);
    EXPECT_EQ(errno, EFAULT);

    ASSERT_EQ(poke_word(child.tracee, child.page, 0x0123456789abcdef), 0);
    errno = ENOENT;
    EXPECT_EQ(peek_word(child.tracee, child.page), 0x0123456789abcdefu);
    EXPECT_EQ(errno, 0);
}

// The first room of a stop leaves the red zone alone, the next one follows right below it.
TEST(AllocMem, SkipsTheRedZoneOnce)
{
    for (const ArchInfo *arch : {&arch_x86_64, &arch_aarch64})
        EXPECT_EQ(arch->red_zone, arch == &arch_x86_64 ? 128u : 0u) << arch->name;

    Tracee *tracee = new_dummy_tracee(nullptr);
    ASSERT_NE(tracee, nullptr);
    poke_reg(tracee, STACK_POINTER, 0x10000);
    begin_tracee_data(tracee);
    word_t first = alloc_mem(tracee, 0x10);
    EXPECT_EQ(first, 0x10000 - native_arch.red_zone - 0x10);
    EXPECT_EQ(alloc_mem(tracee, 0x20), first - 0x20);
    EXPECT_EQ(peek_reg(tracee, CURRENT, STACK_POINTER), first - 0x20);
    talloc_free(tracee);
}

// Nothing past the block is touched: a block or string that ends right before an unmapped page
// moves like any other, at any alignment.
TEST_P(TransferTest, BlocksEndingRightBeforeAnUnmappedPageMove)
{
    start();
    for (word_t end_gap : {0, 3}) {
        SCOPED_TRACE(testing::Message() << end_gap << " bytes before the page end");
        const word_t address = child.guard - end_gap - 5;
        ASSERT_EQ(write_data(child.tracee, address, "abcd", 5), 0);
        char buffer[4096];
        EXPECT_EQ(read_string(child.tracee, buffer, address, sizeof(buffer)), 5);
        EXPECT_STREQ(buffer, "abcd");
        memset(buffer, 0, sizeof(buffer));
        ASSERT_EQ(read_data(child.tracee, buffer, address + 1, 4), 0);
        EXPECT_STREQ(buffer, "bcd");
    }
    // A string that runs into the unmapped page has no end.
    ASSERT_EQ(write_data(child.tracee, child.guard - 4, "wxyz", 4), 0);
    char buffer[64];
    EXPECT_EQ(read_string(child.tracee, buffer, child.guard - 4, sizeof(buffer)), -EFAULT);
}

// The tracer writes where the tracee itself may not, as ptrace always let it.
const char READ_ONLY_TEXT[32] = "text the child cannot write";

TEST_P(TransferTest, WritesReachPagesTheTraceeCannotWrite)
{
    start();
    const auto address = reinterpret_cast<word_t>(READ_ONLY_TEXT);
    ASSERT_EQ(write_data(child.tracee, address + 5, "our", 3), 0);
    char buffer[sizeof(READ_ONLY_TEXT)];
    ASSERT_EQ(read_string(child.tracee, buffer, address, sizeof(buffer)), 28);
    EXPECT_STREQ(buffer, "text our child cannot write");
    EXPECT_STREQ(READ_ONLY_TEXT, "text the child cannot write");
}

TEST(AllocMem, MovesTheStackPointerOrRefusesToWrap)
{
    const word_t top = ~word_t{0};
    struct {
        word_t stack_pointer;
        long size;
        word_t expected; // 0: refused
    } cases[] = {
        {0x1000, 0x10, 0xff0},
        {0x1000, 0xfff, 0x1},
        {0x1000, 0x1000, 0},
        {0x1000, 0x2000, 0},
        {0x1000, 0, 0x1000},
        {0x1000, -0x10, 0x1010},
        {top - 0x11, -0x10, top - 1},
        {top - 0x10, -0x10, 0},
        {0x1000, LONG_MIN, 0x8000000000001000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << "sp 0x" << c.stack_pointer << " size " << c.size);
        Tracee *tracee = new_dummy_tracee(nullptr);
        ASSERT_NE(tracee, nullptr);
        poke_reg(tracee, STACK_POINTER, c.stack_pointer);
        // Room after the first of the stop: no red zone to skip.
        tracee->scratch.stack_low = c.stack_pointer;
        CaptureStderr();
        EXPECT_EQ(alloc_mem(tracee, c.size), c.expected);
        std::string messages = GetCapturedStderr();
        if (c.expected == 0) {
            EXPECT_EQ(count_of(messages, "integer under/overflow detected in alloc_mem"), 1u);
            EXPECT_EQ(peek_reg(tracee, CURRENT, STACK_POINTER), c.stack_pointer);
        } else {
            EXPECT_EQ(messages, "");
            EXPECT_EQ(peek_reg(tracee, CURRENT, STACK_POINTER), c.expected);
        }
        talloc_free(tracee);
    }
}

TEST_F(MemTest, TracersStubIsTheProcessorsStub)
{
    start();
    mem_prepare_before_first_execve(child.tracee);
    const auto *stub =
        reinterpret_cast<const unsigned char *>(child.tracee->pokedata_workaround_stub);
    EXPECT_EQ(memcmp(stub, native_arch.store_stub, native_arch.store_stub_length), 0);
}

TEST_F(MemTest, StubWritesLandAndTheTraceeIsPutBack)
{
    start();
    child.tracee->verbose = 1;
    mem_prepare_before_first_execve(child.tracee);
    force_process_vm_off(true);
    force_pokedata_workaround(true);
    const RegBlock before = child.tracee->regs[CURRENT];
    const uint64_t mask_before = signal_mask(child.pid);
    ASSERT_NE(mask_before, 0u);

    const std::vector<unsigned char> data = pattern(24);
    CaptureStderr();
    ASSERT_EQ(write_data(child.tracee, child.page + 8, data.data(), data.size()), 0);
    // Once detected, every write takes the stub again.
    child.tracee->pokedata_workaround_used = false;
    ASSERT_EQ(write_data(child.tracee, child.page + 40, data.data(), 13), 0);
    const std::string messages = GetCapturedStderr();
    EXPECT_EQ(count_of(messages, "Detected broken PTRACE_POKEDATA - enabling workaround"), 1u)
        << messages;

    unsigned char after[24];
    ASSERT_EQ(read_data(child.tracee, after, child.page + 8, sizeof(after)), 0);
    EXPECT_EQ(memcmp(after, data.data(), data.size()), 0);
    ASSERT_EQ(read_data(child.tracee, after, child.page + 40, 13), 0);
    EXPECT_EQ(memcmp(after, data.data(), 13), 0);

    // The kept registers are back in the cache, to be written at the next push.
    EXPECT_TRUE(child.tracee->pokedata_workaround_used);
    EXPECT_TRUE(child.tracee->regs_were_changed);
    EXPECT_EQ(memcmp(&child.tracee->regs[CURRENT], &before, sizeof(before)), 0);
    EXPECT_EQ(signal_mask(child.pid), mask_before);

    ASSERT_EQ(push_regs(child.tracee), 0);
    ASSERT_EQ(fetch_regs(child.tracee), 0);
    for (unsigned i = 0; i < native_arch.reg_words; i++)
        EXPECT_EQ(child.tracee->regs[CURRENT].words[i], before.words[i]) << "register word " << i;

    // The child goes on with its loop as if nothing had happened.
    ASSERT_TRUE(child.run_to_marker(true));
    EXPECT_EQ(peek_reg(child.tracee, CURRENT, SYSARG_6), STOPPED_CHILD_ARGS[5]);
}

// The stub's run must not swallow a SIGSTOP; and must not invent one either.
class SigstopTest : public MemTest, public testing::WithParamInterface<bool>
{
};

TEST_P(SigstopTest, SigstopArrivingDuringTheStubIsResent)
{
    const bool sent = GetParam();
    start();
    mem_prepare_before_first_execve(child.tracee);
    force_pokedata_workaround(true);
    // Pending while the child is stopped: it arrives as soon as the stub is started.
    if (sent) {
        ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    }

    ASSERT_EQ(ptrace_pokedata_or_via_stub(child.tracee, child.page, 0xfeedface), 0);
    EXPECT_EQ(signal_pending(child.pid, SIGSTOP), sent);
    errno = 0;
    EXPECT_EQ(peek_word(child.tracee, child.page), 0xfeedfaceu);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithout, SigstopTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "SigstopSent" : "NoSigstop";
                         });

TEST_F(MemTest, StubRunsInPlaceOfTheInterruptedCall)
{
    start();
    mem_prepare_before_first_execve(child.tracee);
    force_pokedata_workaround(true);
    ASSERT_EQ(ptrace_pokedata_or_via_stub(child.tracee, child.page, 1), 0);

    // What the kernel holds now, not the restored cache: the child stopped on the stub's trap,
    // and the marker call it was entering never ran (it would have left the pid as result).
    const word_t stub = child.tracee->pokedata_workaround_stub;
    ASSERT_EQ(fetch_regs(child.tracee), 0);
    const word_t instr_pointer = peek_reg(child.tracee, CURRENT, INSTR_POINTER);
    EXPECT_GT(instr_pointer, stub);
    EXPECT_LT(instr_pointer, stub + native_arch.store_stub_length);
    EXPECT_NE(peek_reg(child.tracee, CURRENT, SYSARG_RESULT), static_cast<word_t>(child.pid));
}

TEST_F(MemTest, StubThatFaultsFailsAndRestoresTheTracee)
{
    start();
    mem_prepare_before_first_execve(child.tracee);
    force_pokedata_workaround(true);
    // The detection needs a valid address; the stub is then used for every write.
    force_process_vm_off(true);
    ASSERT_EQ(ptrace_pokedata_or_via_stub(child.tracee, child.page, 1), 0);
    const RegBlock before = child.tracee->regs[CURRENT];
    const uint64_t mask_before = signal_mask(child.pid);

    // A guest's bad pointer: EFAULT, as the kernel's own write gives, told only when verbose.
    for (int verbose : {0, 1}) {
        child.tracee->verbose = verbose;
        CaptureStderr();
        EXPECT_EQ(write_data(child.tracee, child.guard, "12345678", 8), -EFAULT);
        const std::string messages = GetCapturedStderr();
        EXPECT_EQ(count_of(messages, "error"), 0u) << messages;
        EXPECT_EQ(count_of(messages, "ptrace(POKEDATA)"), verbose == 0 ? 0u : 1u) << messages;
    }

    EXPECT_EQ(memcmp(&child.tracee->regs[CURRENT], &before, sizeof(before)), 0);
    EXPECT_EQ(signal_mask(child.pid), mask_before);
    ASSERT_EQ(push_regs(child.tracee), 0);
    ASSERT_TRUE(child.run_to_marker(true));
}

// A guest's bad buffer as the very first write of the run: it fails like any bad address and
// says nothing of the kernel, so the detection waits for a write to a valid address.
class FirstWriteToABadAddressTest : public MemTest, public testing::WithParamInterface<bool>
{
};

TEST_P(FirstWriteToABadAddressTest, LeavesTheDetectionForTheNextWrite)
{
    const bool broken = GetParam();
    start();
    child.tracee->verbose = 1;
    mem_prepare_before_first_execve(child.tracee);
    force_process_vm_off(true);
    force_pokedata_workaround(broken);

    CaptureStderr();
    errno = 0;
    EXPECT_EQ(ptrace_pokedata_or_via_stub(child.tracee, child.guard, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(write_data(child.tracee, child.guard, "12345678", 8), -EFAULT);
    std::string messages = GetCapturedStderr();
    EXPECT_EQ(count_of(messages, "Detected broken PTRACE_POKEDATA"), 0u) << messages;
    EXPECT_EQ(count_of(messages, "workaround stub got signal"), 0u) << messages;
    EXPECT_FALSE(child.tracee->pokedata_workaround_used);

    CaptureStderr();
    ASSERT_EQ(write_data(child.tracee, child.page, "0123456789abcdef", 16), 0);
    messages = GetCapturedStderr();
    EXPECT_EQ(count_of(messages, "Detected broken PTRACE_POKEDATA - enabling workaround"),
              broken ? 1u : 0u)
        << messages;
    EXPECT_EQ(child.tracee->pokedata_workaround_used, broken);
    char buffer[17];
    ASSERT_EQ(read_string(child.tracee, buffer, child.page, sizeof(buffer)), 17);
    EXPECT_EQ(memcmp(buffer, "0123456789abcdef", 16), 0);

    // Decided now: a bad address no longer changes anything, a good one is written directly.
    child.tracee->pokedata_workaround_used = false;
    CaptureStderr();
    EXPECT_EQ(write_data(child.tracee, child.guard - 8, "0123456789abcdef", 16), -EFAULT);
    ASSERT_EQ(write_data(child.tracee, child.page + 32, "0123456789abcdef", 16), 0);
    messages = GetCapturedStderr();
    EXPECT_EQ(count_of(messages, "Detected broken PTRACE_POKEDATA"), 0u) << messages;
    EXPECT_EQ(child.tracee->pokedata_workaround_used, broken);
}

INSTANTIATE_TEST_SUITE_P(WorkingAndBroken, FirstWriteToABadAddressTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "BrokenPokedata" : "WorkingPokedata";
                         });

TEST_F(MemTest, WorkingPokedataIsUsedDirectly)
{
    start();
    force_process_vm_off(true);
    child.tracee->verbose = 1;
    CaptureStderr();
    ASSERT_EQ(write_data(child.tracee, child.page, "0123456789abcdef", 16), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_FALSE(child.tracee->pokedata_workaround_used);
    EXPECT_FALSE(child.tracee->regs_were_changed);
}

} // namespace
