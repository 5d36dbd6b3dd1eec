#pragma once

// Sends a signal to one thread again and again, as a profiler's timer would,
// with a handler installed without SA_RESTART so that every signal interrupts
// the system call the thread is blocked in.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace signal_test {

// The kernel id of the calling thread. Signals go to kernel ids: one sent
// after the thread has ended finds nobody (ESRCH), where a pthread_t would be
// used after it was freed.
inline pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

class SignalInterrupter {
public:
    // Installs `handler` for `signal`, then every `period` sends `signal` to
    // the thread that `target` names at that moment (nobody while it names 0),
    // `ticks` times or, without a count, until destroyed.
    SignalInterrupter(int signal, void (*handler)(int), std::chrono::milliseconds period,
                      std::function<pid_t()> target, std::optional<int> ticks = std::nullopt)
        : m_signal(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        m_installed = sigaction(signal, &action, &m_previous) == 0;
        if (!m_installed) {
            return;
        }
        m_thread = std::thread([this, period, target = std::move(target), ticks] {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (int tick = 0; !ticks || tick < *ticks; ++tick) {
                if (m_stop.wait_for(lock, period, [this] { return m_done; })) {
                    return;
                }
                const pid_t tid = target();
                if (tid != 0) {
                    syscall(SYS_tgkill, getpid(), tid, m_signal);
                }
            }
        });
    }

    // Stops the sending, then puts the previous handler back.
    ~SignalInterrupter() {
        if (!m_installed) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_stop.notify_one();
        m_thread.join();
        sigaction(m_signal, &m_previous, nullptr);
    }

    SignalInterrupter(const SignalInterrupter&) = delete;
    SignalInterrupter& operator=(const SignalInterrupter&) = delete;

    // Whether the handler is in place (nothing is sent otherwise).
    bool installed() const { return m_installed; }

private:
    int m_signal;
    bool m_installed{false};
    struct sigaction m_previous {};
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_done{false};
    std::thread m_thread;
};

}  // namespace signal_test
