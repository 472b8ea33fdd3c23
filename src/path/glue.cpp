#include "path/glue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/note.h"
#include "common/talloc.h"
#include "path/binding.h"
#include "path/temp.h"
#include "tracee/tracee.h"

namespace
{

// Remembers a node made in the guest root file system, to be examined when the tracer exits.
void register_placeholder(const char *host_path)
{
    char *placeholder = dup_string(get_autofree_context(), host_path, "$placeholder");
    if (placeholder != nullptr)
        set_destructor(placeholder, remove_placeholder);
}

} // namespace

mode_t build_glue(Tracee *tracee, const char *guest_path, const char *host_path, Finality finality)
{
    OVRIN_ASSERT(builds_binding_glue(tracee));

    if (tracee->glue == nullptr) {
        const char *prefix = tracee->tool_name != nullptr ? tracee->tool_name : TEMP_PREFIX;
        tracee->glue = create_temp_directory(get_autofree_context(), prefix);
        if (tracee->glue == nullptr) {
            note(tracee, ERROR, INTERNAL, "can't create glue rootfs");
            return 0;
        }
        talloc_set_name_const(tracee->glue, "$glue");
    }

    Comparison comparison = compare_paths(tracee->glue, host_path);
    bool inside_glue = comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX;

    bool is_final = finality != NOT_FINAL;
    mode_t type = is_final ? (tracee->binding_glue_type & S_IFMT) : S_IFDIR;
    // A final node outside the glue gets no permission at all: it only marks a mount point.
    mode_t mode = !is_final || inside_glue ? 0777 : 0;

    if (inside_glue || getenv("OVRIN_DONT_POLLUTE_ROOTFS") == nullptr) {
        int status = S_ISDIR(type) ? mkdirat(AT_FDCWD, host_path, mode)
                                   : mknodat(AT_FDCWD, host_path, type | mode, 0);
        if (status == 0) {
            if (!inside_glue)
                register_placeholder(host_path);
            return type;
        }
        if (is_final || errno == EEXIST)
            return type;
        if (inside_glue) {
            note(tracee, WARNING, SYSTEM, "mkdir/mknod");
            return 0;
        }
    }

    // The guest root can't (or mustn't) be changed: serve the missing path from the glue.
    if (strlen(tracee->glue) >= OVRIN_PATH_MAX || strlen(guest_path) >= OVRIN_PATH_MAX) {
        note(tracee, WARNING, INTERNAL, "installing the binding: guest path too long");
        return 0;
    }
    if (insort_binding3(tracee, tracee->glue, tracee->glue, guest_path) == nullptr)
        return 0;
    return type;
}

int remove_placeholder(char *path)
{
    struct stat statl;
    if (lstat(path, &statl) < 0)
        return 0;

    // Whatever the guest put there is kept: rmdir fails on a non-empty directory.
    if (S_ISDIR(statl.st_mode))
        unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
    else if (statl.st_size == 0)
        unlinkat(AT_FDCWD, path, 0);
    return 0;
}
