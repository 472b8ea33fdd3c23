// The loader for x86_64: interprets the load script that rsp points at, maps the program and
// its interpreter, fixes the auxiliary vector and starts the program.
//
// It runs in a process that holds nothing but itself, the script and the kernel's initial
// stack, so it touches no stack and no writable data: its whole state lives in r12 to r15,
// which the system-call instruction preserves.

#include "loader/script.h"

#define SYS_write 1
#define SYS_close 3
#define SYS_mmap 9
#define SYS_mprotect 10
#define SYS_execve 59
#define SYS_exit 60
#define SYS_prctl 157
#define SYS_openat 257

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

#define cursor %r12
#define fd %r13
#define base %r14
#define first_mapping %r15

    .text
    .globl _start
    .type _start, @function
_start:
    mov %rsp, cursor
    mov $-1, fd
    xor %r14d, %r14d
    // The base is the interpreter's: a program without one gets 0, as from the kernel.
    xor %r15d, %r15d

next_statement:
    mov LS_KIND(cursor), %rax
    cmp $LS_START, %rax
    ja fail
    cmp $LS_OPEN_NEXT, %rax
    je open_next
    cmp $LS_OPEN, %rax
    je open
    cmp $LS_MMAP_FILE, %rax
    je mmap_file
    cmp $LS_MMAP_ANON, %rax
    je mmap_anon
    cmp $LS_MAKE_STACK_EXEC, %rax
    je make_stack_exec
    jmp start

open_next:
    mov fd, %rdi
    mov $SYS_close, %eax
    syscall
    test %rax, %rax
    js fail
    mov $1, %r15d
open:
    mov $AT_FDCWD, %rdi
    mov LS_OPEN_PATH(cursor), %rsi
    xor %edx, %edx
    xor %r10d, %r10d
    mov $SYS_openat, %eax
    syscall
    test %rax, %rax
    js open_failed
    mov %rax, fd
    add $LS_OPEN_SIZE, cursor
    jmp next_statement

mmap_file:
    mov LS_MMAP_ADDR(cursor), %rdi
    mov LS_MMAP_LENGTH(cursor), %rsi
    mov LS_MMAP_PROT(cursor), %rdx
    mov $MAP_PRIVATE_FIXED, %r10d
    mov fd, %r8
    mov LS_MMAP_OFFSET(cursor), %r9
    mov $SYS_mmap, %eax
    syscall
    cmp LS_MMAP_ADDR(cursor), %rax
    jne fail
    // The file's last page goes on past the segment's data: zero what belongs to the bss.
    mov LS_MMAP_CLEAR_LENGTH(cursor), %rcx
    test %rcx, %rcx
    jz 1f
    mov LS_MMAP_ADDR(cursor), %rdi
    add LS_MMAP_LENGTH(cursor), %rdi
    sub %rcx, %rdi
    xor %eax, %eax
    cld
    rep stosb
1:  test first_mapping, first_mapping
    jz 2f
    mov LS_MMAP_ADDR(cursor), base
    xor %r15d, %r15d
2:  add $LS_MMAP_SIZE, cursor
    jmp next_statement

mmap_anon:
    mov LS_MMAP_ADDR(cursor), %rdi
    mov LS_MMAP_LENGTH(cursor), %rsi
    mov LS_MMAP_PROT(cursor), %rdx
    mov $MAP_PRIVATE_FIXED_ANONYMOUS, %r10d
    mov $-1, %r8
    xor %r9d, %r9d
    mov $SYS_mmap, %eax
    syscall
    cmp LS_MMAP_ADDR(cursor), %rax
    jne fail
    add $LS_MMAP_SIZE, cursor
    jmp next_statement

make_stack_exec:
    // PROT_READ | PROT_WRITE | PROT_EXEC | PROT_GROWSDOWN; a failure is not fatal.
    mov LS_STACK_EXEC_START(cursor), %rdi
    mov $1, %esi
    mov $0x01000007, %edx
    mov $SYS_mprotect, %eax
    syscall
    add $LS_MAKE_STACK_EXEC_SIZE, cursor
    jmp next_statement

start:
    mov fd, %rdi
    mov $SYS_close, %eax
    syscall
    test %rax, %rax
    js fail

    // Skip argc, the arguments and the environment to reach the auxiliary vector.
    mov LS_START_STACK_POINTER(cursor), %rsi
    mov (%rsi), %rcx
    lea 16(%rsi,%rcx,8), %rsi
1:  mov (%rsi), %rax
    add $8, %rsi
    test %rax, %rax
    jnz 1b

