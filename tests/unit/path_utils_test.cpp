// Path comparison, joining, prefix substitution and finality chopping.

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "path/path.h"

namespace
{

struct CompareCase {
    const char *path1;
    const char *path2;
    Comparison expected;
};

// Prefixes count by whole components: "/run/host" is a prefix of "/run/host/usr" but unrelated to
// "/run/hostage". A trailing slash makes no difference, and several pairs appear in both orders
// because the result says which side is the prefix.
TEST(PathUtils, ComparePaths)
{
    const CompareCase cases[] = {
        {"/", "/", PATHS_ARE_EQUAL},
        {"/a", "/a", PATHS_ARE_EQUAL},
        {"/a/", "/a", PATHS_ARE_EQUAL},
        {"/a", "/a/", PATHS_ARE_EQUAL},
        {"/a", "/a/b", PATH1_IS_PREFIX},
        {"/a/", "/a/b", PATH1_IS_PREFIX},
        {"/a/b", "/a", PATH2_IS_PREFIX},
        {"/", "/usr", PATH1_IS_PREFIX},
        {"/usr", "/", PATH2_IS_PREFIX},
        {"/a", "/ab", PATHS_ARE_UNRELATED},
        {"/ab", "/a", PATHS_ARE_UNRELATED},
        {"/run/hostage", "/run/host", PATHS_ARE_UNRELATED},
        {"/run/host", "/run/hostage", PATHS_ARE_UNRELATED},
        {"/run/host", "/run/host/usr", PATH1_IS_PREFIX},
        {"/a/b", "/a/c", PATHS_ARE_UNRELATED},
        {"/proc", "/proc/1/fd", PATH1_IS_PREFIX},
        {"/proc", "/procfs", PATHS_ARE_UNRELATED},
    };
    for (const CompareCase &c : cases)
        EXPECT_EQ(compare_paths(c.path1, c.path2), c.expected) << c.path1 << " vs " << c.path2;
}

TEST(PathUtils, ComparePathsHonoursExplicitLengths)
{
    // Only the given lengths count: "/usr/lib" cut to "/usr" is a prefix of "/usr/bin".
    EXPECT_EQ(compare_paths2("/usr/lib", 4, "/usr/bin", 8), PATH1_IS_PREFIX);
    // With both lengths at 4, each path is read as "/usr", so they are equal although the strings
    // differ further on.
    EXPECT_EQ(compare_paths2("/usr/lib", 4, "/usr/bin", 4), PATHS_ARE_EQUAL);
}

struct JoinCase {
    const char *pieces[3];
    const char *expected;
};

// One slash separates two pieces, whether neither, one or both of them bring it. Slashes inside a
// piece stay as they are, as "////run///host" shows.
TEST(PathUtils, JoinPaths)
{
    const JoinCase cases[] = {
        {{"/", "usr", nullptr}, "/usr"},
        {{"/", "/usr", nullptr}, "/usr"},
        {{"/usr/", "/bin", nullptr}, "/usr/bin"},
        {{"/usr", "bin", "ls"}, "/usr/bin/ls"},
        {{"/usr", nullptr, "ls"}, "/usr/ls"},
        {{"bin", "ls", nullptr}, "bin/ls"},
        {{".", "ls", nullptr}, "./ls"},
        {{"/usr", "/", nullptr}, "/usr/"},
        {{"/", "/", nullptr}, "/"},
        {{"/usr", "/.", nullptr}, "/usr/."},
        {{"////run///host", "usr", nullptr}, "////run///host/usr"},
    };
    for (const JoinCase &c : cases) {
        char result[OVRIN_PATH_MAX];
        // The count is 3 for every case, so a null piece has to be skipped, also in the middle:
        // "/usr", null, "ls" gives "/usr/ls".
        ASSERT_EQ(join_paths(3, result, c.pieces[0], c.pieces[1], c.pieces[2]), 0) << c.expected;
        EXPECT_STREQ(result, c.expected);
    }
}

TEST(PathUtils, JoinPathsLimitIs4094Characters)
{
    char result[OVRIN_PATH_MAX];
    std::string head = "/" + std::string(4000, 'a');

    // The head has 4001 characters and the added slash is one more, so 92 remain: 4001 + 1 + 92 =
    // 4094. The next string has 93 and reaches 4095, which is refused.
    std::string fits(4094 - head.size() - 1, 'b');
    ASSERT_EQ(join_paths(2, result, head.c_str(), fits.c_str()), 0);
    EXPECT_EQ(strlen(result), 4094u);

    std::string too_long(4095 - head.size() - 1, 'b');
    EXPECT_EQ(join_paths(2, result, head.c_str(), too_long.c_str()), -ENAMETOOLONG);
}

struct SubstituteCase {
    const char *path;
    const char *old_prefix;
    const char *new_prefix;
    const char *expected;
};

// The old prefix is given only by its length, and the path is rewritten in place. A root on either
// side needs care: "/data/rootfs/etc" with "/" as the new prefix becomes "/etc", not "//etc", and
// "/" moved under "/data/rootfs" gets no trailing slash.
TEST(PathUtils, SubstitutePathPrefix)
{
    const SubstituteCase cases[] = {
        {"/data/rootfs/etc", "/data/rootfs", "/", "/etc"},
        {"/data/rootfs", "/data/rootfs", "/", "/"},
        {"/etc/passwd", "/", "/data/rootfs", "/data/rootfs/etc/passwd"},
        {"/", "/", "/data/rootfs", "/data/rootfs"},
        {"/mnt/sd/b", "/mnt/sd", "/sdcard", "/sdcard/b"},
        {"/sdcard/b", "/sdcard", "/mnt/sd", "/mnt/sd/b"},
        {"/sdcard", "/sdcard", "/mnt/sd", "/mnt/sd"},
    };
    for (const SubstituteCase &c : cases) {
        // The result may be longer than the input, so the buffer has the full size and not just
        // that of the case's path.
        char path[OVRIN_PATH_MAX];
        strcpy(path, c.path);
        int length =
            substitute_path_prefix(path, strlen(c.old_prefix), c.new_prefix, strlen(c.new_prefix));
        EXPECT_STREQ(path, c.expected) << c.path;
        EXPECT_EQ(length, static_cast<int>(strlen(c.expected))) << c.path;
    }
}

TEST(PathUtils, SubstitutePathPrefixOverflowLeavesPathUnchanged)
{
    const std::string prefix = "/" + std::string(99, 'p');
    char path[OVRIN_PATH_MAX];

    // 4095 characters still fit (with the terminator); 4096 don't.
    std::string fits = "/a/" + std::string(4095 - prefix.size() - 1, 'x');
    // This path has 3 + 3994 = 3997 characters. Replacing the 2 of "/a" by the prefix's 100 gives
    // 4095.
    strcpy(path, fits.c_str());
    EXPECT_EQ(substitute_path_prefix(path, 2, prefix.c_str(), prefix.size()), 4095);

    std::string too_long = "/a/" + std::string(4096 - prefix.size() - 1, 'x');
    strcpy(path, too_long.c_str());
    EXPECT_EQ(substitute_path_prefix(path, 2, prefix.c_str(), prefix.size()), -ENAMETOOLONG);
    // An overflow must be detected before anything is moved, so that the caller still has its old
    // path after the error.
    EXPECT_TRUE(path == too_long);

    // Prepending to the whole path (old prefix "/") has the same limit.
    std::string whole = "/" + std::string(4095 - prefix.size(), 'y');
    // The path has 3996 characters and keeps its leading slash behind the prefix, so the result
    // would be 3996 + 100 = 4096, one too many.
    strcpy(path, whole.c_str());
    EXPECT_EQ(substitute_path_prefix(path, 1, prefix.c_str(), prefix.size()), -ENAMETOOLONG);
    EXPECT_TRUE(path == whole);
}

// Only a final "/" or "/." is cut, and the root keeps its slash. A dot that ends a longer name, as
// in "/a/b.", and a final ".." stay.
TEST(PathUtils, ChopFinality)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/.", "/"},        {"/a/.", "/a"},     {"/a/", "/a"},    {"/", "/"},
        {"/a/b.", "/a/b."}, {"/a/..", "/a/.."}, {"/a/b", "/a/b"}, {"a.", "a."},
    };
    for (const auto &[input, expected] : cases) {
        char path[OVRIN_PATH_MAX];
        // The function edits its argument, so it gets a copy and not the string literal.
        strcpy(path, input);
        chop_finality(path);
        EXPECT_STREQ(path, expected) << input;
    }
}

} // namespace
