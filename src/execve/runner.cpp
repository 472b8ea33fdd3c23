#include "execve/runner.h"

#include <cerrno>
#include <cstring>

#include "arch/native.h"
#include "arch/qemu_targets.h"
#include "common/fd.h"
#include "common/talloc.h"
#include "execve/aoxp.h"
#include "execve/elf.h"
#include "execve/ldso.h"
#include "tracee/tracee.h"

// The kernel would refuse what QEMU can't run either, before anything starts.
static int check_foreign_program(const Tracee *tracee, const char *host_path)
{
    ElfHeader header;
    UniqueFd fd(open_elf(host_path, &header));
    if (!fd.valid())
        return -ENOEXEC;
    word_t machine = get_elf_machine(&header);
    uint16_t target = get_qemu_target_machine(tracee->qemu[0]);
    if (target != 0 && machine != target && machine != native_arch.elf_machine)
        return -ENOEXEC;
    return 0;
}

int expand_runner(Tracee *tracee, ArrayOfXPointers *envp, char host_path[OVRIN_PATH_MAX],
                  char user_path[OVRIN_PATH_MAX])
{
    int status = check_foreign_program(tracee, host_path);
    if (status < 0)
        return status;

    ArrayOfXPointers *argv;
    status = fetch_array_of_xpointers(tracee, &argv, SYSARG_2, 0);
    if (status < 0)
        return status;

    // An empty argument array gives the program an empty argv[0].
    char *argv0 = nullptr;
    status = read_xpointee_as_string(argv, 0, &argv0);
    if (status < 0)
        return status;
    argv0 = dup_string(tracee->ctx, argv0 != nullptr ? argv0 : "", "$argv0");
    if (argv0 == nullptr)
        return -ENOMEM;

    size_t words = talloc_array_length(tracee->qemu) - 1;
    // QEMU's words, "-0", argv[0] and the path take the place of argv[0].
    bool empty = argv->length <= 1;
    status = resize_array_of_xpointers(argv, empty ? 0 : 1,
                                       static_cast<ssize_t>(words + (empty ? 3 : 2)));
    for (size_t i = 0; status == 0 && i < words; i++)
        status = write_xpointees(argv, i, 1, tracee->qemu[i]);
    if (status == 0)
        status = write_xpointees(argv, words, 3, "-0", argv0, user_path);
    if (status == 0)
        status = ldso_env_passthru(tracee, envp, argv, "-E", "-U", words);
    if (status == 0)
        status = push_array_of_xpointers(argv, SYSARG_2);
    if (status < 0)
        return status;

    const char *qemu = tracee->qemu[0];
    OVRIN_ASSERT(qemu[0] == '/' && strlen(qemu) + sizeof(HOST_ROOTFS) - 1 < OVRIN_PATH_MAX);
    strcpy(host_path, qemu);
    strcpy(user_path, HOST_ROOTFS);
    strcat(user_path, qemu);
    return 0;
}

int translate_execve_for_qemu(Tracee *tracee, char host_path[OVRIN_PATH_MAX],
                              char user_path[OVRIN_PATH_MAX])
{
    ArrayOfXPointers *envp;
    int status = fetch_array_of_xpointers(tracee, &envp, SYSARG_3, 0);
    if (status < 0)
        return status;
    envp->compare_xpointee = compare_xpointee_env;
    bool foreign = !is_host_elf(tracee, host_path);
    if (foreign) {
        status = expand_runner(tracee, envp, host_path, user_path);
        if (status < 0)
            return status;
    }
    status = rebuild_host_ldso_paths(tracee, host_path, envp);
    if (status < 0)
        return status;
    status = push_array_of_xpointers(envp, SYSARG_3);
    if (status < 0)
        return status;
    return foreign ? 1 : 0;
}
