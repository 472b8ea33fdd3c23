#pragma once

// Translation of paths between the guest view and the host view, and path utilities.

#include <cstddef>
#include <sys/types.h>

#include "common/types.h"

struct Tracee;

enum Comparison : int {
    PATHS_ARE_EQUAL = 0,
    PATH1_IS_PREFIX = 1,
    PATH2_IS_PREFIX = 2,
    PATHS_ARE_UNRELATED = 3,
};

enum Finality : int { NOT_FINAL = 0, FINAL_PLAIN = 1, FINAL_SLASH = 2, FINAL_DOT = 3 };

// What the final component of a path names.
enum FinalName : int {
    // A symbolic link itself, unless a slash follows it (lstat, readlink).
    KEEP_LINK = 0,
    // The target of a symbolic link (stat, open).
    FOLLOW_LINK = 1,
    // The name as written, in the directory that the rest of the path names: the kernel looks
    // it up itself and judges a link, a trailing slash, "." or ".." there (mkdir, unlink,
    // rename).
    KEEP_NAME = 2,
};

Comparison compare_paths2(const char *path1, size_t length1, const char *path2, size_t length2);
Comparison compare_paths(const char *path1, const char *path2);
bool belongs_to_guestfs(const Tracee *tracee, const char *host_path);
int join_paths(int count, char result[OVRIN_PATH_MAX], ...);
int substitute_path_prefix(char path[OVRIN_PATH_MAX], size_t old_prefix_length,
                           const char *new_prefix, size_t new_prefix_length);
// What a translation met on its way in the guest view.
struct WalkFacts {
    unsigned int links;   // symbolic links followed, emulated ones included
    bool magic_link;      // one of them a process's link (/proc/N/exe, cwd, root, fd/M)
    bool crossed_binding; // the result lies in another binding than the start directory
    bool below_start;     // the result is the start directory or lies below it
};
// `alike`, when given, tells whether every name and link target on the way has the same path on
// both sides: the kernel, given the guest's own string, then reaches `result` as the tracer did.
int translate_path(Tracee *tracee, char result[OVRIN_PATH_MAX], int dir_fd, const char *user_path,
                   FinalName final_name, bool *alike = nullptr, WalkFacts *facts = nullptr);
inline int translate_path(Tracee *tracee, char result[OVRIN_PATH_MAX], int dir_fd,
                          const char *user_path, bool deref_final)
{
    return translate_path(tracee, result, dir_fd, user_path, deref_final ? FOLLOW_LINK : KEEP_LINK);
}
// Whether the kernel, given the guest's own string, reaches the very path that the translation
// gave: the string then needs no host copy.
bool kernel_reaches_alike(const Tracee *tracee, int dir_fd, const char *user_path,
                          const char *host_path);
int detranslate_path(Tracee *tracee, char path[OVRIN_PATH_MAX], const char *referrer);
void chop_finality(char *path);
int get_working_directory(const Tracee *tracee, char result[OVRIN_PATH_MAX]);
// Sets the guest working directory, an existing canonical guest path, and remembers which
// directory it names.
int set_guest_cwd(Tracee *tracee, const char *guest_path);
// Takes the guest working directory from the kernel's working directory of the tracee when the
// remembered path no longer names it; the directory may then have no guest path at all
// (`cwd_identity.lost`).
int update_guest_cwd(Tracee *tracee);
// Moves the calling process into the host directory of the guest working directory.
int enter_guest_cwd(Tracee *tracee);
int realpath2(Tracee *tracee, char result[OVRIN_PATH_MAX], const char *path, bool deref_final);
int which(Tracee *tracee, const char *paths, char result[OVRIN_PATH_MAX], const char *command);
// The host path that a tracee's descriptor names; read once per stop for a descriptor (see
// forget_descriptor_links).
int readlink_proc_pid_fd(pid_t pid, int fd, char result[OVRIN_PATH_MAX]);
// The host path of the kernel's working directory of a process: 0 or -errno.
int readlink_proc_pid_cwd(pid_t pid, char result[OVRIN_PATH_MAX]);
// Called at each stop: what a descriptor names may have changed while the tracee ran.
void forget_descriptor_links();
void list_open_fd(const Tracee *tracee);
