// The table of the names guest sockets were bound with: bounded, latest bind first.

#include <gtest/gtest.h>

#include <string>

#include "syscall/socket_names.h"

namespace
{

class SocketNames : public testing::Test
{
  protected:
    void SetUp() override { forget_socket_names(); }
    void TearDown() override { forget_socket_names(); }
};

TEST_F(SocketNames, LatestBindOfAHostPathWins)
{
    remember_socket_name("/root/tmp/s", "s");
    EXPECT_STREQ(find_socket_name("/root/tmp/s"), "s");
    remember_socket_name("/root/tmp/s", "/tmp/s");
    EXPECT_STREQ(find_socket_name("/root/tmp/s"), "/tmp/s");
    // A name the guest sees as the kernel does takes no entry, and drops the older one.
    remember_socket_name("/root/tmp/s", "/root/tmp/s");
    EXPECT_EQ(find_socket_name("/root/tmp/s"), nullptr);
    EXPECT_EQ(find_socket_name("/root/tmp"), nullptr);
}

TEST_F(SocketNames, LinkNamesInUseAreKnown)
{
    remember_socket_name("/tmp/ovrin-1-abcdef/s", "/deep/s");
    EXPECT_TRUE(is_under_socket_name("/tmp/ovrin-1-abcdef"));
    EXPECT_TRUE(is_under_socket_name("/tmp/ovrin-1-abcdef/s"));
    EXPECT_FALSE(is_under_socket_name("/tmp/ovrin-1-abcde"));
    EXPECT_FALSE(is_under_socket_name("/tmp/ovrin-1-abcdef/s/t"));
}

TEST_F(SocketNames, TheLeastRecentlyUsedGoFirst)
{
    constexpr int MANY = 5000;
    remember_socket_name("/h/kept", "kept");
    for (int i = 0; i < MANY; i++) {
        remember_socket_name(("/h/" + std::to_string(i)).c_str(), std::to_string(i).c_str());
        // Looked up now and then, it stays.
        if (i % 100 == 0) {
            EXPECT_STREQ(find_socket_name("/h/kept"), "kept");
        }
    }
    EXPECT_EQ(find_socket_name("/h/0"), nullptr);
    EXPECT_STREQ(find_socket_name(("/h/" + std::to_string(MANY - 1)).c_str()),
                 std::to_string(MANY - 1).c_str());
}

} // namespace
