#pragma once

// An active object runs tasks on worker threads of its own, all named after the
// object. Any thread may hand it tasks without waiting (send), hand it a task and
// wait until the task has run (send_blocking), or wait until every task handed
// over so far has run (flush). join and the destructor stop and join the workers
// after the tasks queued before them.
//
// A task that throws ends its worker after the exception handler has run (the
// default handler logs the exception's text as an error), unless the object was
// made with the policy propagate, which lets the exception end the process.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirel::utils::concurrency {
class Latch;
class Flag;
}  // namespace mirel::utils::concurrency

namespace common {

namespace details {

// Unbounded first-in, first-out queue; receive blocks while it is empty.
template <typename T>
class MessageQueue {
public:
    void send(T value) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(value));
        }
        m_condition.notify_one();
    }

    T receive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return !m_queue.empty(); });
        T value = std::move(m_queue.front());
        m_queue.pop_front();
        return value;
    }

private:
    std::mutex m_mutex;
    std::deque<T> m_queue;
    std::condition_variable m_condition;
};

}  // namespace details

class ActiveObject {
public:
    static constexpr unsigned int MAX_NUM_THREADS = 50;

    enum class ExceptionHandlingPolicy : std::int32_t { propagate = 0, handle = 1 };

    using Task = std::function<void()>;
    using ExceptionHandler = std::function<void(std::exception const&)>;

    // One worker named "active_object".
    ActiveObject();
    explicit ActiveObject(const std::string& name);
    // With propagate, an exception that leaves a task ends the process.
    ActiveObject(const std::string& name, ExceptionHandlingPolicy policy);
    // An empty handler means the default one.
    ActiveObject(const std::string& name, ExceptionHandler handler);
    // Contract: 1 <= num_threads <= MAX_NUM_THREADS.
    ActiveObject(const std::string& name, unsigned int num_threads);
    ActiveObject(const std::string& name, unsigned int num_threads, ExceptionHandler handler);

    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;
    ActiveObject(ActiveObject&&) = delete;
    ActiveObject& operator=(ActiveObject&&) = delete;

    // join(), then destroys the tasks still queued without running them. Safe
    // also inside a task on one of the object's own workers (a task that drops
    // the last owner of the object): that worker is not joined but ends once
    // the task returns, without touching the object again.
    ~ActiveObject();

    // Queues the task and returns at once. A task queued after join, or when
    // every worker has ended, is never run.
    void send(Task task);

    // Queues the task and returns once it has run (returned or thrown). Returns
    // at once, without running it, when every worker has ended. Never call it
    // from one of the object's own workers.
    void send_blocking(Task task);

    // Returns once every task queued before the call has finished, or at once
    // when every worker has ended. Contract: not after join. Never call it from
    // one of the object's own workers.
    void flush();

    // Stops the workers after the tasks queued before the call and joins them;
    // called on a worker of its own, it joins the others and leaves the caller
    // to end after its task.
    void join();

private:
    void run(const std::string& name);
    void launch_threads(bool catch_exceptions);
    void worker_ended();

    details::MessageQueue<Task> m_queue;
    std::vector<std::thread> m_threads;
    std::string m_name;
    std::uint32_t m_num_threads;
    ExceptionHandler m_exception_handler;
    std::atomic<bool> m_done{false};
    std::mutex m_flush_mutex;

    // Callers waiting in flush or send_blocking, so that workers that end
    // release them instead of leaving them waiting for ever. Guarded by
    // m_waiters_mutex together with m_live_workers.
    std::mutex m_waiters_mutex;
    std::uint32_t m_live_workers = 0;
    std::vector<std::shared_ptr<mirel::utils::concurrency::Latch>> m_pending_flushes;
    std::vector<std::shared_ptr<mirel::utils::concurrency::Flag>> m_pending_blocking;
};

}  // namespace common
