#pragma once

// The size of a symbolic link, as lstat and its kin report it, made the length of its target
// (-L): some host file systems report another (sysfs reports 0).

#include "tracee/extension.h"

int fix_symlink_size_callback(Extension *extension, ExtEvent event, word_t data1, word_t data2);
