#include "guest_root.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace fs = std::filesystem;

void write_file(const std::string &path, const std::string &content, fs::perms mode)
{
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

void GuestRootTest::SetUp()
{
    top = make_temp_dir(name_);
    ASSERT_FALSE(top.empty()) << name_;
    root = top + "/root";
    temp = top + "/temp";
    std::error_code error;
    fs::copy(guest_rootfs(), root, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             error);
    ASSERT_FALSE(error) << error.message();
    fs::create_directories(temp);
}

void GuestRootTest::TearDown()
{
    if (!top.empty())
        remove_tree(top);
}

void GuestRootTest::install(const std::string &program, const std::string &guest_path)
{
    std::error_code error;
    fs::copy_file(guest_program(program), root + guest_path, error);
    ASSERT_FALSE(error) << program << ": " << error.message();
}
