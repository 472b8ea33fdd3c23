// The run's record of files of the fake root: its table, its bound, the lines of its state file,
// and the access decisions made from it.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "extension/fake_files.h"
#include "extension/fake_root_files.h"

namespace
{

HostFile host_file(uint64_t dev, uint64_t ino)
{
    HostFile file = {};
    file.key = {dev, ino};
    file.stamp = {STAMP_BIRTH, static_cast<int64_t>(ino), 7};
    file.mode = S_IFREG | 0644;
    file.uid = 4242; // not the user's: owners are kept as given
    file.gid = 4242;
    return file;
}

FileFacts owner(uint32_t uid)
{
    FileFacts facts = {};
    facts.known = FACT_UID;
    facts.uid = uid;
    return facts;
}

class FileRecordTest : public testing::Test
{
  protected:
    void TearDown() override { clear_file_record(); }
};

// Many entries in few slots' runs, added and removed in any order, are all found again: what
// a removal moves back stays reachable.
TEST_F(FileRecordTest, FindsWhatWasLeftAfterRemovals)
{
    std::mt19937 random(24);
    std::map<uint64_t, uint32_t> expected;
    for (int round = 0; round < 20000; round++) {
        uint64_t ino = random() % 3000;
        uint64_t dev = ino % 3;
        if (random() % 3 == 0) {
            forget_file({dev, ino});
            expected.erase(ino);
        } else {
            auto uid = static_cast<uint32_t>(random());
            ASSERT_EQ(record_file_facts(host_file(dev, ino), owner(uid), nullptr), 0);
            expected[ino] = uid;
        }
    }
    EXPECT_EQ(recorded_file_count(), expected.size());
    for (uint64_t ino = 0; ino < 3000; ino++) {
        FileStamp stamp;
        const FileFacts *facts = find_file_facts({ino % 3, ino}, &stamp);
        auto found = expected.find(ino);
        if (found == expected.end()) {
            EXPECT_EQ(facts, nullptr) << ino;
            continue;
        }
        ASSERT_NE(facts, nullptr) << ino;
        EXPECT_EQ(facts->uid, found->second);
        EXPECT_EQ(stamp, host_file(ino % 3, ino).stamp);
    }
    // The same inode on another device is another file.
    EXPECT_EQ(find_file_facts({7, 1}), nullptr);
}

// Past the bound nothing new is kept, while what is kept can still change.
TEST_F(FileRecordTest, StaysWithinItsBound)
{
    for (uint64_t ino = 1; ino <= MAX_RECORDED_FILES; ino++)
        ASSERT_EQ(record_file_facts(host_file(1, ino), owner(1), "/f"), 0);
    EXPECT_EQ(record_file_facts(host_file(1, 0), owner(2), nullptr), -ENOSPC);
    EXPECT_EQ(find_file_facts({1, 0}), nullptr);
    EXPECT_EQ(record_file_facts(host_file(1, 5), owner(3), nullptr), 0);
    EXPECT_EQ(find_file_facts({1, 5})->uid, 3u);
    EXPECT_EQ(recorded_file_count(), MAX_RECORDED_FILES);

    // Facts that know nothing take the entry out, which makes room again.
    EXPECT_EQ(record_file_facts(host_file(1, 5), FileFacts{}, nullptr), 0);
    EXPECT_EQ(find_file_facts({1, 5}), nullptr);
    EXPECT_EQ(record_file_facts(host_file(1, 0), owner(2), nullptr), 0);
}

TEST(FakeStateLine, GoesAndComesBack)
{
    StateLine lines[3] = {};
    lines[0].ino = 12;
    lines[0].stamp = {STAMP_BIRTH, 1798940381, 5};
    lines[0].facts = {FACT_UID | FACT_GID, 0, 4294967294u, 0, 0, 0, 0};
    snprintf(lines[0].path, sizeof(lines[0].path), "/usr/share/x/f");
    lines[1].ino = UINT64_MAX;
    lines[1].stamp = {STAMP_GENERATION, 99, 0};
    lines[1].facts = {FACT_MODE | FACT_NODE, 0, 0, 04755, S_IFBLK, 4095, 1048575};
    snprintf(lines[1].path, sizeof(lines[1].path), "/a b\\c\n\td\x7f\xc3\xa9");
    lines[2].ino = 3;
    lines[2].stamp = {STAMP_NONE, 0, 0};
    lines[2].facts = {FACT_NODE, 0, 0, 0, S_IFCHR, 1, 3};
    snprintf(lines[2].path, sizeof(lines[2].path), "/");

    const char *texts[3] = {"12 b1798940381.000000005 0 4294967294 - - /usr/share/x/f",
                            "18446744073709551615 g99 - - 4755 b4095,1048575 "
                            "/a\\040b\\134c\\012\\011d\\177\\303\\251",
                            "3 - - - - c1,3 /"};
    for (int i = 0; i < 3; i++) {
        char text[MAX_STATE_LINE];
        format_state_line(lines[i], text);
        EXPECT_STREQ(text, texts[i]);
        StateLine back;
        ASSERT_TRUE(parse_state_line(text, &back)) << text;
        EXPECT_EQ(back.ino, lines[i].ino);
        EXPECT_EQ(back.stamp, lines[i].stamp);
        EXPECT_EQ(memcmp(&back.facts, &lines[i].facts, sizeof(FileFacts)), 0) << text;
        EXPECT_STREQ(back.path, lines[i].path);
    }
}

TEST(FakeStateLine, RefusesWhatItDoesNotWrite)
{
    const char *bad[] = {
        "",
        "12",
        "-1 - 1 - - - /a",
        "12 - 1 - - - a",            // a relative path
        "12 - 1 - - - ",             // no path
        "12 - - - - - /a",           // an entry that knows nothing
        "12 b5.12345678 1 - - - /a", // eight digits of nanoseconds
        "12 b5 1 - - - /a",
        "12 x5 1 - - - /a",
        "12 - 4294967295 - - - /a", // no ID: "unchanged"
        "12 - 1 - 10000 - /a",      // past 07777
        "12 - 1 - 0648 - /a",
        "12 - - - - c4096,1 /a", // a major past 12 bits
        "12 - - - - p1,1 /a",
        "12 - - - - c1 /a",
        "12 - 1  - - - /a",
        "12 - 1 - - - /a b",    // a raw space
        "12 - 1 - - - /a\\000", // a NUL
        "12 - 1 - - - /a\\4",
        "12 - +1 - - - /a",
    };
    for (const char *text : bad) {
        StateLine line;
        EXPECT_FALSE(parse_state_line(text, &line)) << text;
    }
}

struct AccessCase {
    uint32_t uid, gid, owner, group, mode;
    int wanted;
    int expected;
};

TEST(FakeAccess, DecidesAsTheKernel)
{
    const AccessCase cases[] = {
        // Root reads and writes anything, and runs what someone may run.
        {0, 0, 5, 5, S_IFREG | 0000, R_OK | W_OK, 0},
        {0, 0, 5, 5, S_IFREG | 0000, X_OK, -EACCES},
        {0, 0, 5, 5, S_IFREG | 0001, X_OK, 0},
        {0, 0, 5, 5, S_IFDIR | 0000, X_OK, 0},
        // The owner's bits for the owner, even when the group's or others' would allow more.
        {5, 9, 5, 9, S_IFREG | 0077, R_OK, -EACCES},
        {5, 9, 5, 9, S_IFREG | 0600, R_OK | W_OK, 0},
        {5, 9, 5, 9, S_IFREG | 0600, X_OK, -EACCES},
        // The group's for a member, others' for the rest.
        {6, 9, 5, 9, S_IFREG | 0640, R_OK, 0},
        {6, 9, 5, 9, S_IFREG | 0640, W_OK, -EACCES},
        {6, 8, 5, 9, S_IFREG | 0640, R_OK, -EACCES},
        {6, 8, 5, 9, S_IFREG | 0604, R_OK, 0},
        // Existence is no permission.
        {6, 8, 5, 9, S_IFREG | 0000, F_OK, 0},
    };
    for (const AccessCase &c : cases)
        EXPECT_EQ(decide_access(c.uid, c.gid, c.owner, c.group, c.mode, c.wanted), c.expected)
            << c.uid << " " << c.gid << " " << c.owner << " " << c.group << " " << std::oct
            << c.mode << " " << c.wanted;
}

} // namespace
