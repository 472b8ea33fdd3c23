#pragma once

// Bash completion of the options, from the option table itself so that the two cannot drift
// apart.

#include <cstdio>

struct Cli;

void print_bash_completion(const Cli *cli, FILE *out);
