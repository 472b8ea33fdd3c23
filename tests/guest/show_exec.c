/* show_exec [ARG...]: prints how this program was started, one "label: value" line each:
 * argv (every element in <>), execfn (the string AT_EXECFN points at), exe (/proc/self/exe) and
 * comm (/proc/self/comm). With SHOW_EXEC_MAPS set in the environment, the AT_BASE, AT_ENTRY and
 * AT_PHDR values follow on an "auxv" line, and then the lines of /proc/self/maps, each prefixed
 * with "map: ". */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    printf("argv:");
    for (int i = 0; i < argc; i++)
        printf(" <%s>", argv[i]);
    printf("\n");

    const char *execfn = (const char *)getauxval(AT_EXECFN);
    printf("execfn: %s\n", execfn != NULL ? execfn : "(none)");

    char exe[4096];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[length < 0 ? 0 : length] = '\0';
    printf("exe: %s\n", length < 0 ? "(unreadable)" : exe);

    char comm[64] = "(unreadable)\n";
    FILE *file = fopen("/proc/self/comm", "r");
    if (file != NULL) {
        if (fgets(comm, sizeof(comm), file) == NULL)
            strcpy(comm, "(empty)\n");
        fclose(file);
    }
    printf("comm: %s", comm);

    if (getenv("SHOW_EXEC_MAPS") != NULL) {
        printf("auxv: base %#lx entry %#lx phdr %#lx\n", getauxval(AT_BASE), getauxval(AT_ENTRY),
               getauxval(AT_PHDR));
        char line[4096 + 128];
        file = fopen("/proc/self/maps", "r");
        while (file != NULL && fgets(line, sizeof(line), file) != NULL)
            printf("map: %s", line);
        if (file != NULL)
            fclose(file);
    }
    return 0;
}
