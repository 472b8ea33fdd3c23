// Writes hand-built ELF files into the directory named on the command line: a seed corpus
// that reaches the program-header walk and the interpreter at once.

#include <cstdio>
#include <string>

#include "elf_image.h"

namespace
{

// Fails if the file can't be opened, if fewer bytes than the image holds are written, or if the
// close fails. The close comes first in the last condition, so the file is closed even after a
// short write, and bytes still buffered that fail to reach the disk are counted as a failure too.
bool save(const std::string &dir, const std::string &name, const ElfImage &image)
{
    std::vector<unsigned char> bytes = image.bytes();
    FILE *file = fopen((dir + "/" + name).c_str(), "wb");
    if (file == nullptr)
        return false;
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

// The image is taken by value, so the caller's own stays as it was. The payload is exactly the
// text given: a terminating zero is there only when the caller appends one.
ElfImage with_interp(ElfImage image, const std::string &text)
{
    image.payload = text;
    image.segments.insert(image.segments.begin(), {PT_INTERP, PF_R, 0, 0, 0, 0, true});
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];

    ElfImage exec;
    exec.segments = two_loads(0x400000);
    exec.segments.push_back({PT_GNU_STACK, PF_R | PF_W | PF_X, 0, 0, 0, 0});
    ElfImage pie = exec;
    pie.type = ET_DYN;
    pie.segments = two_loads(0);
    ElfImage exec32 = exec;
    exec32.class32 = true;
    ElfImage pie32 = with_interp(pie, std::string("/lib/ld.so") + '\0');
    pie32.class32 = true;

    // The chain stops at the first failed save, which leaves errno for perror.
    bool ok = save(dir, "static", exec) && save(dir, "static32", exec32) &&
              save(dir, "pie-interp", with_interp(pie, std::string("/lib/ld.so") + '\0')) &&
              save(dir, "pie-self-interp", with_interp(pie, "/prog")) &&
              save(dir, "pie32-interp", pie32) &&
              save(dir, "dyn-host-interp", with_interp(exec, "/lib/ld-linux-aarch64.so.1"));
    if (!ok)
        perror(argv[1]);
    return ok ? 0 : 1;
}
