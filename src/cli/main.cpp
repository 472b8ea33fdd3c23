#include "cli/cli.h"

int main(int argc, char *argv[])
{
    ovrin_main(argc, argv);
}
