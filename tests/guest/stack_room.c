/* stack_room: path-bearing calls must leave the memory below the stack pointer alone: the red
 * zone of a leaf function, and whatever lies below a small stack (nothing, a guard page, a
 * read-only page). Prints what it saw, to be compared with a native run. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PAGE 4096

/* A long path that names the root directory, so that it exists inside and outside a guest. */
static char path[2048];

/* faccessat(AT_FDCWD, path, F_OK, 0) issued with the stack pointer at `stack`. */
static long access_on_stack(void *stack)
{
#if defined(__x86_64__)
    register long r10 __asm__("r10") = 0;
    long result;
    __asm__ volatile("mov %%rsp, %%r12\n\t"
                     "mov %[stack], %%rsp\n\t"
                     "syscall\n\t"
                     "mov %%r12, %%rsp"
                     : "=a"(result)
                     : "a"((long)SYS_faccessat), "D"((long)AT_FDCWD), "S"(path), "d"((long)F_OK),
                       "r"(r10), [stack] "r"(stack)
                     : "rcx", "r11", "r12", "memory");
    return result;
#elif defined(__aarch64__)
    register long x0 __asm__("x0") = AT_FDCWD;
    register long x1 __asm__("x1") = (long)path;
    register long x2 __asm__("x2") = F_OK;
    register long x3 __asm__("x3") = 0;
    register long x8 __asm__("x8") = SYS_faccessat;
    __asm__ volatile("mov x19, sp\n\t"
                     "mov sp, %[stack]\n\t"
                     "svc #0\n\t"
                     "mov sp, x19"
                     : "+r"(x0)
                     : "r"(x1), "r"(x2), "r"(x3), "r"(x8), [stack] "r"(stack)
                     : "x19", "memory");
    return x0;
#endif
}

/* The same call from a leaf function that keeps 128 bytes just below its stack pointer. */
static int red_zone_survives(void)
{
#if defined(__x86_64__)
    register long r10 __asm__("r10") = 0;
    long result, changed;
    /* Fills the 128 bytes below the stack pointer, makes the call, counts the words changed. */
    __asm__ volatile("movabs $0x5a5a5a5a5a5a5a5a, %%r13\n\t"
                     "lea -128(%%rsp), %%r12\n\t"
                     "xor %%ecx, %%ecx\n\t"
                     "1: mov %%r13, (%%r12,%%rcx,8)\n\t"
                     "inc %%ecx\n\t"
                     "cmp $16, %%ecx\n\t"
                     "jne 1b\n\t"
                     "mov %[number], %%eax\n\t"
                     "syscall\n\t"
                     "xor %[changed], %[changed]\n\t"
                     "lea -128(%%rsp), %%r12\n\t"
                     "xor %%ecx, %%ecx\n\t"
                     "2: cmp %%r13, (%%r12,%%rcx,8)\n\t"
                     "je 3f\n\t"
                     "inc %[changed]\n\t"
                     "3: inc %%ecx\n\t"
                     "cmp $16, %%ecx\n\t"
                     "jne 2b"
                     : "=&a"(result), [changed] "=&r"(changed)
                     : [number] "i"(SYS_faccessat), "D"((long)AT_FDCWD), "S"(path), "d"((long)F_OK),
                       "r"(r10)
                     : "rcx", "r11", "r12", "r13", "memory");
    return result == 0 && changed == 0;
#else
    return access(path, F_OK) == 0; /* no red zone on this processor */
#endif
}

int main(void)
{
    strcpy(path, "/");
    while (strlen(path) < sizeof(path) - 3)
        strcat(path, "./");

    printf("red zone: %s\n", red_zone_survives() ? "untouched" : "overwritten");

    static const struct {
        const char *name;
        int prot; /* of the page below the stack; -1: unmapped */
    } below[] = {{"unmapped page", -1}, {"guard page", PROT_NONE}, {"read-only page", PROT_READ}};
    for (unsigned i = 0; i < sizeof(below) / sizeof(below[0]); i++) {
        char *pages =
            mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            perror("stack_room: mmap");
            return 1;
        }
        memset(pages, 0x77, PAGE);
        if (below[i].prot < 0)
            munmap(pages, PAGE);
        else
            mprotect(pages, PAGE, below[i].prot);
        /* The stack pointer right at the start of the stack's lowest page. */
        long result = access_on_stack(pages + PAGE);
        int intact = 1;
        if (below[i].prot == PROT_READ)
            for (int j = 0; j < PAGE; j++)
                intact = intact && pages[j] == 0x77;
        printf("%s below the stack: %s%s\n", below[i].name,
               result == 0 ? "works" : strerror((int)-result), intact ? "" : ", and it changed");
        munmap(pages, 3 * PAGE);
    }
    return 0;
}
