/* syscall_loop [COUNT]: makes COUNT getppid system calls (default 200000), checking each. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    long count = argc > 1 ? atol(argv[1]) : 200000;
    long parent = syscall(SYS_getppid);
    long wrong = 0;
    for (long i = 0; i < count; i++)
        if (syscall(SYS_getppid) != parent)
            wrong++;
    printf("syscall_loop: %ld getppid calls, %ld wrong\n", count, wrong);
    return wrong == 0 ? 0 : 1;
}