auxv_entry:
    mov (%rsi), %rax
    test %rax, %rax
    jz name_process
    cmp $AT_PHDR, %rax
    jne 1f
    mov LS_START_AT_PHDR(cursor), %rcx
    jmp set_auxv_value
1:  cmp $AT_PHENT, %rax
    jne 1f
    mov LS_START_AT_PHENT(cursor), %rcx
    jmp set_auxv_value
1:  cmp $AT_PHNUM, %rax
    jne 1f
    mov LS_START_AT_PHNUM(cursor), %rcx
    jmp set_auxv_value
1:  cmp $AT_BASE, %rax
    jne 1f
    mov base, %rcx
    jmp set_auxv_value
1:  cmp $AT_ENTRY, %rax
    jne 1f
    mov LS_START_AT_ENTRY(cursor), %rcx
    jmp set_auxv_value
1:  cmp $AT_EXECFN, %rax
    jne next_auxv_entry
    // The kernel's string lies on the stack, which lasts; the script's will not. A name
    // longer than that string is cut at its end.
    mov 8(%rsi), %rdi
    mov LS_START_EXEC_NAME(cursor), %rcx
2:  cmpb $0, (%rdi)
    je next_auxv_entry
    movzbl (%rcx), %eax
    mov %al, (%rdi)
    add $1, %rcx
    add $1, %rdi
    test %eax, %eax
    jnz 2b
    jmp next_auxv_entry
set_auxv_value:
    mov %rcx, 8(%rsi)
next_auxv_entry:
    add $16, %rsi
    jmp auxv_entry

name_process:
    // The name is what follows the last "/" of the program's path.
    mov LS_START_AT_EXECFN(cursor), %rcx
    mov %rcx, %rsi
1:  movzbl (%rcx), %eax
    add $1, %rcx
    test %eax, %eax
    jz 2f
    cmp $0x2f, %eax // '/'
    jne 1b
    mov %rcx, %rsi
    jmp 1b
2:  mov $PR_SET_NAME, %edi
    xor %edx, %edx
    mov $SYS_prctl, %eax
    syscall

    cmpq $LS_START_TRACED, LS_KIND(cursor)
    je start_traced
    mov LS_START_STACK_POINTER(cursor), %rsp
    mov LS_START_ENTRY_POINT(cursor), %rax
    xor %edx, %edx // no finalizer for the program's start code
    jmp *%rax

start_traced:
    // Not a real execve: the tracer recognises the pattern and starts the program itself.
    mov $LS_START_TRACED_ARG1, %edi
    mov LS_START_STACK_POINTER(cursor), %rsi
    mov LS_START_ENTRY_POINT(cursor), %rdx
    mov $LS_START_TRACED_ARG4, %r10d
    mov $LS_START_TRACED_ARG5, %r8d
    mov $LS_START_TRACED_ARG6, %r9d
    mov $SYS_execve, %eax
    syscall
    jmp fail

open_failed:
    // What a dynamic linker does for a file it can't open: a line on the standard error, and
    // the status of a program that could not run.
    mov $2, %edi
    lea cant_load(%rip), %rsi
    mov $cant_load_end - cant_load - 1, %edx
    mov $SYS_write, %eax
    syscall
    mov LS_OPEN_PATH(cursor), %rsi
    mov %rsi, %rdx
1:  cmpb $0, (%rdx)
    je 2f
    add $1, %rdx
    jmp 1b
2:  sub %rsi, %rdx
    mov $2, %edi
    mov $SYS_write, %eax
    syscall
    mov $2, %edi
    lea cant_load_end - 1(%rip), %rsi
    mov $1, %edx
    mov $SYS_write, %eax
    syscall
    mov $LOADER_OPEN_FAILURE_STATUS, %edi
    mov $SYS_exit, %eax
    syscall

fail:
    // Past the kernel's point of no return, a failed load ends the process by SIGSEGV.
    xor %eax, %eax
    mov (%rax), %rax
    ud2

cant_load:
    .ascii "ovrin: can't load the program: \n"
cant_load_end:

    // The tracer's memory-write fallback makes the tracee run this: store rsi at (rdx), then
    // ud2 stops it with SIGILL. Never reached by the loader itself.
    .globl pokedata_workaround
    .type pokedata_workaround, @function
pokedata_workaround:
    mov %rsi, (%rdx)
    ud2
    .size pokedata_workaround, . - pokedata_workaround
    .size _start, pokedata_workaround - _start

    .section .note.GNU-stack, "", @progbits
