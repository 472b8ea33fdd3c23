#pragma once

// Files and directories whose names begin with ".ovrin" left out of the guest's directory
// listings (-H); they stay reachable by name.

#include "tracee/extension.h"

int hidden_files_callback(Extension *extension, ExtEvent event, word_t data1, word_t data2);
