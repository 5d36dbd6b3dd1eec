#pragma once

// A one-shot event: one count_down releases every present and future waiter for
// good. A latch whose count starts at one.

#include "common/latch.h"

namespace mirel::utils::concurrency {

class Flag {
public:
    Flag() = default;

    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;
    Flag(Flag&&) = delete;
    Flag& operator=(Flag&&) = delete;

    // Releases the flag and every waiter; later calls do nothing.
    void count_down() { m_latch.count_down(); }

    // Blocks until the flag is released; returns at once if it already is.
    void wait() { m_latch.wait(); }

private:
    Latch m_latch{1};
};

}  // namespace mirel::utils::concurrency
