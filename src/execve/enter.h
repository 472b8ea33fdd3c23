#pragma once

// The entry of execve: every program is loaded by the system's own loader.

#include "common/types.h"
#include "execve/load_info.h"

struct Tracee;

int translate_execve_enter(Tracee *tracee);
// execveat, run as an execve of the loader for the program its arguments name.
int translate_execveat_enter(Tracee *tracee);
// Translates a program's path and checks it as the kernel would before it runs it: 0 and `file`
// (open, unless its open's error is kept for the first read), or -errno.
int translate_and_check_exec(Tracee *tracee, char host_path[OVRIN_PATH_MAX], const char *user_path,
                             ExecFile *file);
// `fd_name`: the name a program run through a descriptor has in its script's arguments, or null
// when it is run by its path.
struct FdProgram {
    char name[OVRIN_PATH_MAX];
    bool closes_on_exec;
};
// The program that runs at last, with `file` open on it: 1 after scripts, 0 for none, or -errno.
int expand_shebang(Tracee *tracee, char host_path[OVRIN_PATH_MAX], char user_path[OVRIN_PATH_MAX],
                   ExecFile *file, const FdProgram *fd_program = nullptr);
const char *get_loader_path(const Tracee *tracee);
// For an exit that skips the clean-up of temporary files (a fatal signal): only unlinks.
void remove_loader_file_now();

// Whether a traced tracee's registers at the entry hold the loader's request to start its program.
bool is_loader_start_request(const Tracee *tracee);
