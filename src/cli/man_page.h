#pragma once

// The manual page, from the option table itself so that the two cannot drift apart.

#include <cstdio>

struct Cli;

void print_man_page(const Cli *cli, FILE *out);

// The example of the manual page for an option, by its first spelling; null when it has none.
const char *option_example(const char *spelling);
