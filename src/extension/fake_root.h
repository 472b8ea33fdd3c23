#pragma once

// The fake identity (-0, -i, -S): the guest sees itself as root, or as any uid:gid, and
// privileged operations that the kernel refuses look as if they had succeeded.

#include <cstdint>

#include "extension/fake_files.h"
#include "tracee/extension.h"

// Real, effective, saved and file-system IDs of one kind (user or group).
struct FakeIds {
    int32_t real;
    int32_t effective;
    int32_t saved;
    int32_t fs;
};

// What the entry of the current call left for its exit, to change the run's record of files.
struct PendingFileChange {
    bool removes; // the call removes the last name of `removed`
    FileKey removed;
    bool makes_node; // a device node made as a regular file
    FileFacts node;
    char *moved_from; // "$moved": the saved path of a file or directory being renamed
    bool moves;
    bool creates; // a new node gets the owner and group of `created`
    FileFacts created;
    bool inherits_set_group_id; // a new directory takes the bit that the host's parent lacks
    char *bound;                // "$bound": where bind makes its socket, as the entry translated it
};

// The "Config" of the extension; each tracee has its own copy.
struct FakeIdentity {
    FakeIds user;
    FakeIds group;
    PendingFileChange pending; // not inherited
};

int fake_id0_callback(Extension *extension, ExtEvent event, word_t data1, word_t data2);

// The fake identity of `tracee`, or null when it has none.
const FakeIdentity *get_fake_identity(const Tracee *tracee);

// The calls whose argument or result the extension reads or writes, in Sysnum order.
extern const SysnumFilterEntry *const fake_id0_sysnums;
