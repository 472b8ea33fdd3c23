/* The load script: written by the tracer into the tracee's memory, read by the loader.
 *
 * Every field is a 64-bit word in the host's byte order. A statement is a kind word followed by
 * its operands; the byte offsets below are what the loader's assembly reads, and the records
 * are what the tracer writes. This header is plain C and assembler-safe so that both sides
 * share one definition. */

#ifndef OVRIN_LOADER_SCRIPT_H
#define OVRIN_LOADER_SCRIPT_H

#define LS_OPEN_NEXT 0
#define LS_OPEN 1
#define LS_MMAP_FILE 2
#define LS_MMAP_ANON 3
#define LS_MAKE_STACK_EXEC 4
#define LS_START_TRACED 5
#define LS_START 6

/* Statement sizes, kind word included. */
#define LS_OPEN_SIZE 16
#define LS_MMAP_SIZE 48
#define LS_MAKE_STACK_EXEC_SIZE 16
#define LS_START_SIZE 72

/* Operand offsets from the start of a statement. */
#define LS_KIND 0
#define LS_OPEN_PATH 8
#define LS_MMAP_ADDR 8
#define LS_MMAP_LENGTH 16
#define LS_MMAP_PROT 24
#define LS_MMAP_OFFSET 32
#define LS_MMAP_CLEAR_LENGTH 40
#define LS_STACK_EXEC_START 8
#define LS_START_STACK_POINTER 8
#define LS_START_ENTRY_POINT 16
#define LS_START_AT_PHDR 24
#define LS_START_AT_PHENT 32
#define LS_START_AT_PHNUM 40
#define LS_START_AT_ENTRY 48
#define LS_START_AT_EXECFN 56
#define LS_START_EXEC_NAME 64

/* The loader's exit status when it can't open the program or its interpreter, after a line on
 * the standard error, as a dynamic linker's; any other failure comes after the point of no
 * return of the kernel's execve, and ends the process by SIGSEGV as there. */
#define LOADER_OPEN_FAILURE_STATUS 127

/* The argument pattern of the loader's request to start a traced program: an execve with
 * these in its first, fourth, fifth and sixth arguments, the stack pointer in the second and
 * the entry point in the third. */
#define LS_START_TRACED_ARG1 1
#define LS_START_TRACED_ARG4 2
#define LS_START_TRACED_ARG5 3
#define LS_START_TRACED_ARG6 4

#ifndef __ASSEMBLER__

#include <stdint.h>

struct LoadStatementOpen {
    uint64_t kind;
    uint64_t path;
};

struct LoadStatementMmap {
    uint64_t kind;
    uint64_t addr;
    uint64_t length;
    uint64_t prot;
    uint64_t offset;
    uint64_t clear_length;
};

struct LoadStatementMakeStackExec {
    uint64_t kind;
    uint64_t start;
};

struct LoadStatementStart {
    uint64_t kind;
    uint64_t stack_pointer;
    uint64_t entry_point;
    uint64_t at_phdr;
    uint64_t at_phent;
    uint64_t at_phnum;
    uint64_t at_entry;
    uint64_t at_execfn;
    // The program's name as the kernel gives it in AT_EXECFN, copied over the kernel's string
    // there (that of the loader's path, which the tracer made at least as long).
    uint64_t exec_name;
};

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(LoadStatementOpen) == LS_OPEN_SIZE);
static_assert(sizeof(LoadStatementMmap) == LS_MMAP_SIZE);
static_assert(sizeof(LoadStatementMakeStackExec) == LS_MAKE_STACK_EXEC_SIZE);
static_assert(sizeof(LoadStatementStart) == LS_START_SIZE);
static_assert(offsetof(LoadStatementOpen, path) == LS_OPEN_PATH);
static_assert(offsetof(LoadStatementMmap, addr) == LS_MMAP_ADDR);
static_assert(offsetof(LoadStatementMmap, length) == LS_MMAP_LENGTH);
static_assert(offsetof(LoadStatementMmap, prot) == LS_MMAP_PROT);
static_assert(offsetof(LoadStatementMmap, offset) == LS_MMAP_OFFSET);
static_assert(offsetof(LoadStatementMmap, clear_length) == LS_MMAP_CLEAR_LENGTH);
static_assert(offsetof(LoadStatementMakeStackExec, start) == LS_STACK_EXEC_START);
static_assert(offsetof(LoadStatementStart, stack_pointer) == LS_START_STACK_POINTER);
static_assert(offsetof(LoadStatementStart, entry_point) == LS_START_ENTRY_POINT);
static_assert(offsetof(LoadStatementStart, at_phdr) == LS_START_AT_PHDR);
static_assert(offsetof(LoadStatementStart, at_phent) == LS_START_AT_PHENT);
static_assert(offsetof(LoadStatementStart, at_phnum) == LS_START_AT_PHNUM);
static_assert(offsetof(LoadStatementStart, at_entry) == LS_START_AT_ENTRY);
static_assert(offsetof(LoadStatementStart, at_execfn) == LS_START_AT_EXECFN);
static_assert(offsetof(LoadStatementStart, exec_name) == LS_START_EXEC_NAME);
#endif

#endif /* __ASSEMBLER__ */

#endif /* OVRIN_LOADER_SCRIPT_H */
