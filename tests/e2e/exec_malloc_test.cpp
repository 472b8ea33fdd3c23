// Programs that allocate a lot live on the emulated break: busybox sort and gzip of a 50 MB
// file in the guest give the bytes that the same busybox gives natively.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "harness.h"

namespace fs = std::filesystem;

namespace
{

constexpr size_t FILE_SIZE = 50 * 1024 * 1024;

// Lines of 1 to 80 letters, the same every time.
void write_text(const std::string &path)
{
    std::ofstream file(path, std::ios::binary);
    std::string chunk;
    uint64_t state = 0x2545f4914f6cdd1d;
    size_t written = 0;
    while (written < FILE_SIZE) {
        chunk.clear();
        while (chunk.size() < 1 << 20) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            size_t length = 1 + (state >> 33) % 80;
            for (size_t i = 0; i < length; i++) {
                state = state * 6364136223846793005u + 1442695040888963407u;
                chunk += static_cast<char>('a' + (state >> 40) % 26);
            }
            chunk += '\n';
        }
        file << chunk;
        written += chunk.size();
    }
}

bool same_content(const std::string &path1, const std::string &path2)
{
    std::ifstream file1(path1, std::ios::binary), file2(path2, std::ios::binary);
    if (!file1 || !file2)
        return false;
    std::vector<char> buffer1(1 << 20), buffer2(1 << 20);
    for (;;) {
        file1.read(buffer1.data(), buffer1.size());
        file2.read(buffer2.data(), buffer2.size());
        if (file1.gcount() != file2.gcount() ||
            !std::equal(buffer1.begin(), buffer1.begin() + file1.gcount(), buffer2.begin()))
            return false;
        if (file1.gcount() == 0)
            return true;
    }
}

class MallocHeavy : public testing::Test
{
  protected:
    void SetUp() override
    {
        char name[] = "/tmp/ovrin-exec-malloc-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        top = name;
    }

    // 150 MB of files.
    void TearDown() override
    {
        std::error_code error;
        fs::remove_all(top, error);
    }

    std::string top;
};

TEST_F(MallocHeavy, SortAndGzipOfFiftyMegabytesMatchTheNativeRun)
{
    std::string root = top + "/root";
    std::error_code error;
    fs::copy(build_dir() + "/tests/rootfs", root,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    ASSERT_FALSE(error) << error.message();
    fs::create_directories(top + "/temp");
    write_text(root + "/tmp/big");

    RunResult result = run_ovrin({"-r", root, "-w", "/tmp", "/bin/sh", "-c",
                                  "sort big > sorted && gzip -c big > big.gz && echo done"},
                                 {"OVRIN_TMP_DIR=" + top + "/temp"}, 600);
    EXPECT_EQ(result.status, 0) << describe(result);
    EXPECT_EQ(result.out, "done\n") << describe(result);

    std::string busybox = root + "/bin/busybox";
    std::string native = "cd " + root + "/tmp && " + busybox + " sort big > " + top +
                         "/sorted && " + busybox + " gzip -c big > " + top + "/big.gz";
    ASSERT_EQ(system(native.c_str()), 0);
    EXPECT_TRUE(same_content(root + "/tmp/sorted", top + "/sorted"));
    EXPECT_TRUE(same_content(root + "/tmp/big.gz", top + "/big.gz"));
}

} // namespace
