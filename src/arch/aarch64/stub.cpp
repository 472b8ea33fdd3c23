// The tracer's own copy of the store stub (the bytes of arch_aarch64.store_stub). Until its
// first execve the first tracee is a fork of the tracer, so it runs this copy at the same address.
#if defined(__aarch64__)
asm(R"(
    .pushsection .text
    .p2align 4
    .globl launcher_pokedata_workaround
    .type launcher_pokedata_workaround, %function
launcher_pokedata_workaround:
    str x1, [x2]
    .inst 0xf7f0a000
    .size launcher_pokedata_workaround, . - launcher_pokedata_workaround
    .popsection
)");
#endif
