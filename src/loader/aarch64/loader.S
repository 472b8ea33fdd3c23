// The loader for AArch64: interprets the load script that sp points at, maps the program and
// its interpreter, fixes the auxiliary vector and starts the program.
//
// It runs in a process that holds nothing but itself, the script and the kernel's initial
// stack, so it touches no stack and no writable data: its whole state lives in x19 to x22.

#include "loader/script.h"

#define SYS_openat 56
#define SYS_close 57
#define SYS_exit 93
#define SYS_write 64
#define SYS_prctl 167
#define SYS_execve 221
#define SYS_mmap 222
#define SYS_mprotect 226

#define AT_FDCWD -100
#define MAP_PRIVATE_FIXED 0x12
#define MAP_PRIVATE_FIXED_ANONYMOUS 0x32
#define PR_SET_NAME 15

#define AT_NULL 0
#define AT_PHDR 3
#define AT_PHENT 4
#define AT_PHNUM 5
#define AT_BASE 7
#define AT_ENTRY 9
#define AT_EXECFN 31

#define cursor x19
#define fd x20
#define base x21
#define first_mapping x22

    .text
    .globl _start
    .type _start, %function
_start:
    // Not x0: the kernel puts execve's result there after the tracer has set the registers.
    mov cursor, sp
    mov fd, #-1
    mov base, #0
    // The base is the interpreter's: a program without one gets 0, as from the kernel.
    mov first_mapping, #0

