#pragma once

// A forked child under ptrace, for tests of the memory and register layers against the kernel.
//
// The child loops on a marker system call, syscall(SYS_getpid, STOPPED_CHILD_ARGS...), which
// ignores its arguments, so a stop at its entry has known arguments in known registers. Before
// the fork a data page is mapped with an unmapped guard page right after it: the child has them
// at the same addresses, and an access that runs past the data page faults. The child keeps
// SIGUSR1 blocked, so a restored signal mask can be told from an emptied one.

#include <cstddef>
#include <sys/types.h>

#include "common/types.h"

struct Tracee;

inline constexpr word_t STOPPED_CHILD_ARGS[6] = {0x1111111111111111, 0x2222222222222222,
                                                 0x3333333333333333, 0x4444444444444444,
                                                 0x5555555555555555, 0x6666666666666666};

class StoppedChild
{
  public:
    StoppedChild() = default;
    StoppedChild(const StoppedChild &) = delete;
    StoppedChild &operator=(const StoppedChild &) = delete;
    // Kills and reaps the child and frees the record.
    ~StoppedChild();

    // Forks the child and leaves it stopped at the entry of its marker call, with the record's
    // CURRENT registers fetched and syscall_phase BEFORE_SYSCALL_ENTRY. The first `size` bytes of
    // the data page get `contents` (the rest is zero). False, with a message on stderr, on any
    // failure.
    bool start(const void *contents = nullptr, size_t size = 0);

    // Restarts the child with PTRACE_SYSCALL until the entry (or the exit) of the marker call,
    // then fetches the registers and sets syscall_phase (before the entry, or in the call at the
    // exit).
    bool run_to_marker(bool entry);

    // Restarts the child with `request` and `signal` and waits for its next stop or end.
    // Returns the wait status, or -1 when the restart or the wait failed.
    int resume(int request, int signal = 0);

    pid_t pid = -1;
    Tracee *tracee = nullptr; // made by new_dummy_tracee, with this pid
    word_t page = 0;          // the data page, readable and writable
    word_t guard = 0;         // page + page_size, left unmapped
    size_t page_size = 0;
};

// Whether `signal` waits in the private or the shared pending set of `pid`.
bool signal_pending(pid_t pid, int signal);
