#include "common/active_object.h"

#include "common/contract.h"
#include "common/flag.h"
#include "common/latch.h"
#include "common/log.h"
#include "common/thread_naming.h"

#include <gsl/util>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace common {

namespace {

void default_exception_handler(std::exception const& e) { ZAV_LOG_ERROR << e.what(); }

// The worker the calling thread is, if any: its object, and a flag on the
// worker's own stack that the object's destructor sets when a task destroys the
// object on that very worker. The worker then leaves without touching it again.
struct WorkerSelf {
    const ActiveObject* object = nullptr;
    bool* destroyed = nullptr;
};
thread_local WorkerSelf t_worker_self;

template <typename Pointer>
void erase_pointer(std::vector<Pointer>& pointers, const Pointer& pointer) {
    pointers.erase(std::remove(pointers.begin(), pointers.end(), pointer), pointers.end());
}

}  // namespace

ActiveObject::ActiveObject() : ActiveObject("active_object") {}

ActiveObject::ActiveObject(const std::string& name) : m_name(name), m_num_threads(1) { launch_threads(true); }

ActiveObject::ActiveObject(const std::string& name, ExceptionHandlingPolicy policy) : m_name(name), m_num_threads(1) {
    launch_threads(policy != ExceptionHandlingPolicy::propagate);
}

ActiveObject::ActiveObject(const std::string& name, ExceptionHandler handler)
        : m_name(name), m_num_threads(1), m_exception_handler(std::move(handler)) {
    launch_threads(true);
}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads)
        : ActiveObject(name, num_threads, ExceptionHandler{}) {}

ActiveObject::ActiveObject(const std::string& name, unsigned int num_threads, ExceptionHandler handler)
        : m_name(name), m_num_threads(num_threads), m_exception_handler(std::move(handler)) {
    CONTRACT_EXPECTS(num_threads > 0 && num_threads <= MAX_NUM_THREADS,
                     "num_threads must be in range 1..MAX_NUM_THREADS");
    launch_threads(true);
}

ActiveObject::~ActiveObject() {
    if (t_worker_self.object == this) {
        *t_worker_self.destroyed = true;
    }
    join();
}

void ActiveObject::send(Task task) { m_queue.send(std::move(task)); }

void ActiveObject::send_blocking(Task task) {
    auto flag = std::make_shared<mirel::utils::concurrency::Flag>();
    {
        std::lock_guard<std::mutex> lock(m_waiters_mutex);
        if (m_live_workers == 0) {
            return;  // nobody would ever run it
        }
        m_pending_blocking.push_back(flag);
    }
    auto forget = gsl::finally([this, &flag] {
        std::lock_guard<std::mutex> lock(m_waiters_mutex);
        erase_pointer(m_pending_blocking, flag);
    });
    send([flag, task = std::move(task)] {
        // Released also when the task throws; the exception then goes on into
        // the worker's handling.
        auto release = gsl::finally([&flag] { flag->count_down(); });
        task();
    });
    flag->wait();
}

void ActiveObject::flush() {
    CONTRACT_EXPECTS(!m_done.load(std::memory_order_relaxed), "Cannot flush an inactive active object.");
    std::lock_guard<std::mutex> flush_lock(m_flush_mutex);
    std::shared_ptr<mirel::utils::concurrency::Latch> latch;
    std::uint32_t barriers = 0;
    {
        std::lock_guard<std::mutex> lock(m_waiters_mutex);
        if (m_live_workers == 0) {
            return;
        }
        barriers = m_live_workers;
        latch = std::make_shared<mirel::utils::concurrency::Latch>(barriers);
        m_pending_flushes.push_back(latch);
    }
    auto forget = gsl::finally([this, &latch] {
        std::lock_guard<std::mutex> lock(m_waiters_mutex);
        erase_pointer(m_pending_flushes, latch);
    });
    // Each worker that takes a barrier holds there until every live worker has
    // taken one (or ended), so every task queued before the barriers has then
    // finished.
    for (std::uint32_t i = 0; i < barriers; ++i) {
        m_queue.send([latch] {
            latch->count_down();
            latch->wait();
        });
    }
    latch->wait();
}

void ActiveObject::join() {
    for (std::uint32_t i = 0; i < m_num_threads; ++i) {
        m_queue.send([this] { m_done.store(true, std::memory_order_relaxed); });
    }
    const auto self = std::this_thread::get_id();
    for (auto& thread : m_threads) {
        if (!thread.joinable()) {
            continue;
        }
        if (thread.get_id() == self) {
            // A thread cannot join itself: this worker ends on its own once
            // the task it is running returns.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ActiveObject::run(const std::string& name) {
    quarl::util::set_thread_name(name.c_str());
    while (!m_done.load(std::memory_order_relaxed)) {
        {
            // Destroyed before the check below: dropping the task may be
            // what destroys this object.
            Task task = m_queue.receive();
            task();
        }
        if (*t_worker_self.destroyed) {
            return;
        }
    }
}

void ActiveObject::worker_ended() {
    std::lock_guard<std::mutex> lock(m_waiters_mutex);
    --m_live_workers;
    // A worker that ends takes no barrier: count down for it so that flushes
    // wait only for the workers that remain.
    for (const auto& latch : m_pending_flushes) {
        latch->count_down();
    }
    if (m_live_workers == 0) {
        for (const auto& flag : m_pending_blocking) {
            flag->count_down();
        }
    }
}

void ActiveObject::launch_threads(bool catch_exceptions) {
    if (!m_exception_handler) {
        m_exception_handler = default_exception_handler;
    }
    try {
        for (std::uint32_t i = 0; i < m_num_threads; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_waiters_mutex);
                ++m_live_workers;
            }
            try {
                m_threads.emplace_back([this, catch_exceptions] {
                    bool destroyed = false;
                    t_worker_self = WorkerSelf{this, &destroyed};
                    auto ended = gsl::finally([this, &destroyed] {
                        if (!destroyed) {
                            worker_ended();
                        }
                    });
                    if (!catch_exceptions) {
                        run(m_name);
                        return;
                    }
                    try {
                        run(m_name);
                    } catch (const std::exception& e) {
                        if (destroyed) {
                            ZAV_LOG_ERROR << e.what();  // the object's handler went with it
                        } else {
                            m_exception_handler(e);
                        }
                    } catch (...) {
                        if (!destroyed) {
                            m_exception_handler(std::runtime_error("Unhandled error thrown in thread: " + m_name));
                        }
                    }
                });
            } catch (...) {
                std::lock_guard<std::mutex> lock(m_waiters_mutex);
                --m_live_workers;
                throw;
            }
        }
    } catch (...) {
        // Stop the workers already started, so that none is left joinable.
        m_num_threads = static_cast<std::uint32_t>(m_threads.size());
        join();
        throw;
    }
}

}  // namespace common
