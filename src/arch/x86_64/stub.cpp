// The tracer's own copy of the store stub (the bytes of arch_x86_64.store_stub). Until its first
// execve the first tracee is a fork of the tracer, so it runs this copy at the same address.
#if defined(__x86_64__)
asm(R"(
    .pushsection .text
    .p2align 4
    .globl launcher_pokedata_workaround
    .type launcher_pokedata_workaround, @function
launcher_pokedata_workaround:
    movq %rsi, (%rdx)
    ud2
    .size launcher_pokedata_workaround, . - launcher_pokedata_workaround
    .popsection
)");
#endif
