// Random guest paths over a small tree with links (looping, dangling, climbing, absolute):
// translated inside a guest root, the host path always stays inside that root; translated with
// the host's own root as the guest's, it names what the host's realpath names.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/talloc.h"
#include "fixture.h"
#include "fuzz_common.h"
#include "path/binding.h"
#include "path/path.h"
#include "tracee/tracee.h"

namespace
{

Tracee *rooted;
Tracee *host;
std::string root;

// Each input byte picks one piece, so that short inputs make paths that mean something.
const char *const PIECES[] = {"/",     "/",    ".",    "..",     "a",     "b",        "f",
                              "up",    "abs",  "loop", "escape", "rel",   "dangling", "x",
                              "chain", "self", "//",   "a/b/",   "../..", "closed"};
constexpr size_t NB_PIECES = sizeof(PIECES) / sizeof(PIECES[0]);

void make_tree(const std::string &top)
{
    for (const char *dir : {"", "/a", "/a/b", "/closed"})
        mkdir((top + dir).c_str(), 0755);
    int fd = open((top + "/f").c_str(), O_WRONLY | O_CREAT, 0644);
    close(fd);
    symlink("..", (top + "/a/up").c_str());
    symlink("/a", (top + "/abs").c_str());
    symlink("loop", (top + "/loop").c_str());
    symlink("../../../../..", (top + "/a/b/escape").c_str());
    symlink("a/b", (top + "/rel").c_str());
    symlink("nowhere", (top + "/dangling").c_str());
    symlink("rel/escape/abs", (top + "/chain").c_str());
    symlink("/proc/self", (top + "/self").c_str());
    chmod((top + "/closed").c_str(), 0);
}

Tracee *make_tracee(const std::string &root_path)
{
    Tracee *tracee = new_rooted_tracee(root_path);
    FUZZ_CHECK(tracee != nullptr);
    tracee->pid = getpid();
    tracee->verbose = -1;
    FUZZ_CHECK(initialize_bindings(tracee) == 0);
    return tracee;
}

bool inside(const std::string &top, const char *path)
{
    Comparison comparison = compare_paths(top.c_str(), path);
    return comparison == PATHS_ARE_EQUAL || comparison == PATH1_IS_PREFIX;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static TempDir dir("fuzz-canon");
    root = dir.path + "/rootfs";
    make_tree(root);
    rooted = make_tracee(root);
    host = make_tracee("/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path;
    for (size_t i = 0; i < size && path.size() < 6000; i++) {
        if (i > 0 && data[i - 1] % 3 != 0 && path.back() != '/')
            path += '/';
        path += PIECES[data[i] % NB_PIECES];
    }

    for (FinalName final_name : {FOLLOW_LINK, KEEP_LINK, KEEP_NAME}) {
        char result[OVRIN_PATH_MAX];
        int status = translate_path(rooted, result, AT_FDCWD, path.c_str(), final_name);
        FUZZ_CHECK(status <= 0);
        // Only a root given to a call that creates or removes it stays the host's, which the
        // kernel refuses whatever it is.
        if (status == 0 && !(final_name == KEEP_NAME && strcmp(result, "/") == 0))
            FUZZ_CHECK(inside(root, result));
        talloc_free_children(rooted->ctx);
    }

    // The same path below the tree, with the host's root as the guest's: /proc/self is the
    // tracee's, here this very process, so the host agrees. Descriptor links are left alone.
    if (path.size() > 1000)
        return 0;
    std::string absolute = root + "/" + path;
    char expected[PATH_MAX];
    if (realpath(absolute.c_str(), expected) != nullptr) {
        char result[OVRIN_PATH_MAX];
        FUZZ_CHECK(translate_path(host, result, AT_FDCWD, absolute.c_str(), FOLLOW_LINK) == 0);
        chop_finality(result);
        if (strcmp(result, expected) != 0) {
            fprintf(stderr, "%s: ovrin %s, realpath %s\n", absolute.c_str(), result, expected);
            abort();
        }
        talloc_free_children(host->ctx);
    }
    return 0;
}
