// With -p a guest socket bound to a privileged port gets the port 2000 higher, clients of such
// ports on the local host are sent there, and what comes back from a moved destination shows the
// port the guest asked for. A row whose host port another program holds is skipped.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "guest_root.h"
#include "harness.h"

namespace
{

// Another program may take the port between the check and the guest's bind.
bool lost_port(const RunResult &run)
{
    return has(run.out, "EADDRINUSE") || has(run.out, "= -1, port");
}

// Whether `port` of the host is free for a TCP server (and for UDP on ::1 when `udp6`); when it
// is not, errno says why.
bool host_port_free(int port, bool udp6 = false)
{
    int fd = socket(udp6 ? AF_INET6 : AF_INET, udp6 ? SOCK_DGRAM : SOCK_STREAM, 0);
    // As the guest's servers do: connections that are closing don't count.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int status;
    if (udp6) {
        sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        status = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    } else {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        status = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    }
    int error = errno;
    close(fd);
    errno = error;
    return status == 0;
}

std::string attention(int port, int moved)
{
    return "\nATTENTION: A bind system call was requested on port: " + std::to_string(port) +
           "\nThe port has been changed. If connecting from outside the guest, use: " +
           std::to_string(moved) + "\n\n";
}

class PortSwitch : public GuestRootTest
{
  protected:
    PortSwitch() : GuestRootTest("port-switch") {}

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(GuestRootTest::SetUp());
        install("ports-static", "/bin/ports");
        write_file(root + "/etc/resolv.conf", "nameserver ::1\noptions timeout:1 attempts:1\n",
                   EXECUTABLE);
    }

    RunResult run(const std::vector<std::string> &command)
    {
        std::vector<std::string> args = {"-p", "-b", "/dev/null", "-r", root, "-w", "/"};
        args.insert(args.end(), command.begin(), command.end());
        return run_ovrin(args, {"OVRIN_TMP_DIR=" + temp}, 20);
    }
};

struct BindCase {
    const char *name;
    int port;
    std::string expected;
};

void PrintTo(const BindCase &test_case, std::ostream *out)
{
    *out << test_case.name;
}

const BindCase BIND_CASES[] = {
    {"PortZeroIsLeftAlone", 0, "bind(0) = 0, port ephemeral\n"},
    {"FirstUnprivilegedIsLeftAlone", 1024, "bind(1024) = 0, port 1024\n"},
    {"LastPrivilegedMoves", 1023, attention(1023, 3023) + "bind(1023) = 0, port 3023\n"},
    {"HttpMoves", 80, attention(80, 2080) + "bind(80) = 0, port 2080\n"},
};

class PortSwitchBind : public PortSwitch, public testing::WithParamInterface<BindCase>
{
};

TEST_P(PortSwitchBind, MovesOnlyPrivilegedPorts)
{
    const BindCase &test_case = GetParam();
    int host_port = test_case.port == 0 ? 0 : test_case.port == 1024 ? 1024 : test_case.port + 2000;
    if (host_port != 0 && !host_port_free(host_port))
        GTEST_SKIP() << "port " << host_port << " of the host: " << strerror(errno);
    RunResult run = this->run({"/bin/ports", "bind", std::to_string(test_case.port)});
    if (lost_port(run))
        GTEST_SKIP() << "the port was taken meanwhile: " << run.out;
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, test_case.expected);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortSwitchBind, testing::ValuesIn(BIND_CASES), CaseName());

// A guest server on port 80 of 0.0.0.0 is reached from the host on 2080 and by a guest client
// of 127.0.0.1:80, which sees the port it asked for.
TEST_F(PortSwitch, GuestServerIsReachedOnTheMovedPort)
{
    if (!host_port_free(2080))
        GTEST_SKIP() << "port 2080 of the host: " << strerror(errno);
    std::atomic<bool> stop = false;
    std::string from_host;
    std::thread client([&] {
        for (int i = 0; i < 200 && !stop && from_host.empty(); i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(2080);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0) {
                char line[16] = {};
                if (read(fd, line, sizeof(line) - 1) > 0)
                    from_host = line;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    RunResult run = this->run(
        {"/bin/sh", "-c", "/bin/ports serve 80 2 & /bin/ports connect 127.0.0.1 80; wait"});
    stop = true;
    client.join();
    if (lost_port(run))
        GTEST_SKIP() << "the port was taken meanwhile: " << run.out;
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out,
              attention(80, 2080) + "listening\ngot hello, peer port 80, guest's port 80\n");
    EXPECT_EQ(from_host, "hello\n");
}

// The C library's resolver sends to [::1]:53 and only takes a reply that comes from there.
TEST_F(PortSwitch, ResolverReachesAGuestNameServer)
{
    if (!host_port_free(2053, true))
        GTEST_SKIP() << "port 2053 of ::1 on the host: " << strerror(errno);
    RunResult run = this->run(
        {"/bin/sh", "-c", "/bin/ports dns-serve 53 & /bin/ports resolve example.test; wait"});
    if (lost_port(run))
        GTEST_SKIP() << "the port was taken meanwhile: " << run.out;
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, attention(53, 2053) + "listening\nexample.test has address 10.1.2.3\n");
}

// A host service on an unprivileged port is not taken for a moved one.
TEST_F(PortSwitch, HostServiceKeepsItsPort)
{
    int server = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(3000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, reinterpret_cast<sockaddr *>(&address), sizeof(address)) < 0 ||
        listen(server, 1) < 0) {
        close(server);
        GTEST_SKIP() << "port 3000 of the host is in use";
    }
    std::thread accepter([server] {
        int client = accept(server, nullptr, nullptr);
        if (client >= 0) {
            write(client, "hello\n", 6);
            close(client);
        }
    });
    RunResult run = this->run({"/bin/ports", "connect", "127.0.0.1", "3000"});
    shutdown(server, SHUT_RDWR);
    accepter.join();
    close(server);
    EXPECT_EQ(run.status, 0) << describe(run);
    EXPECT_EQ(run.out, "got hello, peer port 3000, guest's port 3000\n");
}

} // namespace
