/* crashes: dies by SIGSEGV two calls deep, for a debugger's backtrace and breakpoints. */
#include <stdio.h>

__attribute__((noinline)) void crash_here(volatile int *address)
{
    *address = 42;
}

__attribute__((noinline)) void call_crash(int *address)
{
    crash_here(address);
    printf("crashes: still alive\n");
}

int main(void)
{
    printf("crashes: about to crash\n");
    fflush(stdout);
    call_crash((int *)16);
    return 0;
}
