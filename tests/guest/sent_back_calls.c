/* Opens that a tracer's listener hands back to the kernel (a device, a FIFO without a writer
 * opened without blocking), made over and over while a fast timer with an SA_RESTART handler
 * keeps interrupting them: every one succeeds. Natively too they go on until a few signals
 * came. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

static volatile sig_atomic_t alarms;

static void on_alarm(int signal_number)
{
    (void)signal_number;
    alarms++;
}

int main(void)
{
    char dir[] = "/tmp/sent-back-XXXXXX";
    char fifo[64];
    if (mkdtemp(dir) == NULL) {
        perror("sent_back_calls: mkdtemp");
        return 125;
    }
    snprintf(fifo, sizeof(fifo), "%s/fifo", dir);
    if (mkfifo(fifo, 0600) < 0) {
        perror("sent_back_calls: mkfifo");
        rmdir(dir);
        return 125;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_alarm;
    action.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &action, NULL);
    struct itimerval every = {{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every, NULL);
    int failed = 0;
    for (int i = 0; i < 500 || alarms < 20; i++) {
        int device = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int reader = open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        failed += (device < 0) + (reader < 0);
        close(device);
        close(reader);
    }
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    unlink(fifo);
    rmdir(dir);
    printf("sent back opens: %d failed\n", failed);
    return failed == 0 ? 0 : 1;
}
