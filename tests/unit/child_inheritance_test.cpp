// What a new child inherits for the flags it was made with and its parent's ptracer: the
// kernel's rules (clone(2), ptrace(2)'s PTRACE_O_TRACE* options) as one table.

#include <csignal>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ptrace.h>

#include "tracer/lifecycle.h"

namespace
{

constexpr word_t THREAD_FLAGS = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                CLONE_CHILD_CLEARTID;
constexpr word_t VFORK_FLAGS = CLONE_VM | CLONE_VFORK | SIGCHLD;

struct Case {
    const char *name;
    word_t clone_flags;
    bool parent_is_ptracee;
    word_t ptrace_options;
    ChildInheritance expected;
};

const Case CASES[] = {
    {"fork", SIGCHLD, false, 0, {}},
    {"vfork", VFORK_FLAGS, false, 0, {.shares_memory = true, .blocks_parent = true}},
    // Without CLONE_VM the parent waits all the same, but not in memory the child writes.
    {"CLONE_VFORK alone", CLONE_VFORK | SIGCHLD, false, 0, {}},
    {"thread",
     THREAD_FLAGS,
     false,
     0,
     {.shares_memory = true, .shares_fs = true, .is_thread = true}},
    {"CLONE_PARENT", CLONE_PARENT | SIGCHLD, false, 0, {.is_sibling = true}},
    {"CLONE_FS alone", CLONE_FS | SIGCHLD, false, 0, {.shares_fs = true}},
    {"CLONE_NEWNS", CLONE_NEWNS | SIGCHLD, false, 0, {.new_mount_ns = true}},
    // A ptracee's child is traced by its ptracer under the option of its kind only.
    {"fork, ptracer asks for forks",
     SIGCHLD,
     true,
     PTRACE_O_TRACEFORK,
     {.traced_by_ptracer = true}},
    {"fork, ptracer asks for clones", SIGCHLD, true, PTRACE_O_TRACECLONE, {}},
    {"vfork, ptracer asks for vforks",
     VFORK_FLAGS,
     true,
     PTRACE_O_TRACEVFORK,
     {.shares_memory = true, .blocks_parent = true, .traced_by_ptracer = true}},
    // A vfork is told by CLONE_VFORK before its SIGCHLD.
    {"vfork, ptracer asks for forks",
     VFORK_FLAGS,
     true,
     PTRACE_O_TRACEFORK,
     {.shares_memory = true, .blocks_parent = true}},
    {"thread, ptracer asks for clones",
     THREAD_FLAGS,
     true,
     PTRACE_O_TRACECLONE,
     {.shares_memory = true, .shares_fs = true, .is_thread = true, .traced_by_ptracer = true}},
    // A child that signals its parent otherwise than by SIGCHLD is a clone to the kernel.
    {"fork signalling SIGUSR1, ptracer asks for forks", SIGUSR1, true, PTRACE_O_TRACEFORK, {}},
    {"fork signalling SIGUSR1, ptracer asks for clones",
     SIGUSR1,
     true,
     PTRACE_O_TRACECLONE,
     {.traced_by_ptracer = true}},
    {"CLONE_PTRACE without options", CLONE_PTRACE | SIGCHLD, true, 0, {.traced_by_ptracer = true}},
    {"CLONE_PTRACE of a process nobody traces", CLONE_PTRACE | SIGCHLD, false, 0, {}},
    {"every option, parent not a ptracee",
     SIGCHLD,
     false,
     PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE,
     {}},
};

TEST(ChildInheritance, FollowsTheKernelsRulesForEachKindOfChild)
{
    for (const Case &c : CASES) {
        ChildInheritance got =
            decide_child_inheritance(c.clone_flags, c.parent_is_ptracee, c.ptrace_options);
        EXPECT_EQ(got.shares_memory, c.expected.shares_memory) << c.name;
        EXPECT_EQ(got.shares_fs, c.expected.shares_fs) << c.name;
        EXPECT_EQ(got.is_thread, c.expected.is_thread) << c.name;
        EXPECT_EQ(got.is_sibling, c.expected.is_sibling) << c.name;
        EXPECT_EQ(got.blocks_parent, c.expected.blocks_parent) << c.name;
        EXPECT_EQ(got.new_mount_ns, c.expected.new_mount_ns) << c.name;
        EXPECT_EQ(got.traced_by_ptracer, c.expected.traced_by_ptracer) << c.name;
    }
}

} // namespace
