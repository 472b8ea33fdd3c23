#include "extension/hidden_files.h"

#include "arch/sysnum.h"
#include "extension/dirent_filter.h"

namespace
{

constexpr SysnumFilterEntry FILTERED_SYSNUMS[] = {
    {PR_getdents, NEEDS_SYSEXIT},
    {PR_getdents64, NEEDS_SYSEXIT},
    {PR_void, 0},
};

} // namespace

int hidden_files_callback(Extension *extension, ExtEvent event, word_t, word_t)
{
    switch (event) {
    case EXTENSION_INIT:
        extension->filtered_sysnums = FILTERED_SYSNUMS;
        return 0;
    case SYSEXIT_END:
    case CHAINED_SYSEXIT: {
        Tracee *tracee = extension_tracee(extension);
        return is_directory_listing(tracee) ? filter_directory_listing(tracee, extension) : 0;
    }
    default:
        return 0;
    }
}
