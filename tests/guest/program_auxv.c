/* program_auxv: the auxiliary vector in /proc/PID/auxv is the one the program received, read by
 * the program itself and by another process (a child that runs this program again with the
 * parent's pid). Prints which entries agree with getauxval, since the values differ between
 * runs. */
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

static const struct {
    unsigned long type;
    const char *name;
} ENTRIES[] = {
    {AT_PHDR, "AT_PHDR"},   {AT_PHENT, "AT_PHENT"}, {AT_PHNUM, "AT_PHNUM"},
    {AT_ENTRY, "AT_ENTRY"}, {AT_BASE, "AT_BASE"},   {AT_EXECFN, "AT_EXECFN"},
};
#define NB_ENTRIES (sizeof(ENTRIES) / sizeof(ENTRIES[0]))

/* The values of ENTRIES in /proc/PID/auxv; 1 when each was found. */
static int read_vector(const char *pid, unsigned long values[NB_ENTRIES])
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%s/auxv", pid);
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        return 0;
    }
    unsigned long words[512];
    ssize_t size = read(fd, words, sizeof(words));
    close(fd);
    int found = 0;
    for (ssize_t i = 0; i + 1 < size / (ssize_t)sizeof(words[0]); i += 2)
        for (size_t entry = 0; entry < NB_ENTRIES; entry++)
            if (words[i] == ENTRIES[entry].type) {
                values[entry] = words[i + 1];
                found++;
            }
    return found == (int)NB_ENTRIES;
}

static void compare(const char *who, const unsigned long expected[NB_ENTRIES], const char *pid)
{
    unsigned long values[NB_ENTRIES] = {0};
    if (!read_vector(pid, values)) {
        printf("%s: not every entry found\n", who);
        return;
    }
    for (size_t entry = 0; entry < NB_ENTRIES; entry++)
        printf("%s: %s %s\n", who, ENTRIES[entry].name,
               values[entry] == expected[entry] ? "as received" : "differs");
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    unsigned long own[NB_ENTRIES];
    for (size_t entry = 0; entry < NB_ENTRIES; entry++)
        own[entry] = getauxval(ENTRIES[entry].type);

    /* The other process: the parent's values come in its arguments. */
    if (argc == 2 + NB_ENTRIES) {
        unsigned long expected[NB_ENTRIES];
        for (size_t entry = 0; entry < NB_ENTRIES; entry++)
            expected[entry] = strtoul(argv[2 + entry], NULL, 16);
        compare("read by another process", expected, argv[1]);
        return 0;
    }

    printf("AT_BASE %s\n", own[4] != 0 ? "set" : "0");
    compare("read by itself", own, "self");

    /* A fork shares the vector. */
    pid_t child = fork();
    if (child == 0) {
        compare("read by its fork", own, "self");
        _exit(0);
    }
    waitpid(child, NULL, 0);

    char pid[16], texts[NB_ENTRIES][24];
    char *args[3 + NB_ENTRIES] = {argv[0], pid};
    snprintf(pid, sizeof(pid), "%d", getpid());
    for (size_t entry = 0; entry < NB_ENTRIES; entry++) {
        snprintf(texts[entry], sizeof(texts[entry]), "%lx", own[entry]);
        args[2 + entry] = texts[entry];
    }
    child = fork();
    if (child == 0) {
        execv("/proc/self/exe", args);
        perror("execv");
        _exit(127);
    }
    int status;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
