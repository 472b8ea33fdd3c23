// The kernel-compatibility extension's parsing of its option, and which calls it has the
// tracer's filter stop or refuse, on this host and on a host said to be older than any release.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <talloc.h>

#include "arch/sysnum.h"
#include "extension/kernel_compat.h"
#include "extension/port_switch.h"
#include "tracee/tracee.h"
#include "tracer/filter.h"

namespace
{

TEST(ReleaseNumber, ReadsUpToThreeParts)
{
    const std::pair<const char *, int32_t> cases[] = {
        {"2.6.16", 132624},
        {"3.2", 197120},
        {"9.0", 9 << 16},
        {"5.10.0-21-amd64", (5 << 16) + (10 << 8)},
        {"", 0},
        {"6", 6 << 16},
        {"2.6.29.1", 132637},
        {"x.y", 0},
    };
    for (const auto &[text, number] : cases)
        EXPECT_EQ(release_number(text), number) << text;
}

TEST(ParseUtsname, BackslashFormFillsEveryField)
{
    KernelCompat config = {};
    ASSERT_EQ(parse_utsname(&config, "\\s\\n\\2.6.32-x\\v\\m\\d\\0x1f\\rest"), 0);
    EXPECT_STREQ(config.identity.sysname, "s");
    EXPECT_STREQ(config.identity.nodename, "n");
    EXPECT_STREQ(config.identity.release, "2.6.32-x");
    EXPECT_STREQ(config.identity.version, "v");
    EXPECT_STREQ(config.identity.machine, "m");
    EXPECT_STREQ(config.identity.domainname, "d");
    EXPECT_EQ(config.hwcap, 0x1fu);
    EXPECT_EQ(config.emulated_release, (2 << 16) + (6 << 8) + 32);

    ASSERT_EQ(parse_utsname(&config, "\\s\\n\\r\\v\\m\\d\\-1\\"), 0);
    EXPECT_EQ(config.hwcap, static_cast<word_t>(-1));
    // A field of more than 64 characters is cut, in both forms.
    std::string text = "\\" + std::string(80, 's') + "\\n\\r\\v\\m\\d\\0\\";
    ASSERT_EQ(parse_utsname(&config, text.c_str()), 0);
    EXPECT_EQ(std::string(config.identity.sysname), std::string(64, 's'));
}

class KompatFilter : public testing::Test
{
  protected:
    void TearDown() override
    {
        talloc_free(tracee);
        unsetenv("OVRIN_FORCE_KOMPAT");
    }

    FilterVerdict verdict(const char *release, Sysnum sysnum, bool force)
    {
        talloc_free(tracee);
        if (force)
            setenv("OVRIN_FORCE_KOMPAT", "1", 1);
        else
            unsetenv("OVRIN_FORCE_KOMPAT");
        tracee = new_dummy_tracee(nullptr);
        EXPECT_EQ(initialize_extension(tracee, kompat_callback, release), 0);
        return filter_verdict(tracee, sysnum);
    }

