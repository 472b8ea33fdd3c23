/* sent_back_calls restart|no-restart: opens that a tracer's listener hands back to the kernel
 * (a device, a FIFO without a writer opened without blocking), made over and over while a fast
 * timer keeps interrupting them, its handler with SA_RESTART or without: none blocks, so every
 * one succeeds as natively. Natively too they go on until a few signals came. Without
 * SA_RESTART, a FIFO open that does wait for a writer is then ended by the timer with EINTR (a
 * writer comes after two seconds, so that a signal lost for it shows instead of hanging). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t alarms;

static void on_alarm(int signal_number)
{
    (void)signal_number;
    alarms++;
}

static void blocking_open(const char *fifo)
{
    pid_t writer = fork();
    if (writer == 0) {
        sleep(2);
        int fd = open(fifo, O_WRONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    int fd = open(fifo, O_RDONLY | O_CLOEXEC);
    int open_errno = errno;
    kill(writer, SIGKILL);
    waitpid(writer, NULL, 0);
    printf("open waiting for a writer: %s\n", fd >= 0 ? "succeeded" : strerror(open_errno));
    close(fd);
}

int main(int argc, char **argv)
{
    int restart = argc == 2 && strcmp(argv[1], "restart") == 0;
    if (argc != 2 || (!restart && strcmp(argv[1], "no-restart") != 0)) {
        fprintf(stderr, "usage: sent_back_calls restart|no-restart\n");
        return 125;
    }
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
    action.sa_flags = restart ? SA_RESTART : 0;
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
    printf("sent back opens: %d failed\n", failed);
    if (!restart)
        blocking_open(fifo);
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    unlink(fifo);
    rmdir(dir);
    return failed == 0 ? 0 : 1;
}
