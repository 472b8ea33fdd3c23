/* exit_with STATUS [SIGNAL]: exits with STATUS, or, when SIGNAL is given, dies by that signal
 * (with its default action and no core file). */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: exit_with STATUS [SIGNAL]\n");
        return 125;
    }
    int status = atoi(argv[1]);
    if (argc > 2) {
        int signal_number = atoi(argv[2]);
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        signal(signal_number, SIG_DFL);
        sigset_t all;
        sigemptyset(&all);
        sigaddset(&all, signal_number);
        sigprocmask(SIG_UNBLOCK, &all, NULL);
        printf("exit_with: killing myself with signal %d\n", signal_number);
        fflush(stdout);
        kill(getpid(), signal_number);
        printf("exit_with: still alive after signal %d\n", signal_number);
        return 124;
    }
    printf("exit_with: exiting with status %d\n", status);
    return status;
}