    Tracee *tracee = nullptr;
};

// On a current host no call gets a stop for a rule that cannot apply; the identity calls and
// execve do.
TEST_F(KompatFilter, ThisHostStopsOnlyForTheIdentityAndTheVector)
{
    for (Sysnum sysnum : {PR_futex, PR_openat, PR_newfstatat, PR_socket, PR_accept4, PR_dup3,
                          PR_pipe2, PR_fcntl, PR_linkat}) {
        EXPECT_EQ(verdict("3.2", sysnum, false), filter_verdict(nullptr, sysnum))
            << stringify_sysnum(sysnum);
    }
    for (Sysnum sysnum : {PR_uname, PR_sethostname, PR_setdomainname, PR_execve})
        EXPECT_EQ(verdict("3.2", sysnum, false), FILTER_TRACE_EXIT) << stringify_sysnum(sysnum);
}

// With every rule in force, the calls whose rule exists on this processor stop, up to the exit
// where descriptors get their flags; private futexes are never emulated then.
TEST_F(KompatFilter, ForcedRulesStopWhereTheyApply)
{
    EXPECT_EQ(verdict("3.2", PR_accept4, true), FILTER_TRACE_EXIT);
    EXPECT_EQ(verdict("3.2", PR_socket, true), FILTER_TRACE_EXIT);
    EXPECT_EQ(verdict("3.2", PR_openat, true), FILTER_TRACE_EXIT);
    EXPECT_EQ(verdict("3.2", PR_futex, true), filter_verdict(nullptr, PR_futex));
    bool has_dup2 = detranslate_sysnum(ABI_NATIVE, PR_dup2) != static_cast<word_t>(-1);
    EXPECT_EQ(verdict("3.2", PR_dup3, true),
              has_dup2 ? FILTER_TRACE_EXIT : filter_verdict(nullptr, PR_dup3));
    // Before the release that brought them, the calls are left alone.
    EXPECT_EQ(verdict("2.6.26", PR_socket, true), filter_verdict(nullptr, PR_socket));
}

// The flags of fstatat that the release lacks are refused by the filter itself, without a stop;
// those the C library's fstat needs pass.
TEST_F(KompatFilter, RefusesTheStatFlagsOfLaterReleases)
{
    // AArch64 calls it fstatat64.
    Sysnum fstatat = detranslate_sysnum(ABI_NATIVE, PR_newfstatat) != static_cast<word_t>(-1)
                         ? PR_newfstatat
                         : PR_fstatat64;
    verdict("3.2", fstatat, false);
    ASSERT_EQ(prepare_syscall_filter(tracee), 0);
    const std::vector<sock_filter> &program = prepared_syscall_filter();
    auto answer = [&](uint32_t flags) {
        seccomp_data data = {};
        data.nr = static_cast<int>(detranslate_sysnum(ABI_NATIVE, fstatat));
#if defined(__x86_64__)
        data.arch = AUDIT_ARCH_X86_64;
#else
        data.arch = AUDIT_ARCH_AARCH64;
#endif
        data.args[3] = flags;
        // The head that refuses comes first and uses nothing but loads, jumps and returns.
        uint32_t accumulator = 0;
        for (size_t pc = 0; pc < program.size(); pc++) {
            const sock_filter &op = program[pc];
            if (op.code == (BPF_LD | BPF_W | BPF_ABS))
                memcpy(&accumulator, reinterpret_cast<const char *>(&data) + op.k, 4);
            else if (op.code == (BPF_JMP | BPF_JEQ | BPF_K))
                pc += accumulator == op.k ? op.jt : op.jf;
            else if (op.code == (BPF_JMP | BPF_JSET | BPF_K))
                pc += (accumulator & op.k) != 0 ? op.jt : op.jf;
            else if (op.code == (BPF_RET | BPF_K))
                return op.k;
            else
                return SECCOMP_RET_ALLOW; // past the head: not refused
        }
        return SECCOMP_RET_ALLOW;
    };
    EXPECT_EQ(answer(0x2000), SECCOMP_RET_ERRNO | EINVAL);
    EXPECT_EQ(answer(0x4100), SECCOMP_RET_ERRNO | EINVAL);
    for (uint32_t kept : {0u, 0x100u, 0x800u, 0x1000u, 0x1900u})
        EXPECT_NE(answer(kept), SECCOMP_RET_ERRNO | EINVAL) << kept;
}

TEST(PortSwitch, MovesPrivilegedPortsOfTheLocalHost)
{
    const std::pair<uint16_t, uint16_t> ports[] = {{0, 0},       {1, 2001},    {80, 2080},
                                                   {1023, 3023}, {1024, 1024}, {65535, 65535}};
    for (const auto &[port, moved] : ports)
        EXPECT_EQ(switched_port(port), moved) << port;

    struct {
        const char *text;
        int family;
        bool local;
    } const addresses[] = {
        {"127.0.0.1", AF_INET, true},          {"127.0.0.2", AF_INET, false},
        {"192.168.1.1", AF_INET, false},       {"::1", AF_INET6, true},
        {"::ffff:127.0.0.1", AF_INET6, false}, {"::2", AF_INET6, false},
    };
    for (const auto &address : addresses) {
        sockaddr_storage storage = {};
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        storage.ss_family = static_cast<sa_family_t>(address.family);
        in->sin_port = htons(53);
        inet_pton(address.family, address.text,
                  address.family == AF_INET ? static_cast<void *>(&in->sin_addr) : &in6->sin6_addr);
        size_t size = address.family == AF_INET ? sizeof(*in) : sizeof(*in6);
        InetAddress parsed;
        ASSERT_TRUE(parse_inet_address(reinterpret_cast<unsigned char *>(&storage), size, &parsed));
        EXPECT_EQ(parsed.port, 53);
        EXPECT_EQ(is_localhost(parsed), address.local) << address.text;
        // Too short to hold the address, or another family: not one to move.
        EXPECT_FALSE(
            parse_inet_address(reinterpret_cast<unsigned char *>(&storage), size - 9, &parsed));
    }
    unsigned char unix_address[16] = {AF_UNIX, 0, 0, 53};
    InetAddress parsed;
    EXPECT_FALSE(parse_inet_address(unix_address, sizeof(unix_address), &parsed));
}

} // namespace
