#pragma once

// Missing components on the way to a binding's guest path: created as placeholders in the guest
// root file system, or inside a private glue directory bound over the missing path.

#include <sys/types.h>

#include "path/path.h"

struct Tracee;

mode_t build_glue(Tracee *tracee, const char *guest_path, const char *host_path, Finality finality);
int remove_placeholder(char *path);
