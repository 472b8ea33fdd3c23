#include "files.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

std::string printed(const std::function<void(FILE *)> &print)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    print(out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}
