#pragma once

// How the module's calls live with the interpreter: its lock, signals, forks
// and the end of the process.
//
// - A call that waits runs without the interpreter lock (LockReleased); on the
//   main thread it waits in slices of SIGNAL_CHECK_INTERVAL and looks for
//   signals after each, and a handler that raises (KeyboardInterrupt) stops
//   the work and the error is raised. Reads are handed over with the lock
//   held, right after a look: a signal sent by a Python thread is seen before
//   they are passed. What does not wait keeps the lock, but never for long:
//   other Python threads get it within a few switch intervals (FairShare);
//   and a short step does not let it go where that would make the caller
//   queue behind a thread that computes (build_without_lock).
// - At exit the module's atexit hook stops every client of every live object,
//   side by side, and waits until no call is left in the library; then
//   connect fails and reads are refused, while the other calls still work
//   (an atexit callback gets every read back) and threads come back from the
//   library as usual. Once every atexit callback has run, a thread that comes
//   back from the library never runs again (see LockReleased), and the
//   process ends only when no call is left in the library.
// - In a forked child an object made before the fork is orphaned: its
//   clients, connections and threads are the parent's.

#include "apps/prepared_pass.h"
#include "apps/results.h"
#include "apps/trellum.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace apps::lifecycle {

// Something the exit hook stops: every live TrellumPy.
class Stoppable {
public:
    // Ends every connection; never throws.
    virtual void disconnect_all() noexcept = 0;

protected:
    ~Stoppable() = default;
};

// Notes the interpreter's main thread, the one that sees signals, and
// registers the exit hook and the fork handler; called once at import.
void set_up();
// Objects register while they live (with the interpreter lock held).
void add_live(Stoppable* object);
void remove_live(Stoppable* object);
// Stops every client of every live object; the atexit hook.
void stop_every_client_at_exit();
// True once the exit hook has run.
bool exiting();

// The process an object was made in; made_here() is false in a forked child.
class ProcessToken {
public:
    ProcessToken();
    bool made_here() const;

private:
    std::uint64_t m_generation;
};

bool on_main_thread();

// True when a signal handler raised (KeyboardInterrupt for Ctrl-C); the
// error stays set for the caller to raise.
bool interrupted();

// Signals reach Python only on its main thread: a wait there looks for them
// this often.
constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(50);

// Releases the interpreter lock and takes it back on every path. A call into
// the clients is counted from before the lock is released until before it is
// taken back, for the waits at exit. A thread that takes the lock back once
// the interpreter is ending stays in the destructor until the process ends:
// CPython would end it with a forced unwind of its whole stack.
class LockReleased {
public:
    explicit LockReleased(bool client_call = true);
    ~LockReleased();
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    bool m_client_call;
    PyThreadState* m_state = nullptr;
};

// Runs each(0) to each(count - 1) side by side, each but the first on a thread
// of its own, and returns once all have: stopping or finishing a client can
// wait out a reply from its server, and one client need not wait for another.
// Without a thread to spare, the rest run here in turn.
template <typename Each>
void side_by_side(std::size_t count, const Each& each) {
    std::vector<std::thread> others;
    std::size_t next = 1;
    try {
        others.reserve(count);
        for (; next < count; ++next) {
            others.emplace_back(each, next);
        }
    } catch (const std::exception&) {
        // No memory or no more threads: the rest below, one after another.
    }
    if (count > 0) {
        each(0);
    }
    for (; next < count; ++next) {
        each(next);
    }
    for (auto& other : others) {
        other.join();
    }
}

// What a call run on a helper thread hands back; shared, so that a helper
// left running after an interrupt writes into memory that is still there.
template <typename R>
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::optional<R> value;
    std::exception_ptr error;
};

