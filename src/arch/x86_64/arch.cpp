#include "arch/arch.h"

#include "arch/sysnums.h"

// NT_PRSTATUS is struct user_regs_struct.
namespace
{
enum : uint8_t {
    R15,
    R14,
    R13,
    R12,
    RBP,
    RBX,
    R11,
    R10,
    R9,
    R8,
    RAX,
    RCX,
    RDX,
    RSI,
    RDI,
    ORIG_RAX,
    RIP,
    CS,
    EFLAGS,
    RSP,
    SS,
    FS_BASE,
    GS_BASE,
    DS,
    ES,
    FS,
    GS,
    NB_WORDS
};
} // namespace

const ArchInfo arch_x86_64 = {
    .name = "x86_64",
    .elf_machine = 62,
    .reg_words = NB_WORDS,
    .reg_slot =
        {
            ORIG_RAX, // SYSARG_NUM
            RDI,      // SYSARG_1
            RSI,      // SYSARG_2
            RDX,      // SYSARG_3
            R10,      // SYSARG_4
            R8,       // SYSARG_5
            R9,       // SYSARG_6
            RAX,      // SYSARG_RESULT
            RSP,      // STACK_POINTER
            RIP,      // INSTR_POINTER
            RDX,      // RTLD_FINI // the process-start ABI passes the finalizer there
            EFLAGS,   // STATE_FLAGS
            RDI,      // USERARG_1
        },
    // orig_rax travels in the block; -1 there cancels the call.
    .sysnum_regset = 0,
    // `syscall` (0f 05) reads the number from rax.
    .syscall_instr = {0x0f, 0x05}, // syscall
    .syscall_instr_length = 2,
    .reexecute_number_slot = RAX,
    .red_zone = 128,
    // Programs where the kernel puts them (without randomization), the interpreter and the
    // loader in the top terabytes, where libraries and the main stack live natively: address
    // sanitizers keep everything between 2 GiB and 16 TiB for their shadow.
    .loader_segment = 0x7e8000000000,
    .program_load_base = 0x555555554000,
    .interpreter_load_base = 0x7f0000000000,
    // 1 TiB above the base, as the kernel's 28 bits of pages; 512 GiB above the interpreter's,
    // within the terabyte where the kernel puts the top of the mapping area, below the stack.
    .program_load_random_bits = 24,
    .interpreter_load_random_bits = 23,
    .restored_at_exit = {SYSARG_NUM, SYSARG_1, SYSARG_2, SYSARG_3, SYSARG_4, SYSARG_5, SYSARG_6,
                         STACK_POINTER},
    .nb_restored_at_exit = 8,
    // mov %rsi,(%rdx); ud2
    .store_stub = {0x48, 0x89, 0x32, 0x0f, 0x0b},
    .store_stub_length = 5,
    // struct user_regs_struct; struct user_fpregs_struct (the FXSAVE area).
    .ptrace_regs_size = 216,
    .ptrace_fpregs_size = 512,
    .stat = {.size = 144,
             .dev = 0,
             .ino = 8,
             .mode = 24,
             .nlink = 16,
             .nlink_size = 8,
             .uid = 28,
             .gid = 32,
             .rdev = 40,
             .st_size = 48},
    .statx = {.nlink = 16, .mode = 28, .ino = 32, .size = 40},
    .dirent = {.ino = 0, .reclen = 16, .type64 = 18, .name64 = 19, .name = 18},
    .sockaddr_un = {.size = 110, .family = 0, .path = 2},
    .msghdr = {.size = 56, .name = 0, .namelen = 8, .mmsghdr_size = 64, .msg_len = 56},
    .default_library_path = "/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu:/lib64:/usr/lib64:"
                            "/usr/local/lib64:/lib:/usr/lib:/usr/local/lib",
    .sysnums = &sysnums_x86_64,
    .audit_arch = 0xc000003e, // AUDIT_ARCH_X86_64
    // A 64-bit process may still use int 0x80, which runs the i386 table.
    .has_other_abis = true,
    .rewinds_before_signal_stop = false,
    .peeks_one_register = true,
};
