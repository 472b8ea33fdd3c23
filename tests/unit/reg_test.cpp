/*
 * Checks the per-processor tables of register slots and structure layouts against the headers of
 * the build, then drives the register cache on a real child stopped by ptrace. The cache tests
 * start at the entry of the child's marker getpid, with CURRENT already fetched. The usual order
 * is to save CURRENT as ORIGINAL, poke the cache, push it to the kernel, resume to the next system
 * call stop and fetch before peeking. Without that last fetch the checks would compare the cache
 * with itself, not with what the kernel did.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/user.h>
#include <unistd.h>

#include "arch/arch.h"
#include "arch/native.h"
#include "arch/sysnum.h"
#include "stopped_child.h"
#include "tracee/reg.h"

namespace
{

// The native processor's slots, against the kernel's own register block: the ABI's register
// for each role, found by its field.
#define WORD_OF(field) (offsetof(user_regs_struct, field) / sizeof(word_t))
// Slots count in words from the start of the block, not in bytes: on x86-64 rdi lies at byte 112,
// so its slot is 112 / 8 = 14.
TEST(RegisterSlots, SelectorsNameTheKernelsRegisters)
{
    struct Case {
        Reg reg;
        size_t word;
    };
    // Several roles may share one register: rdx is both SYSARG_3 and RTLD_FINI on x86-64, and
    // regs[0] is both SYSARG_1 and SYSARG_RESULT on AArch64. STATE_FLAGS has a row on x86-64 only.
    const Case cases[] = {
#if defined(__x86_64__)
        {SYSARG_NUM, WORD_OF(orig_rax)},
        {SYSARG_1, WORD_OF(rdi)},
        {SYSARG_2, WORD_OF(rsi)},
        {SYSARG_3, WORD_OF(rdx)},
        {SYSARG_4, WORD_OF(r10)},
        {SYSARG_5, WORD_OF(r8)},
        {SYSARG_6, WORD_OF(r9)},
        {SYSARG_RESULT, WORD_OF(rax)},
        {STACK_POINTER, WORD_OF(rsp)},
        {INSTR_POINTER, WORD_OF(rip)},
        {RTLD_FINI, WORD_OF(rdx)},
        {STATE_FLAGS, WORD_OF(eflags)},
        {USERARG_1, WORD_OF(rdi)},
#elif defined(__aarch64__)
        {SYSARG_NUM, WORD_OF(regs[8])},
        {SYSARG_1, WORD_OF(regs[0])},
        {SYSARG_2, WORD_OF(regs[1])},
        {SYSARG_3, WORD_OF(regs[2])},
        {SYSARG_4, WORD_OF(regs[3])},
        {SYSARG_5, WORD_OF(regs[4])},
        {SYSARG_6, WORD_OF(regs[5])},
        {SYSARG_RESULT, WORD_OF(regs[0])},
        {STACK_POINTER, WORD_OF(sp)},
        {INSTR_POINTER, WORD_OF(pc)},
        {RTLD_FINI, WORD_OF(regs[0])},
        {USERARG_1, WORD_OF(regs[0])},
#endif
    };
    for (const Case &c : cases)
        EXPECT_EQ(native_arch.reg_slot[c.reg], c.word) << native_arch.name << " selector " << c.reg;
    // The whole block is handed to ptrace with this length, so it must cover the kernel's
    // structure exactly: 27 words, or 216 bytes, on x86-64.
    EXPECT_EQ(native_arch.reg_words * sizeof(word_t), sizeof(user_regs_struct));
}
#undef WORD_OF

// Compares slots rather than selectors, because two selectors can mean one register: restoring
// SYSARG_1 on AArch64 would overwrite the result in regs[0].
TEST(RegisterSlots, ExitRestoresArgumentsButNeverTheResult)
{
    // These tables are plain data, so both processors are checked whichever one the build is for.
    for (const ArchInfo *arch : {&arch_aarch64, &arch_x86_64}) {
        for (unsigned i = 0; i < arch->nb_restored_at_exit; i++) {
            Reg reg = arch->restored_at_exit[i];
            EXPECT_NE(arch->reg_slot[reg], arch->reg_slot[SYSARG_RESULT]) << arch->name;
            // A restored instruction pointer would undo any move of it made since the entry.
            EXPECT_NE(arch->reg_slot[reg], arch->reg_slot[INSTR_POINTER]) << arch->name;
        }
    }
}

// The layouts the tracer reads in tracee memory, against the C library of the build.
TEST(ArchLayouts, NativeOnesMatchTheCLibrary)
{
    EXPECT_EQ(native_arch.sockaddr_un.size, sizeof(sockaddr_un));
    EXPECT_EQ(native_arch.sockaddr_un.path, offsetof(sockaddr_un, sun_path));
    EXPECT_EQ(native_arch.msghdr.size, sizeof(msghdr));
    EXPECT_EQ(native_arch.msghdr.name, offsetof(msghdr, msg_name));
    EXPECT_EQ(native_arch.msghdr.namelen, offsetof(msghdr, msg_namelen));
    // This is the step from one element of a message array to the next. With 64-bit words it is
    // 64, not 56 + 4 = 60, because the structure is padded to its alignment.
    EXPECT_EQ(native_arch.msghdr.mmsghdr_size, sizeof(mmsghdr));
    EXPECT_EQ(native_arch.msghdr.msg_len, offsetof(mmsghdr, msg_len));
    EXPECT_EQ(native_arch.stat.size, sizeof(struct stat));
    EXPECT_EQ(native_arch.stat.nlink, offsetof(struct stat, st_nlink));
    // The width is kept beside the offset because it varies: 8 bytes on x86-64, 4 on AArch64.
    // sizeof does not evaluate its operand, so the null pointer is never followed.
    EXPECT_EQ(native_arch.stat.nlink_size, sizeof(((struct stat *)nullptr)->st_nlink));
    EXPECT_EQ(native_arch.stat.mode, offsetof(struct stat, st_mode));
    EXPECT_EQ(native_arch.stat.st_size, offsetof(struct stat, st_size));
    EXPECT_EQ(native_arch.statx.nlink, offsetof(struct statx, stx_nlink));
    EXPECT_EQ(native_arch.statx.mode, offsetof(struct statx, stx_mode));
    EXPECT_EQ(native_arch.statx.ino, offsetof(struct statx, stx_ino));
    EXPECT_EQ(native_arch.statx.size, offsetof(struct statx, stx_size));
    EXPECT_EQ(native_arch.dirent.ino, offsetof(struct dirent64, d_ino));
    EXPECT_EQ(native_arch.dirent.reclen, offsetof(struct dirent64, d_reclen));
    EXPECT_EQ(native_arch.dirent.type64, offsetof(struct dirent64, d_type));
    // The name follows the one-byte type directly, at offset 19, so it is not aligned.
    EXPECT_EQ(native_arch.dirent.name64, offsetof(struct dirent64, d_name));
    EXPECT_EQ(arch_x86_64.audit_arch, static_cast<uint32_t>(AUDIT_ARCH_X86_64));
    EXPECT_EQ(arch_aarch64.audit_arch, static_cast<uint32_t>(AUDIT_ARCH_AARCH64));
}

// GoogleTest builds a new fixture for each test, so every test has its own child and no register
// change carries over. A failed assertion in SetUp skips the test's body.
class RegisterCache : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(child.start()); }
    StoppedChild child;
};

TEST_F(RegisterCache, FetchSeesTheArgumentsOfTheCall)
{
    Tracee *tracee = child.tracee;
    EXPECT_EQ(get_sysnum(tracee, CURRENT), PR_getpid);
    // The six expected values all differ, so two swapped slots cannot pass unnoticed.
    const Reg args[6] = {SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(peek_reg(tracee, CURRENT, args[i]), STOPPED_CHILD_ARGS[i]);
}

// The child is a fork of the test program itself, so it makes its calls through the ABI of this
// build.
TEST_F(RegisterCache, MarkerCallUsesTheNativeAbi)
{
    EXPECT_TRUE(syscall_uses_native_abi(child.tracee));
}

TEST_F(RegisterCache, PokingTheSameValueChangesNothing)
{
    Tracee *tracee = child.tracee;
    save_current_regs(tracee, ORIGINAL);
    poke_reg(tracee, SYSARG_2, peek_reg(tracee, CURRENT, SYSARG_2));
    EXPECT_FALSE(tracee->regs_were_changed);

    // A push that writes nothing leaves a change made behind the cache's back in place.
    RegBlock behind = tracee->regs[CURRENT];
    // Only this copy is edited; the cache still holds 0x2222222222222222, which a push that did
    // write would put back over the 0x77.
    behind.words[native_arch.reg_slot[SYSARG_2]] = 0x77;
    struct iovec io = {behind.words, native_arch.reg_words * sizeof(word_t)};
    ASSERT_EQ(ptrace(PTRACE_SETREGSET, child.pid, 1 /* NT_PRSTATUS */, &io), 0);
    EXPECT_EQ(push_regs(tracee), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    EXPECT_EQ(peek_reg(tracee, CURRENT, SYSARG_2), 0x77u);

    poke_reg(tracee, SYSARG_RESULT, 5);
    // Where the two selectors share a slot, as on AArch64, a poke through one must be visible
    // through the other.
    if (native_arch.reg_slot[SYSARG_RESULT] == native_arch.reg_slot[SYSARG_1]) {
        EXPECT_EQ(peek_reg(tracee, CURRENT, SYSARG_1), 5u);
    }
    EXPECT_TRUE(tracee->regs_were_changed);
}

