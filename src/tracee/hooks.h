#pragma once

// The ways back up to the tracer's control. The event loop sits above every subsystem, yet a
// few of them hand it a tracee back: the store stub's stops, the ptrace emulation's kept and
// released events, a wait that must see its child past a continue, the end of a record. The
// tracer installs these at its start (install_tracer_hooks); nothing below it includes it.

#include "tracee/tracee.h"

struct TracerHooks {
    // Handles a wait status of `tracee` as the event loop would; the signal to restart it with,
    // or -1 to leave it stopped.
    int (*handle_event)(Tracee *tracee, int status);
    // Restarts a stopped tracee the way its last stop asked; false when it stays stopped.
    bool (*restart)(Tracee *tracee, int signal);
    // A listened child that its parent's wait saw continued runs past its stops first.
    void (*resume_continued)(Tracee *tracee);
    // What the layers above the record forget of a tracee whose record goes away.
    void (*forget)(Tracee *tracee);
    // Takes the events that the kernel has for the tracer now, to be handled next: before a
    // guest's wait that must not block, so that it finds every child that has ended.
    void (*collect_pending_events)();
};

extern TracerHooks tracer_hooks;

inline int handle_tracee_event(Tracee *tracee, int status)
{
    return tracer_hooks.handle_event(tracee, status);
}

inline bool restart_tracee(Tracee *tracee, int signal)
{
    return tracer_hooks.restart(tracee, signal);
}

inline void resume_continued_tracee(Tracee *tracee)
{
    tracer_hooks.resume_continued(tracee);
}

inline void collect_pending_events()
{
    tracer_hooks.collect_pending_events();
}
