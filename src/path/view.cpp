#include "path/view.h"

#include <cstdio>
#include <cstring>

#include "tracee/tracee.h"

namespace
{

// "/proc/PID/root" of a tracee in a mount namespace of its own, else "".
char view_prefix[32];

} // namespace

void set_host_view(const Tracee *tracee)
{
    if (tracee != nullptr && tracee->own_mount_ns && tracee->pid > 0)
        snprintf(view_prefix, sizeof(view_prefix), "/proc/%d/root", tracee->pid);
    else
        view_prefix[0] = '\0';
}

const char *in_host_view(const char *host_path, char buffer[HOST_VIEW_MAX])
{
    if (view_prefix[0] == '\0' || host_path[0] != '/')
        return host_path;
    snprintf(buffer, HOST_VIEW_MAX, "%s%s", view_prefix, host_path);
    return buffer;
}
