// Finding tracee records by pid, and their end.

#include <gtest/gtest.h>
#include <talloc.h>

#include "common/talloc.h"
#include "tracee/tracee.h"

namespace
{

// Pids that no process of the test has.
constexpr pid_t LEADER = 999001;
constexpr pid_t THREAD = 999002;
constexpr pid_t OTHER = 999003;

TEST(TraceeRecords, FoundByPidAlsoAfterAnExecveInAThread)
{
    Tracee *leader = get_tracee(nullptr, LEADER, true);
    Tracee *thread = get_tracee(nullptr, THREAD, true);
    // An unrelated record, present throughout, so that the lookups have more than the two threads
    // to choose from.
    Tracee *other = get_tracee(nullptr, OTHER, true);
    ASSERT_NE(leader, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(get_tracee(nullptr, THREAD, false), thread);
    // Asking for creation again must return the existing record, not a second one for the same
    // pid.
    EXPECT_EQ(get_tracee(nullptr, LEADER, true), leader);

    // The thread that called execve takes the leader's pid; the leader's record ends.
    EXPECT_EQ(take_over_after_exec(leader, THREAD), thread);
    EXPECT_EQ(get_tracee(nullptr, LEADER, false), thread);
    EXPECT_EQ(get_tracee(nullptr, THREAD, false), nullptr);
    free_terminated_tracees();
    // Freeing the ended leader must not disturb the record that now answers to its pid.
    EXPECT_EQ(get_tracee(nullptr, LEADER, false), thread);

    // Ending both records leaves none behind for the next test, which creates OTHER anew.
    terminate_tracee(thread);
    terminate_tracee(other);
    free_terminated_tracees();
    EXPECT_EQ(get_tracee(nullptr, LEADER, false), nullptr);
    EXPECT_EQ(get_tracee(nullptr, OTHER, false), nullptr);
}

TEST(TraceeRecords, EachStopGetsTheScratchContextEmptied)
{
    Tracee *tracee = get_tracee(nullptr, OTHER, true);
    ASSERT_NE(tracee, nullptr);
    void *ctx = tracee->ctx;
    ASSERT_NE(dup_string(ctx, "left from the last stop", "$scratch"), nullptr);
    ASSERT_EQ(get_tracee(nullptr, OTHER, false), tracee);
    EXPECT_EQ(tracee->ctx, ctx);
    // The count includes the context itself, so 1 means that the string allocated above is gone
    // while the context stays.
    EXPECT_EQ(talloc_total_blocks(ctx), 1u);
    terminate_tracee(tracee);
    free_terminated_tracees();
}

} // namespace