// Runs `work` without the interpreter lock. On the main thread it runs on a
// helper thread while this one looks for signals; when a handler raises,
// `stop` runs (without the lock), and the error is raised. With
// join_after_stop, `stop` runs again every look until the helper has ended (a
// stop can come just before the work starts what it would stop), and the
// helper is joined; otherwise it is left to finish on its own. `client_call`
// says whether the work uses the clients (see LockReleased).
template <typename Work, typename Stop>
auto run_interruptibly(Work work, Stop stop, bool join_after_stop, bool client_call = true) -> decltype(work()) {
    using R = decltype(work());
    if (!on_main_thread()) {
        LockReleased unlocked(client_call);
        return work();
    }
    auto outcome = std::make_shared<Outcome<R>>();
    std::thread helper([outcome, work]() mutable {
        std::optional<R> value;
        std::exception_ptr error;
        try {
            value.emplace(work());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->value = std::move(value);
        outcome->error = error;
        outcome->done = true;
        outcome->changed.notify_all();
    });
    const auto wait_a_look = [&outcome]() {
        std::unique_lock<std::mutex> lock(outcome->mutex);
        return outcome->changed.wait_for(lock, SIGNAL_CHECK_INTERVAL, [&outcome] { return outcome->done; });
    };
    // The main thread is where the exit hook runs: its own waits need no count.
    for (;;) {
        bool done = false;
        {
            LockReleased unlocked(false);
            done = wait_a_look();
        }
        if (done) {
            helper.join();
            if (outcome->error) {
                std::rethrow_exception(outcome->error);
            }
            return std::move(*outcome->value);
        }
        if (interrupted()) {
            {
                LockReleased unlocked(false);
                if (join_after_stop) {
                    do {
                        stop();
                    } while (!wait_a_look());
                    helper.join();
                } else {
                    stop();
                }
            }
            if (!join_after_stop) {
                helper.detach();
            }
            throw pybind11::error_already_set();
        }
    }
}

// A one-shot query, which nothing can stop: an interrupt leaves it to end on
// its own (it waits up to four times its time-out) with everything it uses.
template <typename Query>
auto query_interruptibly(Query query) {
    return run_interruptibly(query, []() {}, false, false);
}

// Lets a Python thread that waits for the interpreter lock have it during a
// long stretch of work done with the lock held (converting many reads):
// check() is called between steps and, once per period (twice the
// interpreter's switch interval, at least 10 ms), lets the lock go for a
// moment. By then a waiting thread has asked for the lock, and the
// interpreter hands it over before this thread gets it back. Letting it go
// more often would do harm: each short release restarts a waiting thread's
// count towards that request.
class FairShare {
public:
    FairShare();
    void check() {
        const auto now = std::chrono::steady_clock::now();
        if (now - m_since >= MIN_PERIOD) {
            share(now);
        }
    }
    // Since when the lock has been kept: the start, or the last share.
    std::chrono::steady_clock::time_point held_since() const { return m_since; }

private:
    static constexpr std::chrono::milliseconds MIN_PERIOD{10};
    void share(std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point m_since;
    std::chrono::steady_clock::duration m_period{0};
};

// A pass may build its messages with the interpreter lock released once it
// holds this many samples. Fewer (reads too short to send among them) take
// no longer than letting the lock go and taking it back.
constexpr std::uint64_t BUILD_WITHOUT_LOCK_SAMPLES = 4096;

// The raw samples of the reads.
std::uint64_t raw_samples(const interfaces::ReadList& reads);

// Whether a pass builds its messages with the interpreter lock released.
// Letting it go costs nothing while no other thread wants it, and lets a
// thread that waits (one that woke from a sleep) in at once; but a thread
// that computes takes it and keeps it for a switch interval, which the pass
// then waits before it can go on. So a build that is long (with what the
// call has held since `held_since`, as long as a switch interval) is done
// without the lock, which then pays; a shorter one too, unless a pass lately
// waited about a switch interval to take the lock back: then shorter builds
// keep it for a while (a hundred switch intervals, half a second by
// default, doubling to 1600 while that goes on), and the other threads get
// it from the interpreter, every switch interval, between calls. take_back_waited() tells it how long a build's
// take-back waited.
bool build_without_lock(const interfaces::ReadList& reads, std::chrono::steady_clock::time_point held_since);
void take_back_waited(std::chrono::steady_clock::duration waited);

// Hands reads to a client (one read alone with `alone`, as pass_read does),
// waiting up to `wait_ms` in all for room in its queue (0: not at all). A
// read is taken whole or stays with the caller.
//
// A pass has two steps: the reads' messages are built (the costly part, with
// the interpreter lock released as build_without_lock says), then the
// prepared reads are committed to the queue with the lock held, right after a
// look for signals. A Python thread can send a signal only while it holds the
// lock: a signal it sends is seen before the reads are passed, and then they
// stay with the caller. Only a signal from outside the process that lands in
// the commit itself is raised after the reads were passed. The commit checks
// and files each read (its tag against those in flight, its place in the
// queue): a microsecond or two for a read alone or a small batch, and a few
// hundredths to a few tenths of a microsecond more for each further read, so
// up to about a millisecond for 1000 reads and a few for 20,000 (the read
// buffer's benchmark times it). The wait for room is cut into slices without
// the lock, with a look after each; other threads than the main one see no
// signals and wait in one piece. The lock is never kept while anything waits.
//
// Keeping the lock while the library takes its own mutexes is safe: no
// thread of the library ever takes the interpreter lock, and a Python thread
// in the library has released it, so nothing the commit waits for is held
// by a thread that waits for the interpreter lock.
//
// `held_since`: since when the call has kept the lock (converting the reads).
PassReadResult pass_interruptibly(Trellum& client, interfaces::ReadList& reads, bool alone, std::uint32_t wait_ms,
                                  std::chrono::steady_clock::time_point held_since);

}  // namespace apps::lifecycle
