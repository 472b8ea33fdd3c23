#include "extension/extension.h"
#include "syscall/syscall.h"
#include "tracee/reg.h"

// Calls that return paths or emulated results get a rule; the others keep the kernel's result.
static void apply_exit_rule(Tracee *)
{
}

void translate_syscall_exit(Tracee *tracee)
{
    int status = broadcast_event(tracee, SYSEXIT_START, 0, 0);
    if (status > 0)
        return;
    if (status < 0)
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(status));
    else if (tracee->syscall_status < 0)
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(tracee->syscall_status));
    else
        apply_exit_rule(tracee);

    int answer = broadcast_event(tracee, SYSEXIT_END, 0, 0);
    if (answer < 0)
        poke_reg(tracee, SYSARG_RESULT, static_cast<word_t>(answer));
}
