/* identity_calls OP...: makes the identity calls named by OP, in order, with the raw system
 * calls, and prints one line per OP:
 *   ids                      "uid R E S FS gid R E S FS" (the file-system IDs as setfsuid(-1)
 *                            and setfsgid(-1) report them)
 *   auxv                     "auxv uid U euid E gid G egid G"
 *   setuid:U setgid:G setfsuid:U setfsgid:G setreuid:R,E setregid:R,E setresuid:R,E,S
 *   setresgid:R,E,S          "CALL(ARGS) = RESULT", RESULT a number or an errno name
 *   setgroups:N              setgroups of N zeros; setgroups:N:bad passes an unmapped list
 *   owner:PATH               "owner:PATH = UID:GID", from stat
 *   mkdir:PATH               "mkdir:PATH = RESULT": the file-system IDs last past no exec
 *   threaded-setuid:U        the C library's setuid, which makes every thread change, while a
 *                            second thread runs; that thread then prints "thread uid R E"
 *   exec:PATH                executes PATH with the remaining OPs
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "print_result.h"

static void print_ids(void)
{
    unsigned int uid[3], gid[3];
    if (syscall(SYS_getresuid, &uid[0], &uid[1], &uid[2]) < 0 ||
        syscall(SYS_getresgid, &gid[0], &gid[1], &gid[2]) < 0) {
        perror("getres[ug]id");
        exit(1);
    }
    long fsuid = syscall(SYS_setfsuid, -1);
    long fsgid = syscall(SYS_setfsgid, -1);
    printf("uid %u %u %u %ld gid %u %u %u %ld\n", uid[0], uid[1], uid[2], fsuid, gid[0], gid[1],
           gid[2], fsgid);
}

static atomic_int thread_go;

static void *report_thread_ids(void *unused)
{
    (void)unused;
    while (!atomic_load(&thread_go))
        usleep(1000);
    printf("thread uid %ld %ld\n", syscall(SYS_getuid), syscall(SYS_geteuid));
    return NULL;
}

static long threaded_setuid(long uid)
{
    pthread_t thread;
    atomic_store(&thread_go, 0);
    if (pthread_create(&thread, NULL, report_thread_ids, NULL) != 0)
        return -1;
    long result = setuid((uid_t)uid);
    int error = errno;
    atomic_store(&thread_go, 1);
    pthread_join(thread, NULL);
    errno = error;
    return result;
}

static long call_setgroups(const char *request)
{
    int count = atoi(request);
    if (strstr(request, ":bad") != NULL) {
        void *page = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        munmap(page, 4096);
        return syscall(SYS_setgroups, count, page);
    }
    static unsigned int groups[70000];
    return syscall(SYS_setgroups, count, groups);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        const char *op = argv[i];
        const char *colon = strchr(op, ':');
        const char *args = colon != NULL ? colon + 1 : "";
        long a = -1, b = -1, c = -1;
        sscanf(args, "%ld,%ld,%ld", &a, &b, &c);

        if (strcmp(op, "ids") == 0) {
            print_ids();
            continue;
        }
        if (strcmp(op, "auxv") == 0) {
            printf("auxv uid %lu euid %lu gid %lu egid %lu\n", getauxval(AT_UID),
                   getauxval(AT_EUID), getauxval(AT_GID), getauxval(AT_EGID));
            continue;
        }
        if (strncmp(op, "owner:", 6) == 0) {
            struct stat status;
            if (stat(args, &status) < 0)
                print_result(op, -1);
            else
                printf("%s = %u:%u\n", op, status.st_uid, status.st_gid);
            continue;
        }
        if (strncmp(op, "mkdir:", 6) == 0) {
            print_result(op, mkdir(args, 0755));
            continue;
        }
        if (strncmp(op, "exec:", 5) == 0) {
            argv[i] = (char *)op + 5;
            execv(argv[i], argv + i);
            perror("execv");
            return 1;
        }

        char label[128];
        snprintf(label, sizeof(label), "%.*s(%s)", (int)(colon - op), op, args);
        long result;
        if (strncmp(op, "setuid:", 7) == 0)
            result = syscall(SYS_setuid, a);
        else if (strncmp(op, "setgid:", 7) == 0)
            result = syscall(SYS_setgid, a);
        else if (strncmp(op, "setfsuid:", 9) == 0)
            result = syscall(SYS_setfsuid, a);
        else if (strncmp(op, "setfsgid:", 9) == 0)
            result = syscall(SYS_setfsgid, a);
        else if (strncmp(op, "setreuid:", 9) == 0)
            result = syscall(SYS_setreuid, a, b);
        else if (strncmp(op, "setregid:", 9) == 0)
            result = syscall(SYS_setregid, a, b);
        else if (strncmp(op, "setresuid:", 10) == 0)
            result = syscall(SYS_setresuid, a, b, c);
        else if (strncmp(op, "setresgid:", 10) == 0)
            result = syscall(SYS_setresgid, a, b, c);
        else if (strncmp(op, "threaded-setuid:", 16) == 0)
            result = threaded_setuid(a);
        else if (strncmp(op, "setgroups:", 10) == 0)
            result = call_setgroups(args);
        else {
            fprintf(stderr, "identity_calls: unknown operation %s\n", op);
            return 2;
        }
        print_result(label, result);
    }
    return 0;
}
