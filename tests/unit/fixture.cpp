/*
 * Gives the unit tests files, a self-removing temporary directory and a tracee whose root is a
 * directory of the test's choosing. Both forms of TempDir::write end in the one that takes bytes.
 * It reports failure as "" and new_rooted_tracee as nullptr, so callers check the result before
 * going on.
 */
#include "fixture.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/talloc.h"
#include "path/binding.h"
#include "tracee/tracee.h"

bool exists(const std::string &path)
{
    struct stat statl;
    return lstat(path.c_str(), &statl) == 0;
}

mode_t mode_of(const std::string &path)
{
    struct stat statl;
    return lstat(path.c_str(), &statl) == 0 ? statl.st_mode : 0;
}

void write_file(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
        if (write(fd, content.data(), content.size()) < 0)
            perror("write");
        close(fd);
    }
}

std::string read_stream(FILE *file)
{
    std::string text;
    rewind(file);
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, count);
    return text;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // Resuming one character after a match counts overlaps: "aa" is found twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

TempDir::~TempDir()
{
    // An empty path means that no directory was made, so there is nothing to remove.
    if (!path.empty())
        remove_tree(path);
}

std::string TempDir::write(const std::string &name, const std::vector<unsigned char> &bytes,
                           mode_t mode) const
{
    std::string file = path + "/" + name;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return "";
    // A short write counts as a failure too, not just -1.
    bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    // open applies the umask, and ignores the mode when the file already exists, so the mode is
    // set again here.
    chmod(file.c_str(), mode);
    return written ? file : "";
}

std::string TempDir::write(const std::string &name, const std::string &text, mode_t mode) const
{
    return write(name, std::vector<unsigned char>(text.begin(), text.end()), mode);
}

// The caller owns the tracee and releases it with talloc_free.
Tracee *new_rooted_tracee(const std::string &root)
{
    Tracee *tracee = new_dummy_tracee(nullptr);
    if (tracee == nullptr)
        return nullptr;
    tracee->tool_name = "ovrin";
    tracee->fs->cwd = dup_string(tracee->fs, "/", "$cwd");
    if (new_binding(tracee, root.c_str(), "/", true) == nullptr) {
        talloc_free(tracee);
        return nullptr;
    }
    return tracee;
}
