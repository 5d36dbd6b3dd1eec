/*
 * Checks the thread-safe wrappers for breaking down and composing calendar times: known values,
 * normalisation, failure by exception and use from several threads at once. The wrappers return
 * the broken-down time by value, which the threaded test relies on when it compares results.
 */
#include "common/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(TimerTest, GmtimeGivesTheBrokenDownUtcTime) {
    const std::time_t t = 1714571107;  // 2024-05-01 13:45:07 UTC
    const std::tm tm = common::gmtime_threadsafe(&t);
    // tm_year counts from 1900 and tm_mon from 0, so May 2024 reads as 124 and 4.
    EXPECT_EQ(tm.tm_year, 124);
    EXPECT_EQ(tm.tm_mon, 4);
    EXPECT_EQ(tm.tm_mday, 1);
    EXPECT_EQ(tm.tm_hour, 13);
    EXPECT_EQ(tm.tm_min, 45);
    EXPECT_EQ(tm.tm_sec, 7);
    EXPECT_EQ(tm.tm_gmtoff, 0);
}

TEST(TimerTest, MktimeNormalisesInPlace) {
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 1;
    tm.tm_mday = 31;  // 31 February 2024
    tm.tm_hour = 12;
    // A negative value leaves it to the library to find out whether daylight saving time applies.
    tm.tm_isdst = -1;
    const std::time_t t = common::mktime_threadsafe(&tm);
    EXPECT_NE(t, static_cast<std::time_t>(-1));
    // February 2024 has 29 days, so day 31 runs over by two and becomes 2 March.
    EXPECT_EQ(tm.tm_mon, 2);
    EXPECT_EQ(tm.tm_mday, 2);
    EXPECT_EQ(tm.tm_wday, 6);  // a Saturday
    const std::tm back = common::localtime_threadsafe(&t);
    EXPECT_EQ(back.tm_mday, 2);
    EXPECT_EQ(back.tm_hour, 12);
}

TEST(TimerTest, UnconvertibleTimeThrows) {
    // The year of this time does not fit into the int tm_year, so the conversion has to fail.
    const std::time_t t = std::numeric_limits<std::time_t>::max();
    EXPECT_THROW(common::gmtime_threadsafe(&t), std::runtime_error);
    EXPECT_THROW(common::localtime_threadsafe(&t), std::runtime_error);
}

// Concurrent callers each get a complete result of their own time, never a
// mix of another thread's.
TEST(TimerTest, ConcurrentCallersGetUnmixedResults) {
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i, &mismatches] {
            // Thread i converts 1 Jan of year 2000 + i at i hours, again and again.
            const std::time_t t = 946684800 + static_cast<std::time_t>(i) * 366 * 86400 + i * 3600;
            const std::tm expected = common::gmtime_threadsafe(&t);
            for (int n = 0; n < 2000; ++n) {
                const std::tm a = common::gmtime_threadsafe(&t);
                const std::tm b = common::localtime_threadsafe(&t);
                // The local result may still lie in 1999 for thread 0 in zones west of Greenwich,
                // so 99 is accepted.
                if (a.tm_year != expected.tm_year || a.tm_hour != expected.tm_hour || a.tm_yday != expected.tm_yday ||
                    b.tm_year < 99) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
