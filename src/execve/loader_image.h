#pragma once

// The loader's file image, carried by the tracer as data (src/loader/).

#include <cstddef>

#include "common/types.h"

// The bytes of the loader executable and their number.
const unsigned char *get_loader_image(size_t *size);

// Writes the loader into a new executable file at `path` (replacing any file there).
// 0 or a negative errno value; a partly written file is removed.
int write_loader_image(const char *path);

// The address of the loader's symbol `name` minus its entry point, or -ENOENT when the image
// has no such symbol (a negative value read as a word).
long find_loader_symbol_offset(const char *name);

// Distance from the loader's entry point to its store stub, looked up once in the image.
word_t get_loader_stub_offset();
