// Prints ovrin's bash completion, made from its option table: doc/ovrin.bash is its output.

#include <cstdio>

#include "cli/completion.h"
#include "cli/ovrin.h"

int main()
{
    print_bash_completion(get_ovrin_cli(), stdout);
    return 0;
}
