#include "trellum/load_wait.h"

namespace trellum {

bool SteadyLoadWait::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_until, not wait_for: a wake-up resumes with the remaining time.
    const auto until = Clock::now() + duration;
    return !m_stopped_changed.wait_until(lock, until, [this] { return m_stopped; });
}

void SteadyLoadWait::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_stopped_changed.notify_all();
}

}  // namespace trellum
