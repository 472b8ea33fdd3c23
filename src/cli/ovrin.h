#pragma once

// The command-line interface as one constant record: names and texts, start-up hooks and the
// option table with its handlers.

struct Tracee;
struct Cli;

using OptionHandler = int (*)(Tracee *tracee, const Cli *cli, const char *value);

// A start-up hook returns the next cursor, or a negative value to stop start-up.
using StartupHook = int (*)(Tracee *tracee, const Cli *cli, int argc, char *const argv[],
                            int cursor);

struct Argument {
    const char *name;       // one spelling of the option
    char separator;         // between spelling and value; 0 for an option without value
    const char *value_name; // null for an option without value
};

constexpr int MAX_OPTION_ARGUMENTS = 5;

struct Option {
    const char *option_class; // heading under which the option is listed
    OptionHandler handler;
    const char *description;
    const char *detail;                       // lines begin with a tab; may be empty
    Argument arguments[MAX_OPTION_ARGUMENTS]; // ends at the first null name
};

struct Cli {
    const char *name;
    const char *version;
    const char *subtitle;
    const char *synopsis;
    const char *colophon;
    const char *logo;

    StartupHook pre_initialize_bindings;
    StartupHook post_initialize_bindings;
    StartupHook pre_initialize_cwd;
    StartupHook post_initialize_cwd;
    StartupHook pre_initialize_exe;
    StartupHook post_initialize_exe;

    const Option *options; // ends at the first entry whose class is null
};

// The record; also makes its name the program name of messages without a tracee.
const Cli *get_ovrin_cli();

void print_usage(Tracee *tracee, const Cli *cli, bool detailed);
void print_version(const Cli *cli);
int parse_integer_option(const Tracee *tracee, int *result, const char *text, const char *option);

// The host and guest halves of a -b value, split in place at the first ':'; the guest half is
// null when there is no ':' (the same path in the guest).
void split_binding_value(char *value, const char **host, const char **guest);

// The words of a -q value, split at runs of spaces, as a null-terminated array named "@qemu"
// owned by `owner`; null on allocation failure.
char **split_qemu_command(const void *owner, const char *value);
