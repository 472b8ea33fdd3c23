#pragma once

// Files and directories on disk for the unit tests that need them, and a tracee rooted in one.

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/types.h>
#include <vector>

#include "files.h"

struct Tracee;

// Whether `path` exists, and its st_mode (0 when it doesn't); a final link is not followed.
bool exists(const std::string &path);
mode_t mode_of(const std::string &path);

// Replaces the content of `path`, creating it with mode 0644 less the umask.
void write_file(const std::string &path, const std::string &content);

// The whole content of `file`, read from its start.
std::string read_stream(FILE *file);

// How often `part` occurs in `text`, overlapping occurrences included.
size_t count_of(const std::string &text, const std::string &part);

// A fresh directory as make_temp_dir makes it, removed with its contents.
class TempDir
{
  public:
    explicit TempDir(const std::string &name) : path(make_temp_dir(name)) {}
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Writes `bytes` into the file `name` below the directory (whose directories must exist)
    // and gives it `mode`, whatever the umask. Its path, or "" on failure.
    std::string write(const std::string &name, const std::vector<unsigned char> &bytes,
                      mode_t mode = 0755) const;
    std::string write(const std::string &name, const std::string &text, mode_t mode = 0755) const;

    const std::string path; // "" when the directory could not be made
};

// A dummy tracee named "ovrin", with `root` bound at "/" and "/" as its working directory;
// nullptr on failure.
Tracee *new_rooted_tracee(const std::string &root);
