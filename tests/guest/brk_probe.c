/* brk_probe: moves the program break with the brk system call itself and prints, one
 * "label: value" line each, where every call left it, relative to the break that the first
 * query inside main found (B). Nothing is printed, and so nothing allocated, before all the
 * calls are made. "first" tells whether B lies one page above the end of the program's last
 * segment; "heap" describes the mapping just below B. */
#define _GNU_SOURCE
#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static long set_break(unsigned long address)
{
    return syscall(SYS_brk, address);
}

/* Where the loader's last mapping of this program ends: the last PT_LOAD's file pages, or the
 * anonymous pages after them for its uninitialised data, each rounded up past its end. */
static unsigned long program_end(unsigned long page)
{
    const ElfW(Phdr) *headers = (const ElfW(Phdr) *)getauxval(AT_PHDR);
    unsigned long count = getauxval(AT_PHNUM);
    unsigned long bias = 0;
    for (unsigned long i = 0; i < count; i++)
        if (headers[i].p_type == PT_PHDR)
            bias = (unsigned long)headers - headers[i].p_vaddr;
    unsigned long end = 0;
    for (unsigned long i = 0; i < count; i++) {
        const ElfW(Phdr) *header = &headers[i];
        if (header->p_type != PT_LOAD)
            continue;
        unsigned long file_end = (header->p_vaddr + header->p_filesz + page) & -page;
        unsigned long bss_end = (header->p_vaddr + header->p_memsz + page) & -page;
        end =
            bias + (header->p_memsz > header->p_filesz && bss_end > file_end ? bss_end : file_end);
    }
    return end;
}

int main(void)
{
    unsigned long page = sysconf(_SC_PAGESIZE);
    unsigned long base = set_break(0);

    long grow = set_break(base + 10000);
    ((volatile char *)base)[9999] = 1;
    long shrink = set_break(base + 100);
    long below = set_break(base - 1);
    long query = set_break(0);
    /* The heap's pages now end at base + page: occupy the next one. */
    void *blocker = mmap((void *)(base + page), page, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    long blocked = set_break(base + 3 * page);
    long within = set_break(base + 200);
    if (blocker != MAP_FAILED)
        munmap(blocker, page);
    long unblocked = set_break(base + 3 * page);
    ((volatile char *)base)[3 * page - 1] = 1;
    /* Written to while the break was above it, freed by the shrink: a page of zeros again. */
    int regrown = ((volatile char *)base)[9999];

    unsigned long end = program_end(page);
    if (base == end + page)
        printf("first: program end + 1 page\n");
    else
        printf("first: %#lx, program end %#lx\n", base, end);

    char line[4096 + 128];
    const char *heap = "none";
    FILE *maps = fopen("/proc/self/maps", "r");
    while (maps != NULL && fgets(line, sizeof(line), maps) != NULL) {
        unsigned long start, stop, inode;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s %*x %*s %lu", &start, &stop, perms, &inode) == 4 &&
            start <= base - page && base - page < stop) {
            heap = strcmp(perms, "rw-p") == 0 && inode == 0 ? "rw-p anonymous" : line;
            break;
        }
    }
    if (maps != NULL)
        fclose(maps);
    printf("heap: %s\n", heap);
    if (blocker == MAP_FAILED)
        printf("blocker: not mapped\n");
    printf("grow: %ld\n", grow - (long)base);
    printf("shrink: %ld\n", shrink - (long)base);
    printf("below base: %ld\n", below - (long)base);
    printf("query: %ld\n", query - (long)base);
    printf("blocked: %ld\n", blocked - (long)base);
    printf("within a page: %ld\n", within - (long)base);
    printf("unblocked: %ld pages\n", (unblocked - (long)base) / (long)page);
    printf("regrown page: %d\n", regrown);
    return 0;
}
