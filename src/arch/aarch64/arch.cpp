#include "arch/arch.h"

#include "arch/sysnums.h"

// NT_PRSTATUS: x0..x30, sp, pc, pstate.
namespace
{
constexpr uint8_t X(unsigned n)
{
    return static_cast<uint8_t>(n);
}
constexpr uint8_t SP = 31, PC = 32;
} // namespace

const ArchInfo arch_aarch64 = {
    .name = "aarch64",
    .elf_machine = 183,
    .reg_words = 34,
    .reg_slot =
        {
            X(8), // SYSARG_NUM
            X(0), // SYSARG_1
            X(1), // SYSARG_2
            X(2), // SYSARG_3
            X(3), // SYSARG_4
            X(4), // SYSARG_5
            X(5), // SYSARG_6
            X(0), // SYSARG_RESULT
            SP,   // STACK_POINTER
            PC,   // INSTR_POINTER
            X(0), // RTLD_FINI
            X(0), // STATE_FLAGS
            X(0), // USERARG_1
        },
    // The kernel keeps the number of the call being entered apart from x8.
    .sysnum_regset = 0x404,                    // NT_ARM_SYSTEM_CALL
    .syscall_instr = {0x01, 0x00, 0x00, 0xd4}, // svc #0
    .syscall_instr_length = 4,
    .reexecute_number_slot = X(8),
    .red_zone = 0,
    // Below 512 GiB, so that kernels with 39-bit addresses (many Android devices) hold them.
    .loader_segment = 0x1fffff0000,
    .program_load_base = 0x3000000000,
    .interpreter_load_base = 0x3f00000000,
    // 1 GiB each, as the kernel's 18 bits of pages for 39-bit addresses.
    .program_load_random_bits = 14,
    .interpreter_load_random_bits = 14,
    // x0 carries the result, so the first argument is not brought back.
    .restored_at_exit = {SYSARG_NUM, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6,
                         STACK_POINTER},
    .nb_restored_at_exit = 7,
    // str x1, [x2]; then 0xf7f0a000, an undefined instruction.
    .store_stub = {0x41, 0x00, 0x00, 0xf9, 0x00, 0xa0, 0xf0, 0xf7},
    .store_stub_length = 8,
    .ptrace_regs_size = 272,
    .ptrace_fpregs_size = 528,
    .stat = {.size = 128,
             .dev = 0,
             .ino = 8,
             .mode = 16,
             .nlink = 20,
             .nlink_size = 4,
             .uid = 24,
             .gid = 28,
             .rdev = 32,
             .st_size = 48},
    .statx = {.nlink = 16, .mode = 28, .ino = 32, .size = 40},
    .dirent = {.ino = 0, .reclen = 16, .type64 = 18, .name64 = 19, .name = 18},
    .sockaddr_un = {.size = 110, .family = 0, .path = 2},
    .msghdr = {.size = 56, .name = 0, .namelen = 8, .mmsghdr_size = 64, .msg_len = 56},
    .default_library_path = "/lib/aarch64-linux-gnu:/usr/lib/aarch64-linux-gnu:/lib64:/usr/lib64:"
                            "/usr/local/lib64:/lib:/usr/lib:/usr/local/lib",
    .sysnums = &sysnums_aarch64,
    .audit_arch = 0xc00000b7, // AUDIT_ARCH_AARCH64
    // A 64-bit process has no way into the AArch32 table.
    .has_other_abis = false,
    .rewinds_before_signal_stop = true,
};
