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

struct ResolvedArg {
    Reg path;
    Reg dir_fd;
    FinalName final_name;

    bool operator==(const ResolvedArg &) const = default;
};

void PrintTo(const ResolvedArg &arg, std::ostream *out)
{
    *out << "{path SYSARG_" << arg.path << ", dir "
         << (arg.dir_fd == NO_REG ? std::string("cwd") : "SYSARG_" + std::to_string(arg.dir_fd))
         << ", "
         << (arg.final_name == FOLLOW_LINK ? "follows"
             : arg.final_name == KEEP_LINK ? "keeps the link"
                                           : "keeps the name")
         << "}";
}

struct PathCase {
    Sysnum sysnum;
    word_t flags; // the value of the call's flags argument, whichever it is
    std::vector<ResolvedArg> expected;
};

// What the rule of `sysnum` does with flags `flags`.
std::vector<ResolvedArg> resolve(Sysnum sysnum, word_t flags)
{
    std::vector<ResolvedArg> args;
    const EntryRule *rule = find_entry_rule(sysnum);
    if (rule == nullptr)
        return args;
    for (const PathArgRule &arg : rule->args) {
        if (arg.path != NO_REG)
            args.push_back({arg.path, arg.dir_fd, final_name(arg, flags)});
    }
    return args;
}

constexpr Reg CWD = NO_REG;
constexpr FinalName F = FOLLOW_LINK;
constexpr FinalName L = KEEP_LINK;
// Calls that create, remove or rename the name itself.
constexpr FinalName N = KEEP_NAME;

TEST(EntryRules, PathArgumentsAndFinalLink)
{
    const PathCase cases[] = {
        {PR_stat, 0, {{SYSARG_1, CWD, F}}},
        {PR_chroot, 0, {{SYSARG_1, CWD, F}}},
        {PR_utime, 0, {{SYSARG_1, CWD, F}}},
        {PR_lstat, 0, {{SYSARG_1, CWD, L}}},
        {PR_readlink, 0, {{SYSARG_1, CWD, L}}},
        {PR_unlink, 0, {{SYSARG_1, CWD, N}}},
        {PR_faccessat, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, F}}},
        {PR_mknodat, 0, {{SYSARG_2, SYSARG_1, N}}},
        {PR_readlinkat, 0, {{SYSARG_2, SYSARG_1, L}}},
        {PR_unlinkat, 0, {{SYSARG_2, SYSARG_1, N}}},
        {PR_fchownat, 0, {{SYSARG_2, SYSARG_1, F}}},
        {PR_fchownat, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_newfstatat, 0, {{SYSARG_2, SYSARG_1, F}}},
        {PR_newfstatat, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_fstatat64, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_utimensat, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, {{SYSARG_2, SYSARG_1, L}}},
        {PR_statx, AT_EMPTY_PATH, {{SYSARG_2, SYSARG_1, F}}},
        {PR_statx, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_faccessat2, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_fchmodat2, 0, {{SYSARG_2, SYSARG_1, F}}},
        {PR_open, O_RDONLY, {{SYSARG_1, CWD, F}}},
        {PR_open, O_WRONLY | O_CREAT, {{SYSARG_1, CWD, F}}},
        {PR_open, O_EXCL, {{SYSARG_1, CWD, F}}},
        {PR_open, O_CREAT | O_EXCL, {{SYSARG_1, CWD, L}}},
        {PR_open, O_NOFOLLOW, {{SYSARG_1, CWD, L}}},
        {PR_openat, O_RDWR | O_CREAT | O_EXCL, {{SYSARG_2, SYSARG_1, L}}},
        {PR_openat, O_NOFOLLOW | O_PATH, {{SYSARG_2, SYSARG_1, L}}},
        {PR_openat, O_DIRECTORY, {{SYSARG_2, SYSARG_1, F}}},
        {PR_openat2, O_CREAT | O_EXCL, {{SYSARG_2, SYSARG_1, L}}},
        {PR_openat2, O_CREAT, {{SYSARG_2, SYSARG_1, F}}},
        {PR_inotify_add_watch, 0, {{SYSARG_2, CWD, F}}},
        {PR_inotify_add_watch, IN_DONT_FOLLOW, {{SYSARG_2, CWD, L}}},
        {PR_link, 0, {{SYSARG_1, CWD, L}, {SYSARG_2, CWD, N}}},
        {PR_rename, 0, {{SYSARG_1, CWD, N}, {SYSARG_2, CWD, N}}},
        {PR_symlink, 0, {{SYSARG_2, CWD, N}}},
        {PR_symlinkat, 0, {{SYSARG_3, SYSARG_2, N}}},
        {PR_linkat, 0, {{SYSARG_2, SYSARG_1, L}, {SYSARG_4, SYSARG_3, N}}},
        {PR_linkat, AT_SYMLINK_FOLLOW, {{SYSARG_2, SYSARG_1, F}, {SYSARG_4, SYSARG_3, N}}},
        {PR_renameat2, 0, {{SYSARG_2, SYSARG_1, N}, {SYSARG_4, SYSARG_3, N}}},
        {PR_mount, 0, {{SYSARG_1, CWD, F}, {SYSARG_2, CWD, F}}},
        {PR_pivot_root, 0, {{SYSARG_1, CWD, F}, {SYSARG_2, CWD, F}}},
        {PR_open_tree, 0, {{SYSARG_2, SYSARG_1, F}}},
        {PR_open_tree, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, {{SYSARG_2, SYSARG_1, L}}},
        {PR_mount_setattr, 0, {{SYSARG_2, SYSARG_1, F}}},
        {PR_mount_setattr, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_fspick, FSPICK_CLOEXEC, {{SYSARG_2, SYSARG_1, F}}},
        {PR_fspick, FSPICK_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_move_mount, 0, {{SYSARG_2, SYSARG_1, L}, {SYSARG_4, SYSARG_3, L}}},
        {PR_move_mount, MOVE_MOUNT_F_SYMLINKS, {{SYSARG_2, SYSARG_1, F}, {SYSARG_4, SYSARG_3, L}}},
        {PR_move_mount, MOVE_MOUNT_T_SYMLINKS, {{SYSARG_2, SYSARG_1, L}, {SYSARG_4, SYSARG_3, F}}},
        {PR_move_mount,
         MOVE_MOUNT_F_SYMLINKS | MOVE_MOUNT_T_SYMLINKS,
         {{SYSARG_2, SYSARG_1, F}, {SYSARG_4, SYSARG_3, F}}},
        {PR_fanotify_mark, FAN_MARK_ADD, {{SYSARG_5, SYSARG_4, F}}},
        {PR_fanotify_mark, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, {{SYSARG_5, SYSARG_4, L}}},
        {PR_getxattrat, 0, {{SYSARG_2, SYSARG_1, F}}},
        {PR_removexattrat, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_open_tree_attr, AT_SYMLINK_NOFOLLOW, {{SYSARG_2, SYSARG_1, L}}},
        {PR_file_setattr, 0, {{SYSARG_2, SYSARG_1, F}}},
        // Descriptors and paths unrelated to files.
        {PR_read, 0, {}},
        {PR_fstat, 0, {}},
        {PR_clone3, 0, {}},
        {PR_getrandom, 0, {}},
        {PR_rseq, 0, {}},
        {PR_fsopen, 0, {}},
        {PR_memfd_create, 0, {}},
    };
    for (const PathCase &test_case : cases)
        EXPECT_EQ(resolve(test_case.sysnum, test_case.flags), test_case.expected)
            << stringify_sysnum(test_case.sysnum) << " with flags 0x" << std::hex
            << test_case.flags;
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
