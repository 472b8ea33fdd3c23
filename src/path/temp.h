#pragma once

// Host files and directories that no guest path names; each lives as long as its name string.

#include <cstdio>

// The prefixes of the names this system gives: glue directories and short socket names, the
// loader, auxiliary-vector files. The sweep of what dead tracers left knows its own by them.
inline constexpr const char TEMP_PREFIX[] = "ovrin";
inline constexpr const char LOADER_TEMP_PREFIX[] = "ovrined";
inline constexpr const char AUXV_TEMP_PREFIX[] = "auxv";

const char *get_temp_directory();
char *create_temp_name(const void *context, const char *prefix);
char *create_temp_directory(const void *context, const char *prefix);
char *create_temp_file(const void *context, const char *prefix);
FILE *open_temp_file(const void *context, const char *prefix);
int remove_temp_file(char *name);
int remove_temp_directory(char *name);
int clean_temp_cwd();

// Removes the files and directories of the temporary directory that a tracer of this user left
// when it was killed: those named with one of the prefixes above and the pid of a process that
// no longer runs. The event loop does it once, when no tracee waits for the tracer.
void remove_stale_temp_files();

// The context released when the tracer exits normally (through exit).
void *get_autofree_context();
