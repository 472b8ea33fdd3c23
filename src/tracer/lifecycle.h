#pragma once

// The start of a new child of a tracee, and what the layers forget at the end of a record.

#include "tracee/tracee.h"

// What a new child takes from its parent, as the kernel's rules give it for the flags it was
// made with.
struct ChildInheritance {
    bool shares_memory = false; // CLONE_VM: one heap; otherwise a copy, scratch area included
    bool shares_fs = false;     // CLONE_FS: one working directory and binding lists
    bool is_thread = false;     // CLONE_THREAD
    bool is_sibling = false;    // CLONE_PARENT: its parent is its parent's parent
    // CLONE_VM with CLONE_VFORK: the parent waits while the child runs in its memory.
    bool blocks_parent = false;
    bool new_mount_ns = false; // CLONE_NEWNS: mounts that the tracer's namespace doesn't have
    // Its parent's ptracer traces it too: CLONE_PTRACE, or the ptracer's option for this kind
    // of child (PTRACE_O_TRACEFORK, TRACEVFORK or TRACECLONE).
    bool traced_by_ptracer = false;
};

ChildInheritance decide_child_inheritance(word_t clone_flags, bool parent_is_ptracee,
                                          word_t ptrace_options);

// At the fork, vfork or clone event of `parent`, whose event gives `event_flags` (SIGCHLD for a
// fork, CLONE_VFORK for a vfork, 0 for a clone): the child's record, with what it inherits.
int new_child(Tracee *parent, word_t event_flags);

// The tracer's hook for a record that goes away.
void forget_tracee(Tracee *tracee);
