#pragma once

// Tests on a throwaway copy of the busybox guest root, and the file helpers they share.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files.h"

// rwxr-xr-x
inline constexpr std::filesystem::perms EXECUTABLE =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;

// Replaces the content of `path` and sets its mode.
void write_file(const std::string &path, const std::string &content, std::filesystem::perms mode);

// A fresh directory `top` with a copy of the guest root at `root` and an empty directory for
// ovrin's temporary files at `temp`, all removed after the test. A fixture that sets up more
// calls this SetUp first, in ASSERT_NO_FATAL_FAILURE.
class GuestRootTest : public testing::Test
{
  protected:
    // `name` goes into the name of the directory, to tell whose it is.
    explicit GuestRootTest(std::string name) : name_(std::move(name)) {}

    void SetUp() override;
    void TearDown() override;

    // Copies the build's guest program `program` ("exec_probe-static") to `guest_path`.
    void install(const std::string &program, const std::string &guest_path);

    std::string top, root, temp;

  private:
    std::string name_;
};
