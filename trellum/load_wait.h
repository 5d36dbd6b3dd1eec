#pragma once

// How the connection protocol waits between the LOADING answers of a server
// that is still loading a file: a clock and an interruptible sleep. Stopping
// ends a running sleep at once and every later one, so that an engine being
// stopped does not sleep out a whole file-load time-out. Tests inject a clock
// that needs no real waiting.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace trellum {

class LoadWait {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~LoadWait() = default;

    virtual Clock::time_point now() const = 0;
    // Sleeps for the duration (resuming after spurious wake-ups); false, at
    // once, when stop() has been called.
    virtual bool sleep_for(std::chrono::milliseconds duration) = 0;
    // Safe from any thread.
    virtual void stop() = 0;
};

// The steady clock and a condition variable.
class SteadyLoadWait final : public LoadWait {
public:
    Clock::time_point now() const override { return Clock::now(); }
    bool sleep_for(std::chrono::milliseconds duration) override;
    void stop() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_stopped_changed;
    bool m_stopped{false};
};

}  // namespace trellum
