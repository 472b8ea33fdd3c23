#include "extension/extension.h"
#include "syscall/syscall.h"

// The rules for calls whose arguments the guest view changes are added per call family; a
// call without a rule goes to the kernel untouched.
static int apply_entry_rule(Tracee *)
{
    return 0;
}

int translate_syscall_enter(Tracee *tracee)
{
    int status = broadcast_event(tracee, SYSENTER_START, 0, 0);
    if (status > 0)
        return 0;
    if (status == 0)
        status = apply_entry_rule(tracee);

    int answer = broadcast_event(tracee, SYSENTER_END, static_cast<word_t>(status), 0);
    if (answer < 0)
        status = answer;
    return status;
}
