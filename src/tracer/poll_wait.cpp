/*
 * Waits for a tracee event by calling wait4 with WNOHANG until a time window ends, then by
 * blocking in it. A wait that goes on to block feeds its whole length, polling included, into the
 * size of the next window, while one that polling satisfied leaves the window as it is. With a
 * single processor it blocks at once.
 */
#include "tracer/poll_wait.h"

#include <sched.h>
#include <sys/wait.h>
#include <time.h>

// Waits longer than this are long beside a wake-up: polling for them only burns time.
static constexpr int64_t POLL_LIMIT_NS = 100'000;
// The first window after none.
static constexpr int64_t POLL_START_NS = 10'000;

void adapt_poll_window(PollWindow *window, int64_t waited_ns)
{
    if (waited_ns <= window->ns)
        return;
    if (waited_ns < POLL_LIMIT_NS) {
        int64_t grown = window->ns * 2;
        // From 0 the window goes to 10,000, then doubles to 20,000, 40,000 and 80,000, and the
        // next doubling, 160,000, is cut to 100,000.
        window->ns = grown < POLL_START_NS   ? POLL_START_NS
                     : grown > POLL_LIMIT_NS ? POLL_LIMIT_NS
                                             : grown;
        return;
    }
    // From 100,000, long waits give 50,000, 25,000 and 12,500; the next half, 6,250, is below the
    // start and ends the polling.
    window->ns /= 2;
    if (window->ns < POLL_START_NS)
        window->ns = 0;
}

int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// With a single processor, polling would only keep the awaited tracee from running.
bool polling_can_help()
{
    static int answer = -1;
    if (answer < 0) {
        cpu_set_t set;
        answer = sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }
    return answer == 1;
}

pid_t wait_for_tracee(int *status, struct rusage *usage)
{
    static PollWindow window;
    if (!polling_can_help())
        return wait4(-1, status, __WALL, usage);

    int64_t start = now_ns();
    for (int64_t before = start; before - start < window.ns;) {
        pid_t pid = wait4(-1, status, __WALL | WNOHANG, usage);
        if (pid != 0)
            return pid;
        int64_t after = now_ns();
        if (after - before > PREEMPTED_NS) {
            window.ns = 0;
            return wait4(-1, status, __WALL, usage);
        }
        before = after;
    }
    pid_t pid = wait4(-1, status, __WALL, usage);
    adapt_poll_window(&window, now_ns() - start);
    return pid;
}
