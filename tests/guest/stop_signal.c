/* stop_signal: a new process must not look stopped to its parent (a tracer has to swallow the
 * SIGSTOP that starts every traced child), while a SIGSTOP sent later must stop it as usual. */
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void)
{
    int ready[2], go[2];
    if (pipe(ready) < 0 || pipe(go) < 0) {
        perror("stop_signal: pipe");
        return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("stop_signal: fork");
        return 1;
    }
    if (pid == 0) {
        char byte = 'r';
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
            _exit(2);
        _exit(7);
    }
    int good = 0;
    char byte;
    if (read(ready[0], &byte, 1) != 1) {
        perror("stop_signal: read");
        return 1;
    }
    /* The child has run: any stop of its start-up would already be reported. */
    int status = 0;
    pid_t reported = waitpid(pid, &status, WUNTRACED | WNOHANG);
    printf("stop_signal: after start-up: %s\n", reported == 0 ? "running" : "stopped or ended");
    good += reported == 0;

    kill(pid, SIGSTOP);
    reported = waitpid(pid, &status, WUNTRACED);
    printf("stop_signal: after SIGSTOP: %s\n",
           reported == pid && WIFSTOPPED(status) ? "stopped" : "not stopped");
    good += reported == pid && WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP;

    kill(pid, SIGCONT);
    if (write(go[1], &byte, 1) != 1) {
        perror("stop_signal: write");
        return 1;
    }
    reported = waitpid(pid, &status, 0);
    printf("stop_signal: exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    good += reported == pid && WIFEXITED(status) && WEXITSTATUS(status) == 7;

    printf("stop_signal: %d of 3 right\n", good);
    return good == 3 ? 0 : 1;
}
