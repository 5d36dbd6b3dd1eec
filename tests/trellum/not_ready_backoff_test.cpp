// When an entry the server refused goes again: after enough called reads came
// back, or after an idle wait that doubles up to its cap; at once after a
// take, a new connection or reads the server lost. Times are given, so the
// verdicts do not depend on the machine.

#include "trellum/not_ready_backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using trellum::NotReadyBackoff;
using Clock = NotReadyBackoff::Clock;
using std::chrono::milliseconds;

const Clock::time_point T0 = Clock::time_point() + std::chrono::hours(1);

TEST(NotReadyBackoff, AFreshEntryGoesAtOnce) {
    NotReadyBackoff backoff;
    EXPECT_TRUE(backoff.due(T0));
    EXPECT_EQ(backoff.time_to_due(T0), Clock::duration::zero());
    backoff.reads_returned(5, T0);  // returns without a refusal change nothing
    EXPECT_TRUE(backoff.due(T0));
}

// How many returned reads make a refused entry due: room for a few entries of
// its size, at most seven eighths of what the server holds, at least one.
TEST(NotReadyBackoff, ReturnedReadsMakeTheEntryDue) {
    const struct {
        const char* name;
        std::size_t entry_reads;
        std::size_t submitted;
        std::size_t awaited;
    } cases[] = {
            {"a batch, the server holding many", 20, 10000, 20 * NotReadyBackoff::ENTRIES_OF_ROOM},
            {"a batch, the server holding few", 64, 100, 88},
            {"one read", 1, 1000, NotReadyBackoff::ENTRIES_OF_ROOM},
            {"one read, the server holding one", 1, 1, 1},
            {"the server holding none", 30, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotReadyBackoff backoff;
        backoff.refused(c.entry_reads, c.submitted, T0);
        EXPECT_FALSE(backoff.due(T0));
        // One at a time, each within the idle wait of the one before.
        for (std::size_t i = 1; i < c.awaited; ++i) {
            backoff.reads_returned(1, T0 + milliseconds(i));
        }
        EXPECT_FALSE(backoff.due(T0 + milliseconds(c.awaited)));
        backoff.reads_returned(1, T0 + milliseconds(c.awaited));
        EXPECT_TRUE(backoff.due(T0 + milliseconds(c.awaited)));
    }
}

// With nothing coming back the entry goes after the idle wait: 10 ms after
// the first refusal, doubling with each refusal up to 40 ms, so that a server
// with room again takes it within tens of ms however long it refused.
TEST(NotReadyBackoff, TheIdleWaitDoublesUpToItsCap) {
    NotReadyBackoff backoff;
    Clock::time_point now = T0;
    const long expected_ms[] = {10, 20, 40, 40, 40};
    for (const long wait : expected_ms) {
        SCOPED_TRACE(wait);
        backoff.refused(20, 10000, now);
        EXPECT_EQ(backoff.time_to_due(now), milliseconds(wait));
        EXPECT_FALSE(backoff.due(now + milliseconds(wait) - milliseconds(1)));
        now += milliseconds(wait);
        EXPECT_TRUE(backoff.due(now));
        EXPECT_EQ(backoff.time_to_due(now), Clock::duration::zero());
    }
    for (int i = 0; i < 1000; ++i) {
        backoff.refused(20, 10000, now);
    }
    EXPECT_EQ(backoff.time_to_due(now), NotReadyBackoff::MAX_IDLE_WAIT);
}

// Reads coming back, however few, show the server at work: the idle wait
// starts again from the last of them.
TEST(NotReadyBackoff, ReturnsRestartTheIdleWait) {
    NotReadyBackoff backoff;
    backoff.refused(20, 10000, T0);
    backoff.reads_returned(1, T0 + milliseconds(8));
    EXPECT_FALSE(backoff.due(T0 + milliseconds(12)));
    EXPECT_EQ(backoff.time_to_due(T0 + milliseconds(12)), milliseconds(6));
    backoff.reads_returned(0, T0 + milliseconds(17));  // nothing came back
    EXPECT_TRUE(backoff.due(T0 + milliseconds(18)));
}

TEST(NotReadyBackoff, ATakeANewConnectionOrLostReadsEndTheWait) {
    const struct {
        const char* name;
        void (*end)(NotReadyBackoff&);
        std::uint32_t refusals_after;
    } cases[] = {
            {"taken", [](NotReadyBackoff& b) { b.taken(); }, 0},
            {"new connection", [](NotReadyBackoff& b) { b.reset(); }, 0},
            {"reads lost", [](NotReadyBackoff& b) { b.reads_lost(); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NotReadyBackoff backoff;
        for (int i = 0; i < 3; ++i) {
            backoff.refused(20, 10000, T0);
        }
        ASSERT_FALSE(backoff.due(T0));
        c.end(backoff);
        EXPECT_TRUE(backoff.due(T0));
        EXPECT_EQ(backoff.refusals(), c.refusals_after);
    }
    // After a take the doubling starts again from the first wait.
    NotReadyBackoff backoff;
    backoff.refused(20, 10000, T0);
    backoff.refused(20, 10000, T0);
    backoff.taken();
    backoff.refused(20, 10000, T0);
    EXPECT_EQ(backoff.time_to_due(T0), NotReadyBackoff::FIRST_IDLE_WAIT);
}

}  // namespace
