/*
 * Forks a child, takes it under ptrace and moves it between the entry and exit stops of its marker
 * call. start maps the pages before the fork, waits for the child to stop itself, sets the ptrace
 * options and lets run_to_marker advance to the first entry. The pid and the record are stored as
 * soon as they exist, so the destructor can clean up after a start that failed halfway.
 */
#include "stopped_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/talloc.h"
#include "tracee/reg.h"
#include "tracee/tracee.h"

namespace
{

[[noreturn]] void run_child()
{
    // _exit skips the exit handlers and the stdio buffers inherited from the test process.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) < 0)
        _exit(126);
    // Covers the time before start sets PTRACE_O_EXITKILL: the child dies if its parent does.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    // Holds the child here until the parent has set its options, before any marker call is made.
    raise(SIGSTOP);
    for (;;)
        syscall(SYS_getpid, STOPPED_CHILD_ARGS[0], STOPPED_CHILD_ARGS[1], STOPPED_CHILD_ARGS[2],
                STOPPED_CHILD_ARGS[3], STOPPED_CHILD_ARGS[4], STOPPED_CHILD_ARGS[5]);
}

bool fail(const char *what)
{
    fprintf(stderr, "stopped child: %s: %s\n", what, strerror(errno));
    return false;
}

} // namespace

StoppedChild::~StoppedChild()
{
    // The guard matters: kill with a pid of -1 would signal every process it may.
    if (pid > 0) {
        kill(pid, SIGKILL);
        // A stop may be reported before the death, so the wait repeats until the child has ended
        // or there is nothing left to wait for.
        for (;;) {
            int status;
            pid_t waited = waitpid(pid, &status, __WALL);
            if (waited < 0 && errno == EINTR)
                continue;
            if (waited < 0 || WIFEXITED(status) || WIFSIGNALED(status))
                break;
        }
    }
    talloc_free(tracee);
}

bool StoppedChild::start(const void *contents, size_t size)
{
    page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (size > page_size)
        return fail("contents larger than a page");

    // Mapping both pages at once ensures that the second lies right after the first and belongs to
    // us when it is unmapped.
    void *pages =
        mmap(nullptr, 2 * page_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        return fail("mmap");
    if (size != 0)
        memcpy(pages, contents, size);
    page = reinterpret_cast<word_t>(pages);
    guard = page + page_size;
    // Unmapped rather than PROT_NONE: ptrace reads and writes go through PROT_NONE pages.
    if (munmap(reinterpret_cast<void *>(guard), page_size) < 0)
        return fail("munmap");

    pid = fork();
    if (pid == 0)
        run_child();
    // Only the child's copy matters from now on.
    munmap(pages, page_size);
    // Checked before the wait, since waitpid on -1 would take any child of the process.
    if (pid < 0)
        return fail("fork");

    int status;
    if (waitpid(pid, &status, __WALL) < 0)
        return fail("waitpid");
    if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGSTOP) {
        // No system call failed here, so errno is cleared to keep a stale reason out of the
        // message.
        errno = 0;
        return fail("the child did not stop itself");
    }
    // TRACESYSGOOD reports system call stops as SIGTRAP | 0x80, which tells them from real
    // SIGTRAPs.
    if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) < 0)
        return fail("PTRACE_SETOPTIONS");

    tracee = new_dummy_tracee(nullptr);
    if (tracee == nullptr)
        return fail("new_dummy_tracee");
    tracee->pid = pid;
    return run_to_marker(true);
}

int StoppedChild::resume(int request, int signal)
{
    if (ptrace(static_cast<__ptrace_request>(request), pid, nullptr, signal) < 0)
        return -1;
    int status;
    pid_t waited;
    // Only the wait is repeated after an interruption; the child is already running and must not
    // be restarted.
    do
        waited = waitpid(pid, &status, __WALL);
    while (waited < 0 && errno == EINTR);
    return waited < 0 ? -1 : status;
}

bool StoppedChild::run_to_marker(bool entry)
{
    // Asked of the kernel, not of the register layer under test.
    const uint8_t wanted = entry ? PTRACE_SYSCALL_INFO_ENTRY : PTRACE_SYSCALL_INFO_EXIT;
    // Each turn handles one stop. From one entry to the next takes two turns, the exit and then
    // the entry; the bound keeps a lost marker from hanging the test.
    for (int i = 0; i < 1000; i++) {
        // No signal is passed on, so one that stops the child on the way is dropped.
        int status = resume(PTRACE_SYSCALL);
        if (status < 0)
            return fail("restart");
        if (!WIFSTOPPED(status)) {
            errno = 0;
            return fail("the child ended");
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80))
            continue;

        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), &info) < 0)
            return fail("PTRACE_GET_SYSCALL_INFO");
        if (info.op != wanted)
            continue;
        // The exit of a call tells neither its number nor its arguments: the marker loop makes
        // no other call, so any exit after the first entry is the marker's.
        if (entry && (info.entry.nr != SYS_getpid || info.entry.args[0] != STOPPED_CHILD_ARGS[0]))
            continue;

        if (fetch_regs(tracee) < 0)
            return fail("fetch_regs");
        tracee->syscall_phase = entry ? BEFORE_SYSCALL_ENTRY : IN_TRANSLATED_SYSCALL;
        return true;
    }
    errno = 0;
    return fail("the marker call never came");
}

// Signal n is bit n - 1 of the hexadecimal masks: SIGUSR1, number 10, is 0x200. A process whose
// status file cannot be opened counts as having nothing pending.
bool signal_pending(pid_t pid, int signal)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr)
        return false;
    unsigned long long pending = 0;
    char line[256];
    while (fgets(line, sizeof(line), file) != nullptr) {
        unsigned long long mask;
        if (sscanf(line, "SigPnd: %llx", &mask) == 1 || sscanf(line, "ShdPnd: %llx", &mask) == 1)
            pending |= mask;
    }
    fclose(file);
    return (pending & (1ULL << (signal - 1))) != 0;
}
