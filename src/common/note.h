#pragma once

// The one message routine of the system.

struct Tracee;

enum Severity : int { ERROR = 0, WARNING = 1, INFO = 2 };
enum Origin : int { SYSTEM = 0, INTERNAL = 1, USER = 2 };

extern bool exit_failure;
extern const char *global_tool_name;
extern int global_verbose_level;

void note(const Tracee *tracee, Severity severity, Origin origin, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void print_argv(const Tracee *tracee, const char *label, char *const argv[]);
