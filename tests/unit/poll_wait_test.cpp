// The tracer's wait for the next event: the adaptive polling window, and the answer of the wait.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tracer/poll_wait.h"

namespace
{

TEST(PollWindow, GrowsForShortWaitsShrinksForLongOnesAndStopsPolling)
{
    struct Step {
        int64_t waited_ns;
        int64_t window_after;
    };
    const Step steps[] = {
        {5'000, 10'000},     // a short wait starts polling
        {8'000, 10'000},     // caught within the window: unchanged
        {15'000, 20'000},    // a little late: doubled
        {30'000, 40'000},    //
        {60'000, 80'000},    //
        {90'000, 100'000},   // capped at the limit
        {99'000, 100'000},   //
        {5'000'000, 50'000}, // a long wait halves it
        {5'000'000, 25'000}, //
        {5'000'000, 12'500}, //
        {5'000'000, 0},      // below the first window: no polling at all
        {5'000'000, 0},      //
    };
    PollWindow window;
    for (const Step &step : steps) {
        adapt_poll_window(&window, step.waited_ns);
        EXPECT_EQ(window.ns, step.window_after) << "after a wait of " << step.waited_ns << " ns";
    }
}

TEST(PollWindow, TheWaitReportsEachChildAsWaitpidWould)
{
    // The answer is the same whether it comes from a poll or from the sleep after one.
    for (int delay_us : {0, 0, 0, 0, 3'000}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            usleep(delay_us);
            _exit(7);
        }
        int status = 0;
        struct rusage usage;
        EXPECT_EQ(wait_for_tracee(&status, &usage), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
    }
    int status;
    struct rusage usage;
    EXPECT_EQ(wait_for_tracee(&status, &usage), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The usage that comes with an end is the child's: a guest ptracer's wait hands it on.
TEST(WaitForTracee, GivesTheUsageOfTheChild)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        timespec start, now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1'000'000'000 + now.tv_nsec - start.tv_nsec <
               20'000'000);
        _exit(0);
    }
    int status = 0;
    struct rusage usage = {};
    ASSERT_EQ(wait_for_tracee(&status, &usage), child);
    long used_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
                   usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    EXPECT_GE(used_us, 15'000);
}

} // namespace
