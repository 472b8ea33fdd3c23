/* One read-and-execute segment that maps the file from offset 0, headers included, 64 KiB below
   the entry point, so that the code starts at 0x2000000000; and a non-executable stack. The
   loader has no writable data, no relocations and no interpreter. */

ENTRY(_start)

PHDRS
{
    image PT_LOAD FILEHDR PHDRS FLAGS(5);   /* PF_R | PF_X */
    stack 0x6474e551 FLAGS(6);              /* PT_GNU_STACK, PF_R | PF_W */
}

SECTIONS
{
    . = 0x1fffff0000 + SIZEOF_HEADERS;
    .text 0x2000000000 : { *(.text .text.*) *(.rodata .rodata.*) } :image
    /DISCARD/ : { *(.data .data.* .bss .bss.* .note.* .comment .eh_frame* .ARM.attributes) }
}
