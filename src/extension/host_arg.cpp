#include "extension/host_arg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "path/path.h"
#include "tracee/mem.h"
#include "tracee/reg.h"

const char *last_component(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

int get_host_path_fd(const Tracee *tracee, int fd, char result[OVRIN_PATH_MAX])
{
    int status;
    if (fd == AT_FDCWD) {
        char link[32];
        snprintf(link, sizeof(link), "/proc/%d/cwd", tracee->pid);
        ssize_t length = readlinkat(AT_FDCWD, link, result, OVRIN_PATH_MAX);
        if (length < 0)
            return -errno;
        if (length >= static_cast<ssize_t>(OVRIN_PATH_MAX))
            return -ENAMETOOLONG;
        result[length] = '\0';
        status = 0;
    } else {
        status = readlink_proc_pid_fd(tracee->pid, fd, result);
    }
    if (status < 0)
        return status;
    if (result[0] != '/')
        return -ENOENT;
    constexpr char DELETED[] = " (deleted)";
    size_t length = strlen(result);
    if (length > strlen(DELETED) && strcmp(result + length - strlen(DELETED), DELETED) == 0)
        result[length - strlen(DELETED)] = '\0';
    return 0;
}

int get_host_path_arg(const Tracee *tracee, RegVersion version, Reg path_reg, Reg dir_fd_reg,
                      char result[OVRIN_PATH_MAX])
{
    word_t address = peek_reg(tracee, version, path_reg);
    if (address == 0)
        return -EFAULT;
    char path[OVRIN_PATH_MAX];
    int size = read_string(tracee, path, address, OVRIN_PATH_MAX);
    if (size < 0)
        return size;
    if (size > static_cast<int>(OVRIN_PATH_MAX))
        return -ENAMETOOLONG;
    if (path[0] == '/') {
        strcpy(result, path);
        return 0;
    }
    // The kernel reads a descriptor argument as an int.
    int dir_fd =
        dir_fd_reg == FROM_CWD ? AT_FDCWD : static_cast<int>(peek_reg(tracee, version, dir_fd_reg));
    int status = get_host_path_fd(tracee, dir_fd, result);
    if (status < 0 || path[0] == '\0')
        return status;
    char base[OVRIN_PATH_MAX];
    strcpy(base, result);
    return join_paths(2, result, base, path);
}