// Renumbering at the entry reaches the kernel: getpid becomes getppid.
TEST_F(RegisterCache, NewNumberRunsTheNewCall)
{
    Tracee *tracee = child.tracee;
    save_current_regs(tracee, ORIGINAL);
    set_sysnum(tracee, PR_getppid);
    // With true the call number is pushed as well, which matters where the kernel keeps it outside
    // the register block.
    ASSERT_EQ(push_specific_regs(tracee, true), 0);
    ASSERT_GE(child.resume(PTRACE_SYSCALL), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    // The child's parent is this test process, so getppid returns our own pid; child.pid here
    // would mean that getpid had run.
    EXPECT_EQ(static_cast<pid_t>(peek_reg(tracee, CURRENT, SYSARG_RESULT)), getpid());
}

// Without the number, only the block is written: on a processor that keeps the number apart
// the kernel still runs the original call.
TEST_F(RegisterCache, PushWithoutNumberKeepsTheKernelsCallWhereItIsSeparate)
{
    Tracee *tracee = child.tracee;
    save_current_regs(tracee, ORIGINAL);
    set_sysnum(tracee, PR_getppid);
    ASSERT_EQ(push_specific_regs(tracee, false), 0);
    ASSERT_GE(child.resume(PTRACE_SYSCALL), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    pid_t result = static_cast<pid_t>(peek_reg(tracee, CURRENT, SYSARG_RESULT));
    // A nonzero sysnum_regset marks a number kept apart, so getpid still runs and returns
    // child.pid. Otherwise the number is part of the block, as orig_rax is on x86-64, and getppid
    // runs.
    EXPECT_EQ(result, native_arch.sysnum_regset != 0 ? child.pid : getpid());
}

// The kernel skips a call numbered -1: the result register holds -ENOSYS, or keeps the first
// argument where it is the same register; the tracer writes the real result at the exit.
TEST_F(RegisterCache, CancelledCallDoesNotRun)
{
    Tracee *tracee = child.tracee;
    save_current_regs(tracee, ORIGINAL);
    set_sysnum(tracee, PR_void);
    EXPECT_EQ(peek_reg(tracee, CURRENT, SYSARG_NUM), static_cast<word_t>(-1));
    // This push has to carry the number too, or getpid would still run where the number is
    // separate.
    ASSERT_EQ(push_regs(tracee), 0);
    ASSERT_GE(child.resume(PTRACE_SYSCALL), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    word_t result = peek_reg(tracee, CURRENT, SYSARG_RESULT);
    if (native_arch.reg_slot[SYSARG_RESULT] == native_arch.reg_slot[SYSARG_1]) {
        EXPECT_EQ(result, STOPPED_CHILD_ARGS[0]);
    } else {
        EXPECT_EQ(static_cast<long>(result), -ENOSYS);
    }
}

TEST_F(RegisterCache, ExitRestoresTheEntryArgumentsAroundTheResult)
{
    Tracee *tracee = child.tracee;
    save_current_regs(tracee, ORIGINAL);
    // SYSARG_1 is left out because it may share the result's register. Taking 64 away makes each
    // value differ from its saved copy: SYSARG_2 goes from 0x2222222222222222 to
    // 0x22222222222221e2.
    for (Reg reg : {SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6, STACK_POINTER})
        poke_reg(tracee, reg, peek_reg(tracee, CURRENT, reg) - 64);
    ASSERT_EQ(push_regs(tracee), 0);
    ASSERT_GE(child.resume(PTRACE_SYSCALL), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    word_t pc = peek_reg(tracee, CURRENT, INSTR_POINTER);

    // Set at the exit stop, so that the next push puts the ORIGINAL values back before the child
    // returns to its own code.
    tracee->restore_original_regs = true;
    ASSERT_EQ(push_regs(tracee), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    for (Reg reg : {SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6, STACK_POINTER})
        EXPECT_EQ(peek_reg(tracee, CURRENT, reg), peek_reg(tracee, ORIGINAL, reg)) << reg;
    // The pid that the kernel returned must outlive the restore, or the child would see a wrong
    // result.
    EXPECT_EQ(static_cast<pid_t>(peek_reg(tracee, CURRENT, SYSARG_RESULT)), child.pid);
    EXPECT_EQ(peek_reg(tracee, CURRENT, INSTR_POINTER), pc);
}

TEST_F(RegisterCache, SeccompRewriteCopyActsForOnePushOnly)
{
    Tracee *tracee = child.tracee;
    save_current_regs(tracee, ORIGINAL);
    save_current_regs(tracee, ORIGINAL_SECCOMP_REWRITE);
    // The two saved copies now differ in SYSARG_3 alone, so its value tells which one a push used:
    // 0x1234 for the rewrite copy, 0x3333333333333333 for the entry's.
    tracee->regs[ORIGINAL_SECCOMP_REWRITE].words[native_arch.reg_slot[SYSARG_3]] = 0x1234;
    tracee->restore_original_regs = true;
    tracee->restore_original_regs_after_seccomp_event = true;
    ASSERT_EQ(push_regs(tracee), 0);
    EXPECT_FALSE(tracee->restore_original_regs_after_seccomp_event);
    EXPECT_EQ(peek_reg(tracee, CURRENT, SYSARG_3), 0x1234u);

    // The next push with a change takes the entry's copy again.
    poke_reg(tracee, SYSARG_RESULT, 1);
    ASSERT_EQ(push_regs(tracee), 0);
    EXPECT_EQ(peek_reg(tracee, CURRENT, SYSARG_3), STOPPED_CHILD_ARGS[2]);
}

// Rewinding at the exit makes the tracee issue the same call again.
TEST_F(RegisterCache, RewindIssuesTheCallAgain)
{
    Tracee *tracee = child.tracee;
    ASSERT_GE(child.resume(PTRACE_SYSCALL), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    word_t pc = peek_reg(tracee, CURRENT, INSTR_POINTER);
    // At the exit the instruction pointer is already past the call instruction, and on x86-64 rax
    // holds the result instead of the number.
    rewind_syscall_instruction(tracee);
    ASSERT_EQ(push_specific_regs(tracee, false), 0);

    // This stop is the entry of the repeated call, since the previous one was an exit.
    ASSERT_GE(child.resume(PTRACE_SYSCALL), 0);
    ASSERT_EQ(fetch_regs(tracee), 0);
    EXPECT_EQ(get_sysnum(tracee, CURRENT), PR_getpid);
    // An entry stop also reports the address after the call instruction, hence the same value as
    // at the exit.
    EXPECT_EQ(peek_reg(tracee, CURRENT, INSTR_POINTER), pc);
}

} // namespace
