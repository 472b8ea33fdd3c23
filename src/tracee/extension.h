#pragma once

// Optional behaviours enabled per tracee and notified of the system's events.

#include "arch/sysnum.h"
#include "common/types.h"

struct Tracee;

enum ExtEvent : int {
    TRANSLATE_PATH_START = 0,
    CANON_HOST_COMPONENT = 1,
    TRANSLATE_PATH_END = 2,
    SYSENTER_START = 3,
    SYSENTER_END = 4,
    SYSEXIT_START = 5,
    SYSEXIT_END = 6,
    TRACEE_STATUS = 7,
    INHERIT_ASK_PARENT = 8,
    INHERIT_SET_CHILD = 9,
    CHAINED_SYSENTER = 10,
    CHAINED_SYSEXIT = 11,
    EXTENSION_INIT = 12,
    EXTENSION_REMOVED = 13,
    SHOW_CONFIG = 14,
    SHOW_USAGE = 15,
    SECCOMP_SIGSYS = 16,
    HARDLINK_FILE_MOVED = 17,
    HARDLINK_FILE_REMOVED = 18,
};

struct Extension;
using ExtensionCallback = int (*)(Extension *extension, ExtEvent event, word_t data1, word_t data2);

constexpr word_t NEEDS_SYSEXIT = 1;
// The entry only asks the tracer's filter to refuse some flags: no stop for this extension.
constexpr word_t REFUSAL_ONLY = 2;
struct SysnumFilterEntry {
    word_t sysnum;
    word_t flags;
    // A call whose argument `refused_arg` (1 to 6) has any of `refused_bits` fails with EINVAL,
    // answered by the filter without a stop; the extension refuses the same at its stops.
    word_t refused_arg;
    word_t refused_bits;
};

struct Extension {
    ExtensionCallback callback;
    void *config; // "Config"
    const SysnumFilterEntry *filtered_sysnums;
    // Its work at stops is for its listed calls alone, and its path events are as much the
    // supervisor's translation's as a stop's: the other calls may be answered without a stop.
    bool leaves_unlisted_calls;
    Extension *next;
    Extension **pprev;
};

// The list head, a chunk named "Extensions" owned by its tracee.
struct Extensions {
    Extension *first;
};

// clone_flags of a reconfiguration: the only case where a child may already have extensions.
constexpr word_t CLONE_RECONF = ~word_t{0};

int initialize_extension(Tracee *tracee, ExtensionCallback callback, const char *text);
Extension *get_extension(const Tracee *tracee, ExtensionCallback callback);
void inherit_extensions(Tracee *child, Tracee *parent, word_t clone_flags);
int broadcast_event(Tracee *tracee, ExtEvent event, word_t data1, word_t data2);
Tracee *extension_tracee(const Extension *extension);
