#include "guest_root.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "harness.h"

namespace fs = std::filesystem;

std::string make_temp_dir(const std::string &name)
{
    std::string pattern = "/tmp/ovrin-" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return "";
    char canonical[PATH_MAX];
    return realpath(pattern.c_str(), canonical) != nullptr ? canonical : pattern;
}

void remove_tree(const std::string &path)
{
    // Tests make directories read-only, and a failing run can leave placeholders of mode 0.
    std::error_code error;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // Links are never followed: one may loop or point anywhere.
        if (!it->is_symlink(error) && it->is_directory(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(path, error);
}

std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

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
