#pragma once

// Small ELF files built in memory for the tests of ELF inspection and load information.

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <string>
#include <vector>

#include "arch/native.h"

struct ElfSegment {
    uint32_t type;
    uint32_t flags;
    uint64_t offset;
    uint64_t vaddr;
    uint64_t filesz;
    uint64_t memsz;
    // Place `payload` after the headers and point offset and filesz at it.
    bool at_payload = false;
};

struct ElfImage {
    bool class32 = false;
    uint16_t type = ET_EXEC;
    uint16_t machine = native_arch.elf_machine;
    uint64_t entry = 0x401000;
    std::vector<ElfSegment> segments;
    std::string payload;         // bytes appended after the program headers
    int phentsize = -1;          // -1: the class's own size
    int phnum = -1;              // -1: the number of segments
    int64_t phoff = -1;          // -1: right after the file header
    unsigned char elf_class = 0; // 0: from class32

    uint64_t header_size() const { return class32 ? sizeof(Elf32_Ehdr) : sizeof(Elf64_Ehdr); }
    uint64_t entry_size() const { return class32 ? sizeof(Elf32_Phdr) : sizeof(Elf64_Phdr); }
    uint64_t payload_offset() const { return header_size() + segments.size() * entry_size(); }

    std::vector<unsigned char> bytes() const
    {
        std::vector<unsigned char> out(payload_offset() + payload.size());
        uint64_t table = phoff >= 0 ? static_cast<uint64_t>(phoff) : header_size();
        uint16_t entsize = static_cast<uint16_t>(phentsize >= 0 ? phentsize : entry_size());
        uint16_t count = static_cast<uint16_t>(phnum >= 0 ? phnum : segments.size());
        unsigned char ident[EI_NIDENT] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3};
        ident[EI_CLASS] = elf_class != 0 ? elf_class : (class32 ? ELFCLASS32 : ELFCLASS64);
        ident[EI_DATA] = ELFDATA2LSB;
        ident[EI_VERSION] = EV_CURRENT;

        if (class32) {
            Elf32_Ehdr h = {};
            memcpy(h.e_ident, ident, EI_NIDENT);
            h.e_type = type;
            h.e_machine = machine;
            h.e_version = EV_CURRENT;
            h.e_entry = static_cast<Elf32_Addr>(entry);
            h.e_phoff = static_cast<Elf32_Off>(table);
            h.e_ehsize = sizeof(h);
            h.e_phentsize = entsize;
            h.e_phnum = count;
            memcpy(out.data(), &h, sizeof(h));
        } else {
            Elf64_Ehdr h = {};
            memcpy(h.e_ident, ident, EI_NIDENT);
            h.e_type = type;
            h.e_machine = machine;
            h.e_version = EV_CURRENT;
            h.e_entry = entry;
            h.e_phoff = table;
            h.e_ehsize = sizeof(h);
            h.e_phentsize = entsize;
            h.e_phnum = count;
            memcpy(out.data(), &h, sizeof(h));
        }

        for (size_t i = 0; i < segments.size(); i++) {
            ElfSegment s = segments[i];
            if (s.at_payload) {
                s.offset = payload_offset();
                s.filesz = payload.size();
            }
            unsigned char *at = out.data() + header_size() + i * entry_size();
            if (class32) {
                Elf32_Phdr p = {s.type,
                                static_cast<Elf32_Off>(s.offset),
                                static_cast<Elf32_Addr>(s.vaddr),
                                static_cast<Elf32_Addr>(s.vaddr),
                                static_cast<Elf32_Word>(s.filesz),
                                static_cast<Elf32_Word>(s.memsz),
                                s.flags,
                                0x1000};
                memcpy(at, &p, sizeof(p));
            } else {
                Elf64_Phdr p = {s.type,  s.flags,  s.offset, s.vaddr,
                                s.vaddr, s.filesz, s.memsz,  0x1000};
                memcpy(at, &p, sizeof(p));
            }
        }
        memcpy(out.data() + payload_offset(), payload.data(), payload.size());
        // A 32-bit file this small would be shorter than the 64 bytes read as its header.
        if (out.size() < 64)
            out.resize(64);
        return out;
    }
};

// The usual PT_LOAD pair of a small program linked at `base`: text, then data with bss.
inline std::vector<ElfSegment> two_loads(uint64_t base)
{
    return {{PT_LOAD, PF_R | PF_X, 0, base, 0x800, 0x800},
            {PT_LOAD, PF_R | PF_W, 0x1e30, base + 0x2e30, 0x100, 0x2300}};
}
