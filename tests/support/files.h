#pragma once

// The file helpers that the unit and end-to-end tests share.

#include <cstdio>
#include <functional>
#include <string>

// A fresh directory /tmp/ovrin-NAME-XXXXXX, by its canonical path; "" on failure.
std::string make_temp_dir(const std::string &name);

// Removes `path` with everything below it, whatever the modes of its directories.
void remove_tree(const std::string &path);

// The whole content of `path`, or "" when it can't be read.
std::string read_file(const std::string &path);

// What `print` writes to the stream it is given.
std::string printed(const std::function<void(FILE *)> &print);
