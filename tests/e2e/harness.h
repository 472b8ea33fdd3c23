#pragma once

// Runs the ovrin binary of this build on guest programs and collects what a user would see.

#include <string>
#include <vector>

struct RunResult {
    int status = -1; // exit status, or 128 + signal when killed
    std::string out;
    std::string err;
};

// Paths inside the build tree, found from this test program's own location.
std::string build_dir();
std::string ovrin_path();
std::string guest_program(const std::string &name);

// Runs ovrin with `args`, extra environment `env` ("NAME=value"), standard input closed.
// Kills it after `timeout_seconds` (reported as status -1).
RunResult run_ovrin(const std::vector<std::string> &args,
                    const std::vector<std::string> &env = {}, int timeout_seconds = 60);

// Processes whose parent is `pid` or that still run in the session of `pid`'s group.
bool processes_left_in_group(int process_group);
