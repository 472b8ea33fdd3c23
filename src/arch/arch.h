#pragma once

// What differs between processors, as plain data. Both processors' descriptions compile on
// every host so that their tables and layouts are tested everywhere; src/arch/native.h picks
// the one this build runs on.

#include <cstdint>

#include "common/types.h"

struct Sysnums;

// Logical register selectors.
enum Reg : int {
    SYSARG_NUM = 0,
    SYSARG_1,
    SYSARG_2,
    SYSARG_3,
    SYSARG_4,
    SYSARG_5,
    SYSARG_6,
    SYSARG_RESULT,
    STACK_POINTER,
    INSTR_POINTER,
    RTLD_FINI,
    STATE_FLAGS,
    USERARG_1,
    NB_REG,
};

// The largest general-register block of any processor, in words.
constexpr unsigned MAX_REG_WORDS = 34;

// Offsets (bytes) and sizes of the fields of the kernel's `struct stat` that are read or written.
struct StatLayout {
    uint32_t size;
    uint32_t dev; // 64 bits, as is ino and rdev
    uint32_t ino;
    uint32_t mode;
    uint32_t nlink;
    uint32_t nlink_size;
    uint32_t uid;
    uint32_t gid;
    uint32_t rdev;
    uint32_t st_size;
};

// The same of `struct statx`, and of the records of getdents64 (`linux_dirent64`) and of
// getdents (`linux_dirent`, whose type byte is the record's last).
struct StatxLayout {
    uint32_t nlink;
    uint32_t mode;
    uint32_t ino;
    uint32_t size;
};
struct DirentLayout {
    uint32_t ino;
    uint32_t reclen;
    uint32_t type64;
    uint32_t name64;
    uint32_t name;
};

// The kernel's `struct sockaddr_un`: a 16-bit family, then a path field filling the rest.
struct SockaddrUnLayout {
    uint32_t size;
    uint32_t family;
    uint32_t path;
};

// The kernel's `struct msghdr`, and `struct mmsghdr` (a msghdr and the length sent or received).
struct MsghdrLayout {
    uint32_t size;
    uint32_t name;    // the address's pointer
    uint32_t namelen; // its 32-bit length
    uint32_t mmsghdr_size;
    uint32_t msg_len;
};

// The unit by which load bases move: a multiple of every page size, and of the segment
// alignment that programs of both processors are linked with.
constexpr word_t LOAD_RANDOM_GRANULE = 0x10000;

struct ArchInfo {
    const char *name;
    uint16_t elf_machine;

    // NT_PRSTATUS block: number of words and the word each selector names.
    unsigned reg_words;
    uint8_t reg_slot[NB_REG];

    // A new system-call number also goes through this register set (0: no such set).
    unsigned sysnum_regset;

    // To issue a call again, the instruction pointer moves back over the system-call
    // instruction, and the number must also stand in this word (the one the instruction reads).
    // The instruction's bytes tell a debugger's step over it.
    uint8_t syscall_instr[4];
    unsigned syscall_instr_length;
    uint8_t reexecute_number_slot;

    // Bytes below the stack pointer that a function may use without moving it.
    unsigned red_zone;

    // Where a new address space gets its images: the loader is linked at loader_segment (its
    // code 64 KiB higher; the build reads this from src/arch/<processor>/layout.cmake), and
    // position-independent programs and interpreters move to the two bases.
    word_t loader_segment;
    word_t program_load_base;
    word_t interpreter_load_base;
    // How far up from them, in bits of LOAD_RANDOM_GRANULE units, the two bases move as the
    // kernel's do (unless the process asked for ADDR_NO_RANDOMIZE).
    uint8_t program_load_random_bits;
    uint8_t interpreter_load_random_bits;

    // Selectors brought back from the entry's registers at the exit; the result stays.
    Reg restored_at_exit[8];
    unsigned nb_restored_at_exit;

    // Store-and-trap stub used when PTRACE_POKEDATA is broken: stores the word held in
    // SYSARG_2 at the address held in SYSARG_3, then stops with SIGILL.
    uint8_t store_stub[8];
    unsigned store_stub_length;

    // Buffers of PTRACE_GETREGS and PTRACE_GETFPREGS (and their SET requests), in bytes.
    unsigned ptrace_regs_size;
    unsigned ptrace_fpregs_size;

    StatLayout stat;
    StatxLayout statx;
    DirentLayout dirent;
    SockaddrUnLayout sockaddr_un;
    MsghdrLayout msghdr;

    // Default library directories of native programs.
    const char *default_library_path;

    const Sysnums *sysnums;

    // The kernel's AUDIT_ARCH_ value of the system-call ABI above, as seccomp and
    // PTRACE_GET_SYSCALL_INFO report it.
    uint32_t audit_arch;
    // A process can also enter the kernel through another ABI, with other numbers and
    // arguments (int 0x80 on x86_64): each entry must be checked.
    bool has_other_abis;
    // At the signal stop that follows a call interrupted before it could finish, the kernel has
    // already moved the instruction pointer back onto the system-call instruction and put the
    // first argument back, so the result (-ERESTARTSYS) no longer shows; otherwise it shows in
    // SYSARG_RESULT, with the call's number in SYSARG_NUM.
    bool rewinds_before_signal_stop;
    // PTRACE_PEEKUSER reads one register at its offset in the block above (AArch64 has no such
    // request): one word costs less than the block at a stop that needs only it.
    bool peeks_one_register;
};

extern const ArchInfo arch_aarch64;
extern const ArchInfo arch_x86_64;
