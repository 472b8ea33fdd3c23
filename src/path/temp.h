#pragma once

// Host files and directories that no guest path names; each lives as long as its name string.

#include <cstdio>

const char *get_temp_directory();
char *create_temp_name(const void *context, const char *prefix);
char *create_temp_directory(const void *context, const char *prefix);
char *create_temp_file(const void *context, const char *prefix);
FILE *open_temp_file(const void *context, const char *prefix);
int remove_temp_file(char *name);
int remove_temp_directory(char *name);
int clean_temp_cwd();

// The context released when the tracer exits normally (through exit).
void *get_autofree_context();
