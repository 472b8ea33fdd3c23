#include "execve/loader_image.h"

#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"

extern "C" const unsigned char _binary_loader_exe_start[];
extern "C" const unsigned char _binary_loader_exe_end[];

const unsigned char *get_loader_image(size_t *size)
{
    *size = static_cast<size_t>(_binary_loader_exe_end - _binary_loader_exe_start);
    return _binary_loader_exe_start;
}

int write_loader_image(const char *path)
{
    size_t size;
    const unsigned char *image = get_loader_image(&size);

    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
    if (fd < 0)
        return -errno;
    // A file that was already there keeps its mode otherwise.
    int status = fchmod(fd, 0700) < 0 ? -errno : 0;
    for (size_t done = 0; status == 0 && done < size;) {
        ssize_t written = write(fd, image + done, size - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            status = written < 0 ? -errno : -EIO;
            break;
        }
        done += static_cast<size_t>(written);
    }
    if (close(fd) < 0 && status == 0)
        status = -errno;
    if (status < 0)
        unlinkat(AT_FDCWD, path, 0);
    return status;
}

// Copies a record of the image out, so that no field is read misaligned; false past the end.
template <typename T>
static bool read_image(T *record, size_t offset)
{
    size_t size;
    const unsigned char *image = get_loader_image(&size);
    if (offset > size || size - offset < sizeof(T))
        return false;
    memcpy(record, image + offset, sizeof(T));
    return true;
}

long find_loader_symbol_offset(const char *name)
{
    size_t size;
    const unsigned char *image = get_loader_image(&size);
    Elf64_Ehdr header;
    if (!read_image(&header, 0) || header.e_shentsize != sizeof(Elf64_Shdr))
        return -ENOENT;

    for (unsigned i = 0; i < header.e_shnum; i++) {
        Elf64_Shdr symbols;
        if (!read_image(&symbols, header.e_shoff + i * sizeof(Elf64_Shdr)))
            return -ENOENT;
        if (symbols.sh_type != SHT_SYMTAB || symbols.sh_entsize != sizeof(Elf64_Sym))
            continue;
        Elf64_Shdr strings;
        if (!read_image(&strings, header.e_shoff + symbols.sh_link * sizeof(Elf64_Shdr)))
            return -ENOENT;

        for (size_t j = 0; j < symbols.sh_size / sizeof(Elf64_Sym); j++) {
            Elf64_Sym symbol;
            if (!read_image(&symbol, symbols.sh_offset + j * sizeof(Elf64_Sym)))
                return -ENOENT;
            if (symbol.st_name >= strings.sh_size || strings.sh_offset > size ||
                size - strings.sh_offset < strings.sh_size)
                continue;
            const char *text =
                reinterpret_cast<const char *>(image + strings.sh_offset) + symbol.st_name;
            size_t room = strings.sh_size - symbol.st_name;
            if (strnlen(text, room) < room && strcmp(text, name) == 0)
                return static_cast<long>(symbol.st_value - header.e_entry);
        }
    }
    return -ENOENT;
}

word_t get_loader_stub_offset()
{
    static long offset = -1;
    if (offset < 0) {
        offset = find_loader_symbol_offset("pokedata_workaround");
        // The loader is built with the stub; an image without it is a build error.
        OVRIN_ASSERT(offset > 0);
    }
    return static_cast<word_t>(offset);
}
