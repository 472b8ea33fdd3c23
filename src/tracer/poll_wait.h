#pragma once

// Waiting for the next tracee event. A tracer that sleeps in waitpid is woken by an
// inter-processor interrupt at every stop, which on virtual machines costs more than the stop's
// own work; polling for a short, adaptive while first avoids it when the next stop comes soon.

#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>

// A single poll that took this long means the tracer was preempted: the processors are busy,
// and polling would take time from the tracees.
constexpr int64_t PREEMPTED_NS = 20'000;

// How long to poll before sleeping, in nanoseconds, adapted to how long the waits take.
struct PollWindow {
    int64_t ns = 0;
};

// The window after a wait of `waited_ns` that polled for `window.ns` first: it grows when the
// event came a little after the window ended, and shrinks when it came much later, so a tracer
// whose tracees run for long between stops soon stops polling.
void adapt_poll_window(PollWindow *window, int64_t waited_ns);

// wait4(-1, status, __WALL, usage), after polling for a while when more than one processor can
// run the tracer and its tracees.
pid_t wait_for_tracee(int *status, struct rusage *usage);

// The monotonic clock, in nanoseconds.
int64_t now_ns();
// Whether polling can help: more than one processor can run the tracer and its tracees.
bool polling_can_help();
