// Programs that allocate a lot live on the emulated break: busybox sort and gzip of a 50 MB
// file in the guest give the bytes that the same busybox gives natively.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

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

// The test leaves 150 MB of files, which go with the directory.
class MallocHeavy : public GuestRootTest
{
  protected:
    MallocHeavy() : GuestRootTest("exec-malloc") {}
};

TEST_F(MallocHeavy, SortAndGzipOfFiftyMegabytesMatchTheNativeRun)
{
    write_text(root + "/tmp/big");

    RunResult result = run_ovrin({"-r", root, "-w", "/tmp", "/bin/sh", "-c",
                                  "sort big > sorted && gzip -c big > big.gz && echo done"},
                                 {"OVRIN_TMP_DIR=" + temp}, 600);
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
