// Prints ovrin's manual page, made from its option table: doc/ovrin.1 is its output.

#include <cstdio>

#include "cli/man_page.h"
#include "cli/ovrin.h"

int main()
{
    print_man_page(get_ovrin_cli(), stdout);
    return 0;
}
