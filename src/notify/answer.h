#pragma once

// The calls that the supervisor answers whole, from the arguments of a seccomp notification:
// the same translation as at an entry stop, then the call made by the tracer itself on the host
// path, so that the kernel never reads the guest's path at all.

#include <cstddef>
#include <linux/seccomp.h>

#include "arch/sysnum.h"
#include "tracee/tracee.h"

// Whether the filter hands `sysnum` to the supervisor (when no extension watches it).
bool is_answered_call(Sysnum sysnum);
// Whether the kernel's own making of this notified call can wait (an open of a FIFO, a device):
// the others are over once made.
bool may_wait_in_kernel(Sysnum sysnum);

// The calls handed over only when `arg` has none of `bits` (an open that creates or truncates
// stays on the ptrace path: interrupted, it must not run twice); NO_REG for every call.
struct NotifyCondition {
    Reg arg;
    word_t bits;
};
NotifyCondition notify_condition(Sysnum sysnum);

// The biggest block that an answer writes into the guest: an extended attribute's value, or a
// list of their names.
constexpr size_t MAX_ANSWER_OUTPUT = 65536;

struct Answer {
    // The supervisor can't reproduce this call exactly: it goes back to the ptrace path.
    bool send_back;
    // The call reaches the kernel as the guest made it, which then makes it itself: its
    // arguments need no translation, and no other task may change them meanwhile.
    bool continue_call;
    // The call's result, or a negated errno.
    long result;
    // What the kernel would have written into the guest, and where; 0 bytes when nothing.
    word_t output_address;
    size_t output_size;
    unsigned char output[MAX_ANSWER_OUTPUT];
    // A descriptor of the tracer's to install in the guest as the call's result (with
    // `install_flags`, O_CLOEXEC or 0), or -1.
    int install_fd;
    unsigned install_flags;
};

// Carries out the notified call `data` of `tracee`, a tracee between two calls, as the kernel
// would; the output is left in `answer` for the caller to write once it knows that the call
// still waits. The tracee's register copies are used for the arguments meanwhile and put back.
void answer_call(Tracee *tracee, const seccomp_data &data, Answer *answer);

// Whether the running kernel is at least version major.minor.
bool kernel_at_least(int major, int minor);

// Whether the kernel installs a descriptor and answers in one step (Linux 5.14): answered opens
// need it, or an interrupted one would leave a descriptor behind.
bool kernel_sends_added_fds();

// Writes an answer's output into the guest: the kernel's -EFAULT for a bad buffer.
int write_answer_output(const Tracee *tracee, const Answer &answer);
