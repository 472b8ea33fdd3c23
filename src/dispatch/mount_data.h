#pragma once

// Overlay's directories, in mount's data string and in fsconfig's keys, are host paths for the
// kernel: each is translated. A value with a backslash (the kernel's escape of ':' and ',') is
// refused with EPERM rather than read otherwise than the kernel would.

#include <string>
#include <sys/types.h>

#include "common/types.h"
#include "tracee/reg.h"

struct Tracee;

// Translates one guest directory into `host`: 0 or a negative errno value.
using TranslateDirectory = int (*)(void *context, const char *guest, char host[OVRIN_PATH_MAX]);

// Whether fsconfig's `key` names overlay directories.
bool is_overlay_directory_key(const char *key);

// The value of one overlay directory option, `key`, translated into `result`: a list of
// directories separated by ':' for "lowerdir", one directory for the others. 0 or a negative
// errno value.
int translate_overlay_directories(const char *key, const char *value, std::string *result,
                                  TranslateDirectory translate, void *context);

// A mount data string of comma-separated options, with its overlay directories translated.
int translate_overlay_options(const char *data, std::string *result, TranslateDirectory translate,
                              void *context);

// mount's data (SYSARG_5) for an overlay (the type in SYSARG_3), pointed at a translated copy.
int translate_mount_data(Tracee *tracee);

// fsconfig's value in `reg` for an overlay directory key, pointed at a translated copy.
int translate_overlay_value(Tracee *tracee, const char *key, Reg reg);

// Whether mount's `flags` ask only for a change of propagation, which the kernel makes on a mount
// point.
bool changes_propagation_only(word_t flags);

// The mount point, in `pid`'s namespace, of the mount that holds `host_path`: a guest's root or
// directory is seldom one of its own, where the guest's namespace has it as a mount.
int find_containing_mount(pid_t pid, const char *host_path, char result[OVRIN_PATH_MAX]);
