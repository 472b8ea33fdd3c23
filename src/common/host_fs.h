#pragma once

// File-system helpers of the tracer's own that make only the *at forms of the calls: under an
// application platform's filter, which refuses the older forms, the C library's realpath and
// mkdtemp would kill the tracer.

// As realpath: the canonical absolute form of an existing `path`, in `resolved` (PATH_MAX
// bytes); nullptr with errno set on failure.
char *resolve_host_path(const char *path, char *resolved);

// As mkdtemp: replaces the trailing "XXXXXX" of `name` and creates that directory (mode 0700);
// nullptr with errno set on failure.
char *make_temp_directory(char *name);

// As access: through the original faccessat, which every filter that knows *at calls allows
// (the C library's faccessat tries the newer faccessat2 first).
int host_access(const char *path, int mode);
