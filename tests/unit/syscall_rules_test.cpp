// The entry-rule table: which arguments of a call are paths, relative to which descriptor, and
// whether their final link is followed for given flags; and which calls have exit rules.

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <vector>

#include <gtest/gtest.h>

#include "arch/sysnums.h"
#include "dispatch/rules.h"

namespace
{

// The calls whose rule has path arguments.
std::vector<Sysnum> calls_with_paths()
{
    std::vector<Sysnum> calls;
    for (int n = 0; n < PR_NB_SYSNUM; n++) {
        const EntryRule *rule = find_entry_rule(static_cast<Sysnum>(n));
        if (rule != nullptr && rule->args[0].path != NO_REG)
            calls.push_back(static_cast<Sysnum>(n));
    }
    return calls;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool depends_on_flags(FinalLink final_link)
{
    return final_link == KEEP_FINAL_WITH_FLAG || final_link == FOLLOW_FINAL_WITH_FLAG ||
           final_link == OPEN_FLAGS;
}

// What each call does with a final link is checked against the kernel by running the calls
// natively and under the tracer; here, the conventions that every row must keep.
TEST(EntryRules, PathArgumentsKeepTheKernelsConventions)
{
    std::vector<Sysnum> calls = calls_with_paths();
    ASSERT_GT(calls.size(), 50u);
    for (Sysnum call : calls) {
        std::string name = stringify_sysnum(call);
        const EntryRule *rule = find_entry_rule(call);
        // The *at calls take the directory of their first path (stat and creat end so by chance).
        bool at_form = (ends_with(name, "at") || ends_with(name, "at2")) &&
                       !ends_with(name, "stat") && !ends_with(name, "creat");
        if (at_form) {
            EXPECT_NE(rule->args[0].dir_fd, NO_REG) << name;
        }
        for (const PathArgRule &arg : rule->args) {
            if (arg.path == NO_REG)
                continue;
            // A directory descriptor comes right before the path that it anchors.
            if (arg.dir_fd != NO_REG) {
                EXPECT_EQ(arg.dir_fd + 1, arg.path) << name;
                EXPECT_NE(arg.flags, arg.dir_fd) << name;
            }
            EXPECT_NE(arg.flags, arg.path) << name;
            // Flags are read exactly where they decide the final link, and their bit does.
            EXPECT_EQ(depends_on_flags(arg.final_link), arg.flags != NO_REG) << name;
            if (arg.final_link == KEEP_FINAL_WITH_FLAG ||
                arg.final_link == FOLLOW_FINAL_WITH_FLAG) {
                EXPECT_NE(final_name(arg, 0), final_name(arg, arg.flag)) << name;
            }
            EXPECT_EQ(arg.only_if_path_like, call == PR_mount && &arg == &rule->args[0]) << name;
        }
    }
}

// The l form of a call is its plain form that keeps the final link.
TEST(EntryRules, TheLFormsKeepTheLinkThatThePlainFormsFollow)
{
    const std::pair<Sysnum, Sysnum> pairs[] = {
        {PR_stat, PR_lstat},           {PR_chown, PR_lchown},
        {PR_getxattr, PR_lgetxattr},   {PR_setxattr, PR_lsetxattr},
        {PR_listxattr, PR_llistxattr}, {PR_removexattr, PR_lremovexattr},
    };
    for (auto [plain, l_form] : pairs) {
        const EntryRule *followed = find_entry_rule(plain);
        const EntryRule *kept = find_entry_rule(l_form);
        ASSERT_NE(followed, nullptr) << stringify_sysnum(plain);
        ASSERT_NE(kept, nullptr) << stringify_sysnum(l_form);
        EXPECT_EQ(followed->args[0].path, kept->args[0].path) << stringify_sysnum(l_form);
        EXPECT_EQ(final_name(followed->args[0], 0), FOLLOW_LINK) << stringify_sysnum(plain);
        EXPECT_EQ(final_name(kept->args[0], 0), KEEP_LINK) << stringify_sysnum(l_form);
    }
}

// O_NOFOLLOW keeps a final link, and so does O_CREAT with O_EXCL, which must not create the
// file through a dangling link; in a register or in openat2's structure alike.
TEST(EntryRules, OpenFlagsDecideTheFinalLink)
{
    const struct {
        word_t flags;
        FinalName expected;
    } cases[] = {
        {O_RDONLY, FOLLOW_LINK},    {O_WRONLY | O_CREAT, FOLLOW_LINK},
        {O_EXCL, FOLLOW_LINK},      {O_CREAT | O_EXCL, KEEP_LINK},
        {O_NOFOLLOW, KEEP_LINK},    {O_NOFOLLOW | O_PATH, KEEP_LINK},
        {O_DIRECTORY, FOLLOW_LINK},
    };
    for (Sysnum call : {PR_open, PR_openat, PR_openat2}) {
        const EntryRule *rule = find_entry_rule(call);
        ASSERT_NE(rule, nullptr);
        for (const auto &c : cases)
            EXPECT_EQ(final_name(rule->args[0], c.flags), c.expected)
                << stringify_sysnum(call) << " with flags 0x" << std::hex << c.flags;
    }
}

TEST(EntryRules, WhereTheFlagsAreRead)
{
    struct FlagsCase {
        Sysnum sysnum;
        Reg flags;
        FlagsSource source;
    };
    const FlagsCase cases[] = {
        {PR_open, SYSARG_2, FLAGS_IN_REGISTER},
        {PR_openat, SYSARG_3, FLAGS_IN_REGISTER},
        {PR_openat2, SYSARG_3, FLAGS_IN_MEMORY}, // struct open_how
        {PR_fchownat, SYSARG_5, FLAGS_IN_REGISTER},
        {PR_name_to_handle_at, SYSARG_5, FLAGS_IN_REGISTER},
        {PR_newfstatat, SYSARG_4, FLAGS_IN_REGISTER},
        {PR_statx, SYSARG_3, FLAGS_IN_REGISTER},
        {PR_faccessat2, SYSARG_4, FLAGS_IN_REGISTER},
        {PR_fchmodat2, SYSARG_4, FLAGS_IN_REGISTER},
        {PR_linkat, SYSARG_5, FLAGS_IN_REGISTER},
        {PR_inotify_add_watch, SYSARG_3, FLAGS_IN_REGISTER},
        {PR_open_tree, SYSARG_3, FLAGS_IN_REGISTER},
        {PR_mount_setattr, SYSARG_3, FLAGS_IN_REGISTER},
        {PR_fspick, SYSARG_3, FLAGS_IN_REGISTER},
        {PR_move_mount, SYSARG_5, FLAGS_IN_REGISTER},
        {PR_fanotify_mark, SYSARG_2, FLAGS_IN_REGISTER},
        {PR_setxattrat, SYSARG_3, FLAGS_IN_REGISTER},
        {PR_file_getattr, SYSARG_5, FLAGS_IN_REGISTER},
    };
    for (const FlagsCase &test_case : cases) {
        const EntryRule *rule = find_entry_rule(test_case.sysnum);
        ASSERT_NE(rule, nullptr) << stringify_sysnum(test_case.sysnum);
        EXPECT_EQ(rule->args[0].flags, test_case.flags) << stringify_sysnum(test_case.sysnum);
        EXPECT_EQ(rule->args[0].flags_source, test_case.source)
            << stringify_sysnum(test_case.sysnum);
    }
    // Both paths of move_mount read the one flags argument.
    const EntryRule *move_mount = find_entry_rule(PR_move_mount);
    ASSERT_NE(move_mount, nullptr);
    EXPECT_EQ(move_mount->args[1].flags, SYSARG_5);
}

TEST(EntryRules, MountSourceOnlyWhenItLooksLikeAPath)
{
    const EntryRule *rule = find_entry_rule(PR_mount);
    ASSERT_NE(rule, nullptr);
    EXPECT_TRUE(rule->args[0].only_if_path_like);
    EXPECT_FALSE(rule->args[1].only_if_path_like);
}

TEST(EntryRules, SpecialCallsHaveHandlersAndNoPathArguments)
{
    const Sysnum calls[] = {PR_chdir,       PR_fchdir,     PR_getcwd,  PR_bind,
                            PR_connect,     PR_accept,     PR_accept4, PR_getsockname,
                            PR_getpeername, PR_socketcall, PR_execveat};
    for (Sysnum call : calls) {
        const EntryRule *rule = find_entry_rule(call);
        ASSERT_NE(rule, nullptr) << stringify_sysnum(call);
        EXPECT_NE(rule->handler, nullptr) << stringify_sysnum(call);
        EXPECT_EQ(rule->args[0].path, NO_REG) << stringify_sysnum(call);
    }
}

TEST(ExitRules, CallsWithResultsToRewrite)
{
    // bind: the name as the guest gave it is remembered once the kernel took it.
    const Sysnum with_rule[] = {PR_chdir,       PR_fchdir,     PR_getcwd,    PR_readlink,
                                PR_readlinkat,  PR_accept,     PR_accept4,   PR_getsockname,
                                PR_getpeername, PR_socketcall, PR_prlimit64, PR_setrlimit,
                                PR_utime,       PR_bind};
    for (Sysnum call : with_rule)
        EXPECT_NE(find_exit_rule(call), nullptr) << stringify_sysnum(call);

    // A renamed working directory is found by the tracer when it next needs it.
    const Sysnum without_rule[] = {PR_utimes, PR_openat, PR_connect,  PR_statx,
                                   PR_rename, PR_void,   PR_NB_SYSNUM};
    for (Sysnum call : without_rule)
        EXPECT_EQ(find_exit_rule(call), nullptr) << stringify_sysnum(call);
}

TEST(EntryRules, OutOfRangeNumbersHaveNoRule)
{
    EXPECT_EQ(find_entry_rule(PR_void), nullptr);
    EXPECT_EQ(find_entry_rule(PR_NB_SYSNUM), nullptr);
    EXPECT_EQ(find_entry_rule(static_cast<Sysnum>(-1)), nullptr);
}

// Native numbers, as the tracer sees them in the number register of each processor.
TEST(RefusedCalls, UntranslatableAndUnknownNumbers)
{
    struct Case {
        const Sysnums *sysnums;
        word_t native;
        bool refused;
    };
    const Case cases[] = {
        {&sysnums_x86_64, 39, false},                     // getpid
        {&sysnums_x86_64, 0xffffffff00000027, false},     // getpid: the kernel ignores high bits
        {&sysnums_x86_64, 425, true},                     // io_uring_setup
        {&sysnums_x86_64, 426, true},                     // io_uring_enter
        {&sysnums_x86_64, 467, false},                    // open_tree_attr, translated
        {&sysnums_x86_64, 469, false},                    // file_setattr
        {&sysnums_x86_64, 470, true},                     // past the list
        {&sysnums_x86_64, 336, true},                     // a hole of the table
        {&sysnums_x86_64, 0x40000000 | 2, true},          // x32 open
        {&sysnums_x86_64, static_cast<word_t>(-1), true}, // the kernel's ENOSYS anyway
        {&sysnums_aarch64, 56, false},                    // openat
        {&sysnums_aarch64, 425, true},                    // io_uring_setup
        {&sysnums_aarch64, 250, true},                    // processor-specific, unnamed
        {&sysnums_aarch64, 463, false},                   // setxattrat
        {&sysnums_aarch64, 470, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_refused_native_sysnum(*c.sysnums, c.native), c.refused)
            << std::hex << c.native << " on "
            << (c.sysnums == &sysnums_x86_64 ? "x86_64" : "aarch64");
    EXPECT_TRUE(is_refused_call(PR_io_uring_register));
    EXPECT_FALSE(is_refused_call(PR_openat));
    // A refused call has nothing else to do.
    const EntryRule *rule = find_entry_rule(PR_io_uring_setup);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(rule->handler, nullptr);
    EXPECT_EQ(rule->args[0].path, NO_REG);
}

} // namespace
