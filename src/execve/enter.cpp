#include "execve/enter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "arch/sysnum.h"
#include "common/fd.h"
#include "common/host_fs.h"
#include "common/note.h"
#include "common/talloc.h"
#include "execve/aoxp.h"
#include "execve/load_info.h"
#include "execve/loader_image.h"
#include "execve/runner.h"
#include "execve/shebang.h"
#include "execve/text_busy.h"
#include "loader/script.h"
#include "path/binding.h"
#include "path/canon.h"
#include "path/path.h"
#include "path/temp.h"
#include "path/view.h"
#include "syscall/syscall.h"
#include "tracee/reg.h"
#include "tracee/scratch.h"

// Nested scripts beyond this many fail with -ELOOP.
constexpr int MAX_SCRIPT_EXPANSIONS = 5;

int translate_and_check_exec(Tracee *tracee, char host_path[OVRIN_PATH_MAX], const char *user_path,
                             ExecFile *file)
{
    file->fd.reset();
    file->open_error = 0;
    file->head_read = false;
    // The kernel opens an empty interpreter name (a "#!" line that ends where the file does, an
    // empty PT_INTERP) as the working directory, which is no program.
    if (user_path[0] == '\0')
        return -EACCES;
    int status = translate_path(tracee, host_path, AT_FDCWD, user_path, true);
    if (status < 0)
        return status;
    // The path's errors as the kernel finds them (a closed directory, a trailing slash after a
    // file); then only a regular file with execute permission is run, and never opened
    // otherwise: a FIFO would block the tracer.
    status = stat_examined(host_path, &file->info);
    if (status < 0)
        return status;
    if (!S_ISREG(file->info.st_mode))
        return -EACCES;
    char view[HOST_VIEW_MAX];
    const char *seen = in_host_view(host_path, view);
    if (host_access(seen, X_OK) < 0)
        return -EACCES;
    // Without waiting for the end of another's write lease: only the reads that follow may.
    file->fd = UniqueFd(open(seen, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file->fd.valid() && errno == EWOULDBLOCK)
        file->fd = UniqueFd(open(seen, O_RDONLY | O_CLOEXEC));
    else if (file->fd.valid())
        return refuse_running_written_file(file->fd.get(), &file->info);
    if (!file->fd.valid())
        file->open_error = -errno;
    return 0;
}

// The script's interpreter takes its place in argv: interpreter [argument] script args...
static int rewrite_script_arguments(ArrayOfXPointers *argv, const char *interpreter,
                                    const char *argument, const char *script)
{
    bool with_argument = argument[0] != '\0';
    size_t inserted = with_argument ? 2 : 1;
    // An empty array has only its terminator: the script's own argv[0] is missing too.
    if (argv->length <= 1)
        inserted++;
    int status = resize_array_of_xpointers(argv, 0, static_cast<ssize_t>(inserted));
    if (status < 0)
        return status;
    if (with_argument)
        return write_xpointees(argv, 0, 3, interpreter, argument, script);
    return write_xpointees(argv, 0, 2, interpreter, script);
}

int expand_shebang(Tracee *tracee, char host_path[OVRIN_PATH_MAX], char user_path[OVRIN_PATH_MAX],
                   ExecFile *file, const FdProgram *fd_program)
{
    ArrayOfXPointers *argv = nullptr;
    int expansions = 0;

    int status = translate_and_check_exec(tracee, host_path, user_path, file);
    if (status < 0)
        return status;
    while (true) {
        bool by_fd = fd_program != nullptr && expansions == 0;
        char *script = dup_string(tracee->ctx, by_fd ? fd_program->name : user_path, "$script");
        if (script == nullptr)
            return -ENOMEM;

        status = read_exec_head(file);
        if (status < 0)
            return status;
        Shebang shebang;
        size_t count = file->head.size < SHEBANG_LINE_MAX ? file->head.size : SHEBANG_LINE_MAX;
        status = match_shebang(reinterpret_cast<const char *>(file->head.bytes), count, &shebang);
        if (status < 0)
            return status;
        if (status == 0)
            break;
        // Its interpreter could not open the script by that name.
        if (by_fd && fd_program->closes_on_exec)
            return -ENOENT;

        strcpy(user_path, shebang.interpreter);
        status = translate_and_check_exec(tracee, host_path, user_path, file);
        if (status < 0)
            return status;

        if (argv == nullptr) {
            status = fetch_array_of_xpointers(tracee, &argv, SYSARG_2, 0);
            if (status < 0)
                return status;
        }
        status = rewrite_script_arguments(argv, user_path, shebang.argument, script);
        if (status < 0)
            return status;

        expansions++;
        if (expansions > MAX_SCRIPT_EXPANSIONS)
            return -ELOOP;
    }

    if (argv != nullptr) {
        status = push_array_of_xpointers(argv, SYSARG_2);
        if (status < 0)
            return status;
    }
    return expansions > 0 ? 1 : 0;
}

// The loader's path lives as long as the system; a failed preparation is tried again later.
static char *loader_path = nullptr;
static bool loader_written = false;

void remove_loader_file_now()
{
    if (loader_written && loader_path != nullptr)
        unlinkat(AT_FDCWD, loader_path, 0);
}

static char *write_loader(const Tracee *tracee)
{
    FILE *stream = open_temp_file(nullptr, LOADER_TEMP_PREFIX);
    if (stream == nullptr)
        return nullptr;
    int fd = fileno(stream);
    char *result = nullptr;
    char path[OVRIN_PATH_MAX];

    size_t size;
    const unsigned char *image = get_loader_image(&size);
    ssize_t written = write(fd, image, size);
    if (written < 0 || static_cast<size_t>(written) != size) {
        if (written >= 0)
            errno = ENOSPC;
        note(tracee, ERROR, SYSTEM, "can't write the loader");
    } else if (fchmod(fd, 0500) < 0) {
        note(tracee, ERROR, SYSTEM, "can't change loader permissions (u+rx)");
    } else if (readlink_proc_pid_fd(getpid(), fd, path) < 0) {
        note(tracee, ERROR, INTERNAL, "can't retrieve loader path (/proc/self/fd/)");
    } else if (host_access(path, X_OK) < 0) {
        note(tracee, ERROR, INTERNAL,
             "it seems the current temporary directory (%s) is mounted with no execution "
             "permission.",
             get_temp_directory());
        note(tracee, INFO, USER,
             "Please set OVRIN_TMP_DIR env. variable to an alternate location ('%s/tmp' for "
             "example).",
             get_root(tracee));
    } else {
        result = dup_string(get_autofree_context(), path, "$loader");
        if (result == nullptr)
            note(tracee, ERROR, INTERNAL, "can't allocate memory");
        else if (tracee->verbose >= 2)
            note(tracee, INFO, INTERNAL, "loader: %s", result);
    }
    if (fclose(stream) != 0)
        note(tracee, WARNING, SYSTEM, "can't close loader file");
    return result;
}

const char *get_loader_path(const Tracee *tracee)
{
    if (loader_path != nullptr)
        return loader_path;
    const char *forced = getenv("OVRIN_LOADER");
    if (forced != nullptr) {
        loader_path = dup_string(get_autofree_context(), forced, "$loader");
        return loader_path;
    }
    loader_path = write_loader(tracee);
    loader_written = loader_path != nullptr;
    return loader_path;
}

bool is_loader_start_request(const Tracee *tracee)
{
    return tracee->as_ptracee.ptracer != nullptr &&
           peek_reg(tracee, ORIGINAL, SYSARG_1) == LS_START_TRACED_ARG1 &&
           peek_reg(tracee, ORIGINAL, SYSARG_4) == LS_START_TRACED_ARG4 &&
           peek_reg(tracee, ORIGINAL, SYSARG_5) == LS_START_TRACED_ARG5 &&
           peek_reg(tracee, ORIGINAL, SYSARG_6) == LS_START_TRACED_ARG6;
}

static int set_new_exe(Tracee *tracee, const char *host_path)
{
    char guest_path[OVRIN_PATH_MAX];
    strcpy(guest_path, host_path);
    // A descriptor's link (/proc/N/fd/M) stands for its file, which the program's link names.
    if (strncmp(host_path, "/proc/", 6) == 0) {
        ssize_t length = readlinkat(AT_FDCWD, host_path, guest_path, sizeof(guest_path) - 1);
        if (length > 0 && guest_path[0] == '/')
            guest_path[length] = '\0';
        else
            strcpy(guest_path, host_path);
    }
    // `exe` may hold a reference to the previous one.
    if (tracee->new_exe != nullptr)
        talloc_unlink(tracee, tracee->new_exe);
    tracee->new_exe = nullptr;
    if (detranslate_path(tracee, guest_path, nullptr) >= 0)
        tracee->new_exe = dup_string(tracee, guest_path, "$exe");
    return 0;
}

static int new_load_info(Tracee *tracee, const char *host_path, const char *user_path,
                         char *raw_path, const char *exec_name)
{
    talloc_free(tracee->load_info);
    tracee->load_info = new_zeroed<LoadInfo>(tracee, "LoadInfo");
    LoadInfo *info = tracee->load_info;
    if (info == nullptr)
        return -ENOMEM;
    info->host_path = dup_string(info, host_path, "$host_path");
    info->user_path = dup_string(info, user_path, "$user_path");
    if (info->host_path == nullptr || info->user_path == nullptr)
        return -ENOMEM;
    if (raw_path != nullptr) {
        info->raw_path = static_cast<char *>(talloc_steal(info, raw_path));
    } else {
        info->raw_path = static_cast<char *>(talloc_reference(info, info->user_path));
        if (info->raw_path == nullptr)
            return -ENOMEM;
    }
    if (exec_name != nullptr) {
        info->exec_name = dup_string(info, exec_name, "$exec_name");
        if (info->exec_name == nullptr)
            return -ENOMEM;
    }
    return 0;
}

// The loader's path as long as `exec_name` at least, padded with slashes: the kernel copies
// the string it runs to the new stack and points AT_EXECFN at it, where the loader then writes
// the guest's name.
static int set_loader_path(Tracee *tracee, const char *loader, const char *exec_name)
{
    size_t length = strlen(loader);
    size_t wanted = strlen(exec_name);
    if (wanted <= length)
        return set_sysarg_path(tracee, loader, SYSARG_1);
    char padded[OVRIN_PATH_MAX];
    // A relative path keeps its first component relative: "./" then the slashes.
    size_t lead = loader[0] == '/' ? 0 : 2;
    size_t slashes = wanted - length;
    if (slashes < lead)
        slashes = lead;
    if (slashes + length >= OVRIN_PATH_MAX)
        return -ENAMETOOLONG;
    memset(padded, '/', slashes);
    if (lead != 0)
        padded[0] = '.';
    memcpy(padded + slashes, loader, length + 1);
    return set_sysarg_path(tracee, padded, SYSARG_1);
}

// Everything after the program's guest path is known, with the argument and environment arrays
// in execve's registers.
static int redirect_to_loader(Tracee *tracee, char user_path[OVRIN_PATH_MAX],
                              const FdProgram *fd_program = nullptr)
{
    char host_path[OVRIN_PATH_MAX];
    char *raw_path = dup_string(tracee->ctx, user_path, "$raw_path");
    if (raw_path == nullptr)
        return -ENOMEM;

    ExecFile file = {};
    int status = expand_shebang(tracee, host_path, user_path, &file, fd_program);
    if (status == -EISDIR)
        return -EACCES;
    if (status < 0)
        return status;
    // Not a script: the raw path is the user path.
    if (status == 0 && tracee->qemu == nullptr)
        raw_path = nullptr;

    set_new_exe(tracee, host_path);

    // Through QEMU, the file loaded is QEMU's, opened by its path.
    bool through_qemu = false;
    if (tracee->qemu != nullptr) {
        status = translate_execve_for_qemu(tracee, host_path, user_path);
        if (status < 0)
            return status;
        through_qemu = status > 0;
    }

    const char *given = raw_path != nullptr ? raw_path : user_path;
    const char *exec_name = fd_program != nullptr ? fd_program->name : nullptr;
    status = new_load_info(tracee, host_path, user_path, raw_path, exec_name);
    if (status < 0)
        return status;
    status = build_load_info(tracee, tracee->load_info, through_qemu ? nullptr : &file);
    if (status < 0)
        return status;

    const char *loader = get_loader_path(tracee);
    if (loader == nullptr)
        return -ENOENT;
    status = set_loader_path(tracee, loader, exec_name != nullptr ? exec_name : given);
    if (status < 0)
        return status;

    tracee->as_ptracee.ignore_loader_syscalls = true;
    return 0;
}

// The kernel reads the argument and environment arrays before it looks at the program: bad
// ones fail the call first, with EFAULT. Their first words are checked.
static int check_array_pointers(const Tracee *tracee)
{
    struct iovec first_words[2];
    int count = 0;
    for (Reg reg : {SYSARG_2, SYSARG_3}) {
        word_t address = peek_reg(tracee, CURRENT, reg);
        if (address != 0)
            first_words[count++] = {reinterpret_cast<void *>(address), sizeof(word_t)};
    }
    return count == 0 || are_readable_by_tracee(tracee, first_words, count) ? 0 : -EFAULT;
}

int translate_execve_enter(Tracee *tracee)
{
    if (is_loader_start_request(tracee)) {
        tracee->as_ptracee.ignore_loader_syscalls = false;
        set_sysnum(tracee, PR_void);
        return 0;
    }

    char user_path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, user_path, SYSARG_1);
    if (status < 0)
        return status;
    // What the kernel says of a null and of an empty path.
    if (peek_reg(tracee, CURRENT, SYSARG_1) == 0)
        return -EFAULT;
    if (user_path[0] == '\0')
        return -ENOENT;
    status = check_array_pointers(tracee);
    if (status < 0)
        return status;
    return redirect_to_loader(tracee, user_path);
}

