/* ticker: calls tick every 10 ms until it is killed, for a debugger to attach to. */
#include <time.h>

volatile unsigned long ticks;

__attribute__((noinline)) void tick(void)
{
    ticks++;
}

int main(void)
{
    struct timespec pause = {0, 10000000};
    for (;;) {
        tick();
        nanosleep(&pause, NULL);
    }
}
