/*
 * Gives the tracer a handler for each group of signals, all set by install_signal_handlers().
 * Fatal ones kill the tracees and, save for SIGQUIT, end the process; requests to end go on to the
 * guest's processes; the two user signals dump the talloc tree to the standard error. The handlers
 * walk the global list of tracees directly, and while one runs, the full signal mask keeps the
 * others from interrupting it.
 */
#include "tracer/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/note.h"
#include "common/talloc.h"
#include "execve/enter.h"
#include "path/binding.h"
#include "tracee/tracee.h"

static void kill_tracees_on_signal(int signum, siginfo_t *info, void *)
{
    note(nullptr, WARNING, INTERNAL, "signal %d received from process %d", signum,
         info != nullptr ? info->si_pid : 0);
    kill_all_tracees();
    // After SIGQUIT the handler returns, and the tracer goes on with its tracees killed. The other
    // signals leave by _exit, which runs no atexit handlers, so the loader file is removed by hand
    // first.
    if (signum != SIGQUIT) {
        remove_loader_file_now();
        _exit(EXIT_FAILURE);
    }
}

static bool is_tracee_pid(pid_t pid)
{
    for (const Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        if (tracee->pid == pid)
            return true;
    }
    return false;
}

// A request to end, sent to the tracer by a process outside the guest, is meant for the command
// it runs. The kernel's own signals (a terminal's hangup) and the guest's are not passed on.
static void pass_on_to_tracees(int signum, siginfo_t *info, void *)
{
    // kill() gives an si_code of 0 and tgkill() a negative one, while the kernel's own signals
    // have a positive code such as SI_KERNEL.
    if (info == nullptr || info->si_code > 0 || info->si_pid == getpid() ||
        is_tracee_pid(info->si_pid))
        return;
    // kill() may set errno, and the handler may have interrupted code that is about to read its
    // own.
    int saved_errno = errno;
    for (const Tracee *tracee = tracees; tracee != nullptr; tracee = tracee->link.next) {
        // One signal per process: a thread's would go to its whole process again.
        if (tracee->pid > 0 && !tracee->created_as_thread)
            kill(tracee->pid, signum);
    }
    errno = saved_errno;
}

// Which list of its name space a "Bindings" head is.
static const char *bindings_kind(const void *head)
{
    // The parent's name is checked before the cast, as talloc_parent() returns an untyped pointer.
    const void *fs = talloc_parent(head);
    if (fs == nullptr || !has_name(fs, "FileSystemNameSpace"))
        return "?";
    const auto *space = static_cast<const FileSystemNameSpace *>(fs);
    if (head == space->bindings.pending)
        return "pending";
    if (head == space->bindings.guest)
        return "guest";
    if (head == space->bindings.host)
        return "host";
    return "?";
}

static void print_talloc_chunk(const void *chunk, int depth, int, int is_reference, void *)
{
    if (depth == 0)
        return;
    // Depth 1 gets no tab and depth 3 gets two, as the root at depth 0 is not printed.
    for (int i = 1; i < depth; i++)
        fputc('\t', stderr);

    const char *name = talloc_get_name(chunk);
    fprintf(stderr, "%-16s ", name);
    if (is_reference) {
        fprintf(stderr, "-> %-8p", chunk);
    } else {
        fprintf(stderr, "%-8p  %zd bytes  %zd ref'", chunk, talloc_get_size(chunk),
                talloc_reference_count(chunk));
        // The first character of a talloc name tells how the chunk is read: `$` for a string, `@`
        // for an array of strings ended by a null pointer.
        if (name[0] == '$') {
            fprintf(stderr, "\t(\"%s\")", static_cast<const char *>(chunk));
        } else if (name[0] == '@') {
            fprintf(stderr, "\t(");
            for (char *const *item = static_cast<char *const *>(chunk); *item != nullptr; item++)
                fprintf(stderr, "\"%s\", ", *item);
            fprintf(stderr, ")");
        } else if (strcmp(name, "Tracee") == 0) {
            const auto *tracee = static_cast<const Tracee *>(chunk);
            fprintf(stderr, "\t(pid = %d, parent = %p)", tracee->pid,
                    static_cast<void *>(tracee->parent));
        } else if (strcmp(name, "Bindings") == 0) {
            fprintf(stderr, "\t(%s)", bindings_kind(chunk));
        } else if (strcmp(name, "Binding") == 0) {
            const auto *binding = static_cast<const Binding *>(chunk);
            fprintf(stderr, "\t(%s:%s)", binding->host.path, binding->guest.path);
        }
    }
    fputc('\n', stderr);
}

static void print_talloc_hierarchy(int signum, siginfo_t *, void *)
{
    if (signum == SIGUSR2)
        talloc_report_depth_file(nullptr, 0, 100, stderr);
    else
        talloc_report_depth_cb(nullptr, 0, 100, print_talloc_chunk, nullptr);
}

void install_signal_handlers()
{
    struct sigaction action = {};
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    if (sigfillset(&action.sa_mask) < 0)
        note(nullptr, WARNING, SYSTEM, "sigfillset()");

    for (int signum = 0; signum < SIGRTMAX; signum++) {
        switch (signum) {
        case SIGQUIT:
        case SIGILL:
        case SIGABRT:
        case SIGFPE:
        case SIGSEGV:
            action.sa_sigaction = kill_tracees_on_signal;
            break;
        case SIGUSR1:
        case SIGUSR2:
            action.sa_sigaction = print_talloc_hierarchy;
            break;
        case SIGTERM:
        case SIGHUP:
            action.sa_sigaction = pass_on_to_tracees;
            break;
        // The dispositions of these stay as they were, so job control can still stop and resume
        // the tracer.
        case SIGCHLD:
        case SIGCONT:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
            continue;
        default:
            action.sa_handler = SIG_IGN;
            break;
        }
        // Signal 0 and SIGKILL can't have a handler: sigaction() refuses them with EINVAL, which
        // is passed over without a warning.
        if (sigaction(signum, &action, nullptr) < 0 && errno != EINVAL)
            note(nullptr, WARNING, SYSTEM, "sigaction(%d)", signum);
    }
}
