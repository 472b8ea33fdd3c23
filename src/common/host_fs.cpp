#include "common/host_fs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/fd.h"

char *resolve_host_path(const char *path, char *resolved)
{
    UniqueFd fd(open(path, O_PATH | O_CLOEXEC));
    if (!fd.valid())
        return nullptr;
    char link[32];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd.get());
    ssize_t length = readlinkat(AT_FDCWD, link, resolved, PATH_MAX);
    if (length < 0 || length >= PATH_MAX || resolved[0] != '/') {
        // Without /proc: the walk of the C library, whatever calls it makes.
        return realpath(path, resolved);
    }
    resolved[length] = '\0';
    return resolved;
}

char *make_temp_directory(char *name)
{
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr size_t SUFFIX = 6;
    size_t length = strlen(name);
    if (length < SUFFIX || strcmp(name + length - SUFFIX, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    char *suffix = name + length - SUFFIX;
    for (int attempt = 0; attempt < 1000; attempt++) {
        unsigned char random[SUFFIX];
        if (getrandom(random, sizeof(random), GRND_NONBLOCK) != sizeof(random)) {
            for (size_t i = 0; i < SUFFIX; i++)
                random[i] = static_cast<unsigned char>(rand());
        }
        for (size_t i = 0; i < SUFFIX; i++)
            suffix[i] = LETTERS[random[i] % (sizeof(LETTERS) - 1)];
        if (mkdirat(AT_FDCWD, name, 0700) == 0)
            return name;
        if (errno != EEXIST)
            return nullptr;
    }
    errno = EEXIST;
    return nullptr;
}

int host_access(const char *path, int mode)
{
    return static_cast<int>(syscall(SYS_faccessat, AT_FDCWD, path, mode));
}
