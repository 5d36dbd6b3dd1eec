#include "common/flag.h"
#include "common/latch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using mirel::utils::concurrency::Flag;
using mirel::utils::concurrency::Latch;

// Waiters on a shared object that record when they have been released.
template <typename Waitable>
class Waiters {
public:
    Waiters(Waitable& waitable, int count) {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this, &waitable] {
                m_started.fetch_add(1);
                waitable.wait();
                m_released.fetch_add(1);
            });
        }
        // Let every thread reach (or nearly reach) its wait.
        while (m_started.load() < count) {
            std::this_thread::yield();
        }
    }
    ~Waiters() { join(); }

    void join() {
        for (auto& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    int released() const { return m_released.load(); }

private:
    std::atomic<int> m_started{0};
    std::atomic<int> m_released{0};
    std::vector<std::thread> m_threads;
};

TEST(LatchTest, ZeroCountIsReleasedFromTheStart) {
    Latch latch(0);
    latch.wait();
    latch.count_down();  // does nothing, must not wrap round
    latch.wait();
}

TEST(LatchTest, ReleasesAllWaitersOnlyAtTheLastCountDown) {
    Latch latch(3);
    Waiters<Latch> waiters(latch, 4);
    latch.count_down();
    latch.count_down();
    // A released waiter would show within this window; a slow machine can only
    // hide a fault here, never invent one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waiters.released(), 0);
    latch.count_down();
    waiters.join();
    EXPECT_EQ(waiters.released(), 4);
    latch.count_down();  // a fourth changes nothing
    latch.wait();
}

TEST(FlagTest, OneCountDownReleasesEarlierAndLaterWaiters) {
    Flag flag;
    Waiters<Flag> earlier(flag, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(earlier.released(), 0);
    flag.count_down();
    earlier.join();
    EXPECT_EQ(earlier.released(), 3);
    flag.count_down();  // no effect
    Waiters<Flag> later(flag, 2);
    later.join();
    EXPECT_EQ(later.released(), 2);
    flag.wait();
}

TEST(LatchTest, ConcurrentCountDownsReleaseExactlyOnce) {
    constexpr int PARTIES = 8;
    Latch latch(PARTIES);
    Waiters<Latch> waiters(latch, 2);
    std::vector<std::thread> parties;
    for (int i = 0; i < PARTIES; ++i) {
        parties.emplace_back([&latch] { latch.count_down(); });
    }
    for (auto& party : parties) {
        party.join();
    }
    waiters.join();
    EXPECT_EQ(waiters.released(), 2);
}

}  // namespace
