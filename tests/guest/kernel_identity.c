/* kernel_identity OP...: what a program sees of the kernel, one line per OP:
 *   uname          "sysname|nodename|release|version|machine|domainname", from the raw call
 *   uname-bad      "uname(bad) = RESULT" with an unmapped buffer
 *   sethostname-bad "sethostname(bad) = RESULT" with an unmapped name of 5 bytes
 *   setdomainname:NAME "setdomainname(NAME) = RESULT"
 *   require:A.B    exits 1 unless uname's release is at least A.B (as a C library's check)
 *   auxv           "hwcap walked W getauxval G", the AT_HWCAP entry of the vector walked from
 *                  the environment and the C library's answer
 *   random         "random entries N outside YES|NO bytes HEX": the AT_RANDOM entries of the
 *                  vector, whether the last points outside the vector, and its 16 bytes
 *   vdso           "vdso G clock OK|FAIL time OK|FAIL signal OK|FAIL"
 */
#define _GNU_SOURCE
#include <elf.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "print_result.h"

extern char **environ;

static Elf64_auxv_t *vector(void)
{
    char **cursor = environ;
    while (*cursor != NULL)
        cursor++;
    return (Elf64_auxv_t *)(cursor + 1);
}

static void *unmapped(void)
{
    void *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page, 4096);
    return page;
}

static volatile sig_atomic_t caught;

static void on_signal(int signal)
{
    (void)signal;
    caught = 1;
}

int main(int argc, char *argv[])
{
    for (int i = 1; i < argc; i++) {
        const char *op = argv[i];
        if (strcmp(op, "uname") == 0) {
            struct utsname name;
            if (syscall(SYS_uname, &name) < 0) {
                perror("uname");
                return 2;
            }
            printf("%s|%s|%s|%s|%s|%s\n", name.sysname, name.nodename, name.release, name.version,
                   name.machine, name.domainname);
        } else if (strcmp(op, "uname-bad") == 0) {
            print_result("uname(bad)", syscall(SYS_uname, unmapped()));
        } else if (strcmp(op, "sethostname-bad") == 0) {
            print_result("sethostname(bad)", syscall(SYS_sethostname, unmapped(), 5));
        } else if (strncmp(op, "setdomainname:", 14) == 0) {
            char label[96];
            snprintf(label, sizeof(label), "setdomainname(%.64s)", op + 14);
            print_result(label, syscall(SYS_setdomainname, op + 14, strlen(op + 14)));
        } else if (strncmp(op, "require:", 8) == 0) {
            struct utsname name;
            unsigned major = 0, minor = 0, wanted_major = 0, wanted_minor = 0;
            uname(&name);
            sscanf(name.release, "%u.%u", &major, &minor);
            sscanf(op + 8, "%u.%u", &wanted_major, &wanted_minor);
            if (major < wanted_major || (major == wanted_major && minor < wanted_minor)) {
                fprintf(stderr, "FATAL: kernel too old\n");
                return 1;
            }
            printf("kernel %s is recent enough\n", name.release);
        } else if (strcmp(op, "auxv") == 0) {
            unsigned long walked = 0;
            for (Elf64_auxv_t *entry = vector(); entry->a_type != AT_NULL; entry++)
                if (entry->a_type == AT_HWCAP)
                    walked = entry->a_un.a_val;
            printf("hwcap walked %#lx getauxval %#lx\n", walked, getauxval(AT_HWCAP));
        } else if (strcmp(op, "random") == 0) {
            int count = 0;
            uintptr_t last = 0;
            Elf64_auxv_t *entry = vector();
            for (; entry->a_type != AT_NULL; entry++)
                if (entry->a_type == AT_RANDOM) {
                    count++;
                    last = entry->a_un.a_val;
                }
            uintptr_t start = (uintptr_t)vector(), end = (uintptr_t)(entry + 1);
            printf("random entries %d outside %s bytes ", count,
                   last >= end || last + 16 <= start ? "YES" : "NO");
            for (int j = 0; j < 16 && last != 0; j++)
                printf("%02x", ((unsigned char *)last)[j]);
            printf("\n");
        } else if (strcmp(op, "vdso") == 0) {
            struct timespec now;
            struct timeval tv;
            signal(SIGUSR1, on_signal);
            raise(SIGUSR1);
            printf("vdso %#lx clock %s time %s signal %s\n", getauxval(AT_SYSINFO_EHDR),
                   clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec + now.tv_nsec > 0
                       ? "OK"
                       : "FAIL",
                   gettimeofday(&tv, NULL) == 0 && tv.tv_sec > 1000000000 ? "OK" : "FAIL",
                   caught ? "OK" : "FAIL");
        } else {
            fprintf(stderr, "unknown operation %s\n", op);
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