// The guest path of a tracee's descriptor; `not_a_path` when it names no file (a pipe, a
// socket).
static int get_fd_guest_path(Tracee *tracee, int fd, char path[OVRIN_PATH_MAX], int not_a_path)
{
    if (fd == AT_FDCWD)
        return get_working_directory(tracee, path);
    int status = readlink_proc_pid_fd(tracee->pid, fd, path);
    if (status < 0)
        return status;
    if (path[0] != '/')
        return not_a_path;
    status = detranslate_path(tracee, path, nullptr);
    return status < 0 ? status : 0;
}

// Read from the flags of the descriptor's information in /proc; unreadable counts as open.
static bool closes_on_exec(pid_t pid, int fd)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fdinfo/%d", pid, fd);
    FILE *info = fopen(path, "re");
    if (info == nullptr)
        return false;
    char line[128];
    unsigned long flags = 0;
    while (fgets(line, sizeof(line), info) != nullptr) {
        if (sscanf(line, "flags: %lo", &flags) == 1)
            break;
    }
    fclose(info);
    return (flags & O_CLOEXEC) != 0;
}

constexpr word_t EXECVEAT_FLAGS = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW;

int translate_execveat_enter(Tracee *tracee)
{
    int dir_fd = static_cast<int>(peek_reg(tracee, CURRENT, SYSARG_1));
    word_t path_address = peek_reg(tracee, CURRENT, SYSARG_2);
    word_t flags = peek_reg(tracee, CURRENT, SYSARG_5);
    // As the kernel would. This also keeps the registers of a guest's execveat from ever
    // reading as the loader's start request (1, 2, 3, 4) at its exit.
    if ((flags & ~EXECVEAT_FLAGS) != 0)
        return -EINVAL;
    if (path_address == 0)
        return -EFAULT;

    char path[OVRIN_PATH_MAX];
    char user_path[OVRIN_PATH_MAX];
    int status = get_sysarg_path(tracee, path, SYSARG_2);
    if (status < 0)
        return status;

    // The kernel names a program reached through a descriptor by that descriptor.
    FdProgram fd_program;
    bool by_fd = dir_fd != AT_FDCWD && path[0] != '/';
    if (by_fd) {
        int length =
            path[0] == '\0'
                ? snprintf(fd_program.name, sizeof(fd_program.name), "/dev/fd/%d", dir_fd)
                : snprintf(fd_program.name, sizeof(fd_program.name), "/dev/fd/%d/%s", dir_fd, path);
        if (length >= static_cast<int>(sizeof(fd_program.name)))
            return -ENAMETOOLONG;
        fd_program.closes_on_exec = closes_on_exec(tracee->pid, dir_fd);
    }

    if (path[0] == '\0') {
        if ((flags & AT_EMPTY_PATH) == 0)
            return -ENOENT;
        // The descriptor's file is loaded by its name: one without a name in the guest (a
        // memfd, a deleted file) can't be.
        status = get_fd_guest_path(tracee, dir_fd, user_path, -EACCES);
        // Its name would be followed, not the descriptor: one of a link itself (O_PATH and
        // O_NOFOLLOW) runs nothing. The descriptor's link leads to the link, no further.
        char fd_link[64];
        snprintf(fd_link, sizeof(fd_link), "/proc/%d/fd/%d", tracee->pid, dir_fd);
        struct stat info;
        if (status == 0 && stat(fd_link, &info) == 0 && S_ISLNK(info.st_mode))
            return -ELOOP;
    } else if (path[0] == '/' || dir_fd == AT_FDCWD) {
        strcpy(user_path, path);
    } else {
        char base[OVRIN_PATH_MAX];
        status = get_fd_guest_path(tracee, dir_fd, base, -ENOTDIR);
        if (status == 0)
            status = join_paths(2, user_path, base, path);
    }
    if (status < 0)
        return status;

    if ((flags & AT_SYMLINK_NOFOLLOW) != 0 && path[0] != '\0') {
        char host_path[OVRIN_PATH_MAX];
        status = translate_path(tracee, host_path, AT_FDCWD, user_path, false);
        if (status < 0)
            return status;
        struct stat info;
        if (lstat(host_path, &info) == 0 && S_ISLNK(info.st_mode))
            return -ELOOP;
    }

    // The kernel gets an execve of the loader, not an execveat: script expansion and the
    // QEMU insertion read and rewrite the arrays in execve's registers, and a number changed
    // at the entry stop is honoured on both processors (orig_rax, NT_ARM_SYSTEM_CALL). The
    // ORIGINAL registers keep the guest's execveat: its exit is found by that number, and a
    // failure brings its arguments back.
    set_sysnum(tracee, PR_execve);
    poke_reg(tracee, SYSARG_2, peek_reg(tracee, ORIGINAL, SYSARG_3));
    poke_reg(tracee, SYSARG_3, peek_reg(tracee, ORIGINAL, SYSARG_4));
    return redirect_to_loader(tracee, user_path, by_fd ? &fd_program : nullptr);
}
