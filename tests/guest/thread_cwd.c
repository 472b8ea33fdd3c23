/* Threads share one working directory (clone or clone3 with CLONE_FS); a forked child has its
 * own. Prints what each saw. */
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

static void *change_directory(void *argument)
{
    (void)argument;
    if (chdir("/tmp") < 0)
        perror("thread_cwd: chdir");
    return NULL;
}

int main(void)
{
    char cwd[4096];
    pthread_t thread;
    if (chdir("/") < 0 || pthread_create(&thread, NULL, change_directory, NULL) != 0)
        return 2;
    pthread_join(thread, NULL);
    printf("after the thread: %s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
    fflush(stdout);

    pid_t child = fork();
    if (child == 0) {
        if (chdir("/etc") < 0)
            _exit(3);
        printf("in the child: %s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
        fflush(stdout);
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    printf("after the child: %s\n", getcwd(cwd, sizeof(cwd)) ? cwd : "?");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
