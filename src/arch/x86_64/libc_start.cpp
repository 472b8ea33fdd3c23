// The static C library finds its program's directory at every start ($ORIGIN for a static
// dlopen) with the old readlink call, which an application platform's filter refuses on this
// processor: the tracer would die before its main. This definition takes the place of the
// library's own (the link asks for it first) and asks through readlinkat.
#include <climits>
#if defined(__x86_64__) && defined(__GLIBC__)
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" const char *_dl_get_origin(void)
{
    char path[PATH_MAX];
    ssize_t length = readlinkat(AT_FDCWD, "/proc/self/exe", path, sizeof(path));
    char *slash = length > 0 && length < PATH_MAX && path[0] == '/'
                      ? static_cast<char *>(memrchr(path, '/', static_cast<size_t>(length)))
                      : nullptr;
    // The library's "unknown", as its own gives.
    auto *unknown = reinterpret_cast<const char *>(-1);
    if (slash == nullptr)
        return unknown;
    size_t size = slash == path ? 1 : static_cast<size_t>(slash - path);
    auto *origin = static_cast<char *>(malloc(size + 1));
    if (origin == nullptr)
        return unknown;
    memcpy(origin, path, size);
    origin[size] = '\0';
    return origin;
}
#endif
