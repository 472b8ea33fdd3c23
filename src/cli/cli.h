#pragma once

// Program entry: the command line becomes the first tracee's configuration, then the command
// is launched and traced.

#include <cstddef>

struct Tracee;
struct Cli;

// Never returns: ends the process with the status of the whole run.
[[noreturn]] void ovrin_main(int argc, char *argv[]);

// Applies the options of argv[1..] to `tracee`; returns the index of the command (argc when
// there is none) or a negative value when start-up must stop.
int parse_config(Tracee *tracee, const Cli *cli, int argc, char *argv[]);

// A start-up failure already told in full: the run ends with status 1 without the hint that
// points to the usage.
void refuse_start_quietly();

// Takes the verbosity from OVRIN_VERBOSE when it is set; a later -v overrides it.
void read_verbose_environment(Tracee *tracee);

// `text` with a leading "$NAME" replaced by the variable's value; new strings are children of
// `context`, and `text` itself comes back when there is nothing to expand.
const char *expand_front_variable(const void *context, const char *text);

// Writes `name` and the strings of the null-terminated `command` into the `size` bytes of
// `area`, each with its terminator, as many as fit whole, and zeroes the rest; the strings may
// lie in `area` already. Returns the bytes written.
size_t write_shown_command_line(char *area, size_t size, const char *name, char *const command[]);
