/* show_runner [ARG...]: prints its argument array ("argv:", every element in <>) and the
 * environment entries that a QEMU command line rewrites ("env:", those that begin with "LD_"
 * and the empty ones, in order). Stands in for QEMU, and shows a host program's library path. */
#include <stdio.h>
#include <string.h>

extern char **environ;

int main(int argc, char **argv)
{
    printf("argv:");
    for (int i = 0; i < argc; i++)
        printf(" <%s>", argv[i]);
    printf("\nenv:");
    for (char **entry = environ; *entry != NULL; entry++) {
        if ((*entry)[0] == '\0' || strncmp(*entry, "LD_", 3) == 0)
            printf(" <%s>", *entry);
    }
    printf("\n");
    return 0;
}
