/* A kind table that is not the Python grammar's: the identifier kind under
 * another id. The worker refuses to serve with it (exit 24). */
#pragma once

#define VOSSIK_KIND_identifier 2

__asm__(".section .custom_section.vossik.kinds,\"\",@\n"
        ".int8 1\n.int8 0\n.int8 0\n.int8 0\n"
        ".int8 2\n.int8 0\n.int8 1\n.int8 10\n.int8 0\n"
        ".ascii \"identifier\"\n"
        ".text\n");
