#pragma once

// A count-down latch: a fixed number of count_down calls releases every thread
// waiting on it, for good. It has no timed wait and no reset: every party that
// must count down does so on every path (use a scope-exit action where an
// exception can intervene), and the latch outlives every party that uses it.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace mirel::utils::concurrency {

class Latch {
public:
    // A count of zero makes the latch released from the start.
    explicit Latch(std::size_t count) : m_count(count) {}

    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;
    Latch(Latch&&) = delete;
    Latch& operator=(Latch&&) = delete;

    // Takes one count-down; the one reaching zero wakes every waiter. Once the
    // count is zero further calls do nothing.
    void count_down() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count > 0) {
            --m_count;
            if (m_count == 0) {
                // Notified under the mutex: a waiter that tests the count under
                // the same mutex cannot miss the release.
                m_condition.notify_all();
            }
        }
    }

    // Blocks until the count is zero; returns at once if it already is.
    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_count == 0; });
    }

private:
    std::size_t m_count;
    std::mutex m_mutex;
    std::condition_variable m_condition;
};

}  // namespace mirel::utils::concurrency
