/* The loader's file image, carried by the tracer as read-only data. */

__asm__(".pushsection .rodata\n"
        ".p2align 3\n"
        ".globl _binary_loader_exe_start\n"
        ".globl _binary_loader_exe_end\n"
        ".globl _binary_loader_exe_size\n"
        "_binary_loader_exe_start:\n"
        ".incbin \"" OVRIN_LOADER_EXE "\"\n"
        "_binary_loader_exe_end:\n"
        ".set _binary_loader_exe_size, _binary_loader_exe_end - _binary_loader_exe_start\n"
        ".popsection\n");
