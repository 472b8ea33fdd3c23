#pragma once

// Hard links made of symbolic links and hidden files (--link2symlink), for hosts that refuse
// hard links. A file with several names is stored once as a data file whose name ends with the
// link count ("/d/.l2s.a0001.0002"), an intermediate link points at it ("/d/.l2s.a0001") and
// every name is a symbolic link to the intermediate one. The names look and behave like hard
// links to the guest.

#include <sys/stat.h>

#include "tracee/extension.h"

int link2symlink_callback(Extension *extension, ExtEvent event, word_t data1, word_t data2);

// Whether a name (the last component of a path) belongs to the scheme's own files.
bool is_link2symlink_name(const char *name);

// The data file of `name_path` when it is a name of the scheme, with its status and the link
// count that its names share; false for any other path.
bool find_link2symlink_data(const char *name_path, char data[OVRIN_PATH_MAX], struct stat *status);
