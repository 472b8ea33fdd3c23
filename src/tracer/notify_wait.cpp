#include "tracer/notify_wait.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tracer/poll_wait.h"

namespace
{

// Every tracee stop sends the tracer a SIGCHLD: read from here, it wakes a poll.
int child_events()
{
    static int fd = -1;
    if (fd < 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    }
    return fd;
}

// ppoll, not poll: a platform's filter may refuse the older calls in the tracer too.
bool is_readable(int fd)
{
    pollfd entry = {fd, POLLIN, 0};
    timespec now = {0, 0};
    return ppoll(&entry, 1, &now, nullptr) > 0 && (entry.revents & POLLIN) != 0;
}

// A listener that hung up (no task under its filter is left) is readable for poll at once, with
// no notice to read: it is left out of the waits that follow, which it would keep from blocking.
int hung_up_notices = -1;

// No event came since a wait found none: any that comes now leaves a SIGCHLD pending, which only
// a read of the descriptor takes away, and a wait follows every read.
bool drained = false;

pid_t wait_now(int *status, struct rusage *usage)
{
    pid_t pid = wait4(-1, status, __WALL | WNOHANG, usage);
    drained = pid == 0;
    return pid;
}

// Whether an event or a notice is there now: *pid is the event's, or 0 for the notice.
bool poll_once(int *status, struct rusage *usage, int notice_fd, pid_t *pid)
{
    *pid = wait_now(status, usage);
    return *pid != 0 || is_readable(notice_fd);
}

} // namespace

pid_t wait_for_tracee_or_notice(int *status, struct rusage *usage, int notice_fd, bool poll_first)
{
    static PollWindow window;
    int events = child_events();
    int64_t start = now_ns();
    if (poll_first && polling_can_help()) {
        for (int64_t before = start; before - start < window.ns;) {
            pid_t pid;
            if (poll_once(status, usage, notice_fd, &pid))
                return pid;
            int64_t after = now_ns();
            if (after - before > PREEMPTED_NS) {
                window.ns = 0;
                break;
            }
            before = after;
        }
    }
    while (true) {
        pid_t pid;
        if (events < 0) {
            // Without the descriptor, the events are waited for alone for a short while.
            if (poll_once(status, usage, notice_fd, &pid))
                return pid;
            usleep(50);
            continue;
        }
        // After answers one after another, the wait for none is a call saved at each.
        pid = drained ? 0 : wait_now(status, usage);
        if (pid != 0) {
            adapt_poll_window(&window, now_ns() - start);
            return pid;
        }
        // A notice already there ends the wait at once: no separate look for it first, which
        // would cost a call at every wait.
        pollfd entries[2] = {{events, POLLIN, 0},
                             {notice_fd == hung_up_notices ? -1 : notice_fd, POLLIN, 0}};
        if (ppoll(entries, 2, nullptr, nullptr) < 0 && errno != EINTR)
            return -1;
        // One SIGCHLD stands for all the events that came meanwhile; they go before a notice,
        // which a stream of answered calls would otherwise keep ahead of every stop.
        if ((entries[0].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            if (read(events, &info, sizeof(info)) < 0 && errno != EAGAIN)
                return -1;
            drained = false;
            continue;
        }
        if ((entries[1].revents & POLLIN) != 0) {
            adapt_poll_window(&window, now_ns() - start);
            return 0;
        }
        if ((entries[1].revents & (POLLHUP | POLLERR)) != 0)
            hung_up_notices = notice_fd;
    }
}
