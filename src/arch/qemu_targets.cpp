/*
 * Maps a QEMU program's file name to an ELF machine number by cutting the name down to its
 * processor part and looking that up in a constant table.
 */
#include "arch/qemu_targets.h"

#include <cstring>
#include <elf.h>

namespace
{

struct QemuTarget {
    const char *name;
    uint16_t elf_machine;
};

// Variants in byte order or ABI share a machine, so the result cannot tell mips from mipsel.
constexpr QemuTarget QEMU_TARGETS[] = {
    {"aarch64", EM_AARCH64},
    {"aarch64_be", EM_AARCH64},
    {"x86_64", EM_X86_64},
    {"i386", EM_386},
    {"arm", EM_ARM},
    {"armeb", EM_ARM},
    {"riscv64", EM_RISCV},
    {"riscv32", EM_RISCV},
    {"ppc", EM_PPC},
    {"ppc64", EM_PPC64},
    {"ppc64le", EM_PPC64},
    {"s390x", EM_S390},
    {"mips", EM_MIPS},
    {"mipsel", EM_MIPS},
    {"mips64", EM_MIPS},
    {"mips64el", EM_MIPS},
    {"mipsn32", EM_MIPS},
    {"mipsn32el", EM_MIPS},
    {"sparc", EM_SPARC},
    {"sparc32plus", EM_SPARC32PLUS},
    {"sparc64", EM_SPARCV9},
    {"m68k", EM_68K},
    {"alpha", EM_ALPHA},
    {"sh4", EM_SH},
    {"sh4eb", EM_SH},
    {"hppa", EM_PARISC},
    {"loongarch64", 258},
    {"microblaze", EM_MICROBLAZE},
    {"microblazeel", EM_MICROBLAZE},
    {"or1k", EM_OPENRISC},
    {"xtensa", EM_XTENSA},
    {"xtensaeb", EM_XTENSA},
    {"hexagon", 164},
    {"cris", EM_CRIS},
    {"nios2", EM_ALTERA_NIOS2},
};

constexpr char PREFIX[] = "qemu-";
constexpr char SUFFIX[] = "-static";

} // namespace

uint16_t get_qemu_target_machine(const char *name)
{
    const char *slash = strrchr(name, '/');
    const char *base = slash != nullptr ? slash + 1 : name;
    if (strncmp(base, PREFIX, sizeof(PREFIX) - 1) != 0)
        return 0;
    base += sizeof(PREFIX) - 1;
    size_t length = strlen(base);
    // Only the length shrinks, as the caller's string is const: "arm-static" goes from 10 to 3.
    // The length test keeps the pointer from falling before base.
    if (length >= sizeof(SUFFIX) - 1 && strcmp(base + length - (sizeof(SUFFIX) - 1), SUFFIX) == 0)
        length -= sizeof(SUFFIX) - 1;
    for (const QemuTarget &target : QEMU_TARGETS) {
        // Without equal lengths, "aarch64" would also match "aarch64_be"; a bare "qemu-" has
        // length 0 and matches no row.
        if (strlen(target.name) == length && strncmp(target.name, base, length) == 0)
            return target.elf_machine;
    }
    return 0;
}
