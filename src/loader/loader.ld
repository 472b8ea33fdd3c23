/* One read-and-execute segment that maps the file from offset 0, headers included, at
   LOADER_SEGMENT (the processor's, given by the build), so that the code starts 64 KiB higher;
   and a non-executable stack. The loader has no writable data, no relocations and no
   interpreter. */

ENTRY(_start)

PHDRS
{
    image PT_LOAD FILEHDR PHDRS FLAGS(5);   /* PF_R | PF_X */
    stack 0x6474e551 FLAGS(6);              /* PT_GNU_STACK, PF_R | PF_W */
}

SECTIONS
{
    . = LOADER_SEGMENT + SIZEOF_HEADERS;
    .text LOADER_SEGMENT + 0x10000 : { *(.text .text.*) *(.rodata .rodata.*) } :image
    /DISCARD/ : { *(.data .data.* .bss .bss.* .note.* .comment .eh_frame* .ARM.attributes) }
}
