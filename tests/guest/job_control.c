/* job_control: each stop signal stops a child until SIGCONT, its parent's waitpid reports the
 * stop and the continue, and a stopped child makes no progress. Prints what it saw, to be
 * compared with a native run. */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile unsigned long *counter;

/* Whether the child counts on within a fifth of a second. */
static int progresses(void)
{
    unsigned long before = *counter;
    usleep(200000);
    return *counter != before;
}

/* 'T' and 't' both say stopped: a traced process shows the second. */
static const char *state_of(pid_t pid)
{
    char path[64], line[512];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *stat = fopen(path, "r");
    if (stat == NULL)
        return "unknown";
    char *got = fgets(line, sizeof(line), stat);
    fclose(stat);
    char *end = got != NULL ? strrchr(line, ')') : NULL;
    if (end == NULL || end[1] == '\0')
        return "unknown";
    return end[2] == 'T' || end[2] == 't' ? "stopped" : "not stopped";
}

static const char *describe(int status)
{
    static char text[64];
    if (WIFSTOPPED(status))
        snprintf(text, sizeof(text), "stopped by %d", WSTOPSIG(status));
    else if (WIFCONTINUED(status))
        snprintf(text, sizeof(text), "continued");
    else if (WIFEXITED(status))
        snprintf(text, sizeof(text), "exited with %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(text, sizeof(text), "killed by %d", WTERMSIG(status));
    return text;
}

static void try_signal(int signal)
{
    pid_t pid = fork();
    if (pid == 0) {
        /* A group of its own, which has a parent outside it: terminal stops are not dropped. */
        setpgid(0, 0);
        for (;;)
            (*counter)++;
    }
    setpgid(pid, pid);
    usleep(100000);
    kill(pid, signal);
    int status = 0;
    pid_t reported = waitpid(pid, &status, WUNTRACED);
    printf("signal %d: waitpid %s: %s\n", signal, reported == pid ? "reports" : "fails",
           describe(status));
    printf("signal %d: %s, %s\n", signal, state_of(pid),
           progresses() ? "progresses" : "makes no progress");
    reported = waitpid(pid, &status, WUNTRACED | WCONTINUED | WNOHANG);
    printf("signal %d: before SIGCONT waitpid %s\n", signal,
           reported == 0 ? "has nothing" : "reports");

    kill(pid, SIGCONT);
    reported = waitpid(pid, &status, WCONTINUED);
    printf("signal %d: waitpid %s: %s\n", signal, reported == pid ? "reports" : "fails",
           describe(status));
    printf("signal %d: %s, %s\n", signal, state_of(pid),
           progresses() ? "progresses" : "makes no progress");

    kill(pid, SIGKILL);
    reported = waitpid(pid, &status, 0);
    printf("signal %d: waitpid %s: %s\n", signal, reported == pid ? "reports" : "fails",
           describe(status));
}

int main(void)
{
    counter =
        mmap(NULL, sizeof(*counter), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (counter == MAP_FAILED) {
        perror("job_control: mmap");
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    int signals[] = {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU};
    for (unsigned i = 0; i < sizeof(signals) / sizeof(signals[0]); i++)
        try_signal(signals[i]);
    return 0;
}
