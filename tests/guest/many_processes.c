/* Starts 100 processes as a tree: 10 children that each start 9 grandchildren. Every process
 * exits with its own code and every parent checks the codes of its children, so a lost or
 * misreported exit shows as a wrong total. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

enum { CHILDREN = 10, GRANDCHILDREN = 9, CHILD_FAILED = 200 };

static int grandchild_code(int child, int grandchild)
{
    return 1 + child * GRANDCHILDREN + grandchild;
}

/* Returns how many of the processes started here (itself excluded) ended as expected. */
static int run_child(int child)
{
    pid_t pids[GRANDCHILDREN];
    for (int i = 0; i < GRANDCHILDREN; i++) {
        pids[i] = fork();
        if (pids[i] < 0) {
            perror("many_processes: fork");
            _exit(CHILD_FAILED);
        }
        if (pids[i] == 0)
            _exit(grandchild_code(child, i));
    }
    int good = 0;
    /* Reap in reverse order so that some grandchildren are zombies for a while. */
    for (int i = GRANDCHILDREN - 1; i >= 0; i--) {
        int status;
        if (waitpid(pids[i], &status, 0) != pids[i]) {
            perror("many_processes: waitpid");
            continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == grandchild_code(child, i))
            good++;
        else
            fprintf(stderr, "many_processes: grandchild %d.%d: status 0x%x\n", child, i, status);
    }
    return good;
}

int main(void)
{
    pid_t pids[CHILDREN];
    for (int i = 0; i < CHILDREN; i++) {
        pids[i] = fork();
        if (pids[i] < 0) {
            perror("many_processes: fork");
            return 1;
        }
        if (pids[i] == 0) {
            int good = run_child(i);
            /* The child's code says how many of its grandchildren were right. */
            _exit(good == GRANDCHILDREN ? 100 + i : CHILD_FAILED);
        }
    }
    int processes = 0;
    for (int i = 0; i < CHILDREN; i++) {
        int status;
        if (waitpid(pids[i], &status, 0) != pids[i]) {
            perror("many_processes: waitpid");
            continue;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 100 + i)
            processes += 1 + GRANDCHILDREN;
        else
            fprintf(stderr, "many_processes: child %d: status 0x%x\n", i, status);
    }
    int expected = CHILDREN * (1 + GRANDCHILDREN);
    printf("many_processes: %d of %d processes exited as expected\n", processes, expected);
    return processes == expected ? 0 : 1;
}
