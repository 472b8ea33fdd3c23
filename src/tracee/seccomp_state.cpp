/*
 * Keeps the process-wide seccomp facts and answers questions about them. A note about a guest's
 * filter is dropped while the tracer's own filter is still undetected.
 */
#include "tracee/seccomp_state.h"

SeccompFacts seccomp_facts;

bool seccomp_event_happens_after_enter_sigtrap()
{
    return !seccomp_facts.after_ptrace_enter;
}

bool own_filter_detected()
{
    return seccomp_facts.own_filter_detected;
}

void note_guest_filter()
{
    // The tracer's own, installed by the first process before its execve, is no guest's.
    if (own_filter_detected())
        seccomp_facts.guest_filter_noted = true;
}

bool guest_filters_possible()
{
    return seccomp_facts.guest_filter_noted;
}

void note_guest_filter_passing_on()
{
    if (own_filter_detected())
        seccomp_facts.guest_filter_passes_on = true;
}

bool guest_filters_may_pass_on()
{
    return seccomp_facts.guest_filter_passes_on;
}

void stop_seccomp_acceleration(Tracee *tracee)
{
    // A tracee already disabled or disabling keeps its state, so repeated calls are harmless.
    if (tracee->seccomp == SECCOMP_ENABLED)
        tracee->seccomp = SECCOMP_DISABLING;
}