next_statement:
    ldr x9, [cursor, #LS_KIND]
    cmp x9, #LS_START
    b.hi fail
    cmp x9, #LS_OPEN_NEXT
    b.eq open_next
    cmp x9, #LS_OPEN
    b.eq open
    cmp x9, #LS_MMAP_FILE
    b.eq mmap_file
    cmp x9, #LS_MMAP_ANON
    b.eq mmap_anon
    cmp x9, #LS_MAKE_STACK_EXEC
    b.eq make_stack_exec
    b start

open_next:
    mov x0, fd
    mov x8, #SYS_close
    svc #0
    cmp x0, #0
    b.lt fail
    mov first_mapping, #1
open:
    mov x0, #AT_FDCWD
    ldr x1, [cursor, #LS_OPEN_PATH]
    mov x2, #0
    mov x3, #0
    mov x8, #SYS_openat
    svc #0
    cmp x0, #0
    b.lt open_failed
    mov fd, x0
    add cursor, cursor, #LS_OPEN_SIZE
    b next_statement

mmap_file:
    ldr x0, [cursor, #LS_MMAP_ADDR]
    ldr x1, [cursor, #LS_MMAP_LENGTH]
    ldr x2, [cursor, #LS_MMAP_PROT]
    mov x3, #MAP_PRIVATE_FIXED
    mov x4, fd
    ldr x5, [cursor, #LS_MMAP_OFFSET]
    mov x8, #SYS_mmap
    svc #0
    ldr x9, [cursor, #LS_MMAP_ADDR]
    cmp x0, x9
    b.ne fail
    // The file's last page goes on past the segment's data: zero what belongs to the bss.
    ldr x10, [cursor, #LS_MMAP_CLEAR_LENGTH]
    cbz x10, 2f
    ldr x11, [cursor, #LS_MMAP_LENGTH]
    add x11, x9, x11
    sub x12, x11, x10
1:  strb wzr, [x12], #1
    cmp x12, x11
    b.lo 1b
2:  cbz first_mapping, 3f
    mov base, x9
    mov first_mapping, #0
3:  add cursor, cursor, #LS_MMAP_SIZE
    b next_statement

mmap_anon:
    ldr x0, [cursor, #LS_MMAP_ADDR]
    ldr x1, [cursor, #LS_MMAP_LENGTH]
    ldr x2, [cursor, #LS_MMAP_PROT]
    mov x3, #MAP_PRIVATE_FIXED_ANONYMOUS
    mov x4, #-1
    mov x5, #0
    mov x8, #SYS_mmap
    svc #0
    ldr x9, [cursor, #LS_MMAP_ADDR]
    cmp x0, x9
    b.ne fail
    add cursor, cursor, #LS_MMAP_SIZE
    b next_statement

make_stack_exec:
    // PROT_READ | PROT_WRITE | PROT_EXEC | PROT_GROWSDOWN; a failure is not fatal.
    ldr x0, [cursor, #LS_STACK_EXEC_START]
    mov x1, #1
    movz x2, #0x7
    movk x2, #0x100, lsl #16
    mov x8, #SYS_mprotect
    svc #0
    add cursor, cursor, #LS_MAKE_STACK_EXEC_SIZE
    b next_statement

start:
    mov x0, fd
    mov x8, #SYS_close
    svc #0
    cmp x0, #0
    b.lt fail

    // Skip argc, the arguments and the environment to reach the auxiliary vector.
    ldr x9, [cursor, #LS_START_STACK_POINTER]
    ldr x10, [x9]
    add x11, x9, #16
    add x11, x11, x10, lsl #3
1:  ldr x13, [x11], #8
    cbnz x13, 1b

auxv_entry:
    ldr x13, [x11]
    cbz x13, name_process
    cmp x13, #AT_PHDR
    b.ne 1f
    ldr x14, [cursor, #LS_START_AT_PHDR]
    b set_auxv_value
1:  cmp x13, #AT_PHENT
    b.ne 1f
    ldr x14, [cursor, #LS_START_AT_PHENT]
    b set_auxv_value
1:  cmp x13, #AT_PHNUM
    b.ne 1f
    ldr x14, [cursor, #LS_START_AT_PHNUM]
    b set_auxv_value
1:  cmp x13, #AT_BASE
    b.ne 1f
    mov x14, base
    b set_auxv_value
1:  cmp x13, #AT_ENTRY
    b.ne 1f
    ldr x14, [cursor, #LS_START_AT_ENTRY]
    b set_auxv_value
1:  cmp x13, #AT_EXECFN
    b.ne next_auxv_entry
    // The kernel's string lies on the stack, which lasts; the script's will not. A name
    // longer than that string is cut at its end.
    ldr x14, [x11, #8]
    ldr x12, [cursor, #LS_START_EXEC_NAME]
2:  ldrb w15, [x14]
    cbz w15, next_auxv_entry
    ldrb w15, [x12], #1
    strb w15, [x14], #1
    cbnz w15, 2b
    b next_auxv_entry
set_auxv_value:
    str x14, [x11, #8]
next_auxv_entry:
    add x11, x11, #16
    b auxv_entry

name_process:
    // The name is what follows the last "/" of the program's path.
    ldr x14, [cursor, #LS_START_AT_EXECFN]
    mov x1, x14
1:  ldrb w15, [x14], #1
    cbz w15, 2f
    cmp w15, #0x2f // '/'
    b.ne 1b
    mov x1, x14
    b 1b
2:  mov x0, #PR_SET_NAME
    mov x2, #0
    mov x8, #SYS_prctl
    svc #0

    ldr x9, [cursor, #LS_KIND]
    cmp x9, #LS_START_TRACED
    b.eq start_traced
    ldr x9, [cursor, #LS_START_STACK_POINTER]
    ldr x10, [cursor, #LS_START_ENTRY_POINT]
    mov sp, x9
    mov x0, #0 // no finalizer for the program's start code
    br x10

start_traced:
    // Not a real execve: the tracer recognises the pattern and starts the program itself.
    mov x0, #LS_START_TRACED_ARG1
    ldr x1, [cursor, #LS_START_STACK_POINTER]
    ldr x2, [cursor, #LS_START_ENTRY_POINT]
    mov x3, #LS_START_TRACED_ARG4
    mov x4, #LS_START_TRACED_ARG5
    mov x5, #LS_START_TRACED_ARG6
    mov x8, #SYS_execve
    svc #0
    b fail

open_failed:
    // What a dynamic linker does for a file it can't open: a line on the standard error, and
    // the status of a program that could not run.
    mov x0, #2
    adr x1, cant_load
    mov x2, #(cant_load_end - cant_load - 1)
    mov x8, #SYS_write
    svc #0
    ldr x1, [cursor, #LS_OPEN_PATH]
    mov x2, x1
1:  ldrb w3, [x2]
    cbz w3, 2f
    add x2, x2, #1
    b 1b
2:  sub x2, x2, x1
    mov x0, #2
    mov x8, #SYS_write
    svc #0
    mov x0, #2
    adr x1, cant_load_end - 1
    mov x2, #1
    mov x8, #SYS_write
    svc #0
    mov x0, #LOADER_OPEN_FAILURE_STATUS
    mov x8, #SYS_exit
    svc #0

fail:
    // Past the kernel's point of no return, a failed load ends the process by SIGSEGV.
    mov x0, #0
    ldr x0, [x0]
    .inst 0xf7f0a000

cant_load:
    .ascii "ovrin: can't load the program: \n"
cant_load_end:
    .balign 4

    // The tracer's memory-write fallback makes the tracee run this: store x1 at [x2], then an
    // undefined instruction stops it with SIGILL. Never reached by the loader itself.
    .globl pokedata_workaround
    .type pokedata_workaround, %function
pokedata_workaround:
    str x1, [x2]
    .inst 0xf7f0a000
    .size pokedata_workaround, . - pokedata_workaround
    .size _start, pokedata_workaround - _start

    .section .note.GNU-stack, "", %progbits
