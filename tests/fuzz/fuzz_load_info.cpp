// Arbitrary bytes as the program of an execve: building its load information must fail with
// an error or give mappings the loader can use, and never read out of bounds.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/talloc.h"
#include "elf_image.h"
#include "execve/load_info.h"
#include "fixture.h"
#include "fuzz_common.h"
#include "path/binding.h"
#include "tracee/tracee.h"

namespace
{

Tracee *tracee;
char *qemu[2];
std::string program_path;
int program_fd = -1;

void check_mappings(const LoadInfo *info)
{
    word_t page_size = get_page_size();
    // None at all is a program that the kernel starts too, to fault at its entry.
    size_t count = count_mappings(info);
    for (size_t i = 0; i < count; i++) {
        const Mapping &m = info->mappings[i];
        FUZZ_CHECK(m.addr % page_size == 0);
        FUZZ_CHECK(m.length % page_size == 0 && m.length > 0);
        FUZZ_CHECK(m.offset % page_size == 0);
        FUZZ_CHECK(m.fd == static_cast<word_t>(-1));
        FUZZ_CHECK((m.prot & ~word_t{7}) == 0);
        if (m.flags == MAPPING_FILE_FLAGS) {
            FUZZ_CHECK(m.clear_length <= m.length);
        } else {
            FUZZ_CHECK(m.flags == MAPPING_ANONYMOUS_FLAGS);
            FUZZ_CHECK(m.clear_length == 0 && m.offset == 0);
            // An anonymous mapping extends the file mapping just before it.
            FUZZ_CHECK(i > 0 && info->mappings[i - 1].flags == MAPPING_FILE_FLAGS);
            FUZZ_CHECK(info->mappings[i - 1].addr + info->mappings[i - 1].length == m.addr);
        }
    }
}

int build(bool qemu_mode)
{
    tracee->qemu = qemu_mode ? qemu : nullptr;
    auto *info = new_zeroed<LoadInfo>(tracee, "LoadInfo");
    info->host_path = dup_string(info, program_path.c_str(), "$host_path");
    info->user_path = dup_string(info, "/prog", "$user_path");

    int status = build_load_info(tracee, info);
    if (status == 0) {
        check_mappings(info);
        word_t type = get_elf_type(&info->elf_header);
        FUZZ_CHECK(type == ET_EXEC || type == ET_DYN);
        if (info->interp != nullptr) {
            FUZZ_CHECK(info->interp->host_path != nullptr && info->interp->user_path != nullptr);
            FUZZ_CHECK(info->interp->interp == nullptr);
            check_mappings(info->interp);
        }
    } else {
        FUZZ_CHECK(status < 0);
    }

    talloc_free(info);
    talloc_free_children(tracee->ctx);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static TempDir dir("fuzz-load-info");
    std::string root = dir.path + "/rootfs";
    std::string host = dir.path + "/host";
    for (const std::string &d : {root, root + "/lib", root + "/lib64", host, host + "/lib"})
        mkdir(d.c_str(), 0755);

    // An interpreter at the usual places, and the program itself at /prog, so that inputs can
    // name either as their interpreter.
    ElfImage interp;
    interp.type = ET_DYN;
    interp.segments = two_loads(0);
    dir.write("rootfs/lib/ld.so", interp.bytes());
    dir.write("host/lib/ld.so", interp.bytes());
    symlink("/lib/ld.so", (root + "/lib64/ld-linux-x86-64.so.2").c_str());
    symlink("/lib/ld.so", (root + "/lib/ld-linux-aarch64.so.1").c_str());
    symlink("ld.so", (host + "/lib/ld-linux-aarch64.so.1").c_str());
    program_path = dir.write("rootfs/prog", std::string());
    program_fd = open(program_path.c_str(), O_WRONLY);

    tracee = new_dummy_tracee(nullptr);
    tracee->pid = getpid();
    tracee->tool_name = "fuzz";
    tracee->verbose = -1;
    tracee->fs->cwd = dup_string(tracee->fs, "/", "$cwd");
    static char qemu_path[] = "/usr/bin/qemu-foreign";
    qemu[0] = qemu_path;
    if (program_fd < 0 || new_binding(tracee, root.c_str(), "/", true) == nullptr ||
        new_binding(tracee, host.c_str(), "/host-rootfs", true) == nullptr ||
        initialize_bindings(tracee) < 0) {
        fprintf(stderr, "fuzz_load_info: cannot set up the guest root in %s\n", dir.path.c_str());
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FUZZ_CHECK(ftruncate(program_fd, 0) == 0);
    FUZZ_CHECK(pwrite(program_fd, data, size, 0) == static_cast<ssize_t>(size));
    build(false);
    build(true);
    return 0;
}
