#include "bindings/lifecycle.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <cxxabi.h>
#include <pthread.h>
#include <set>
#include <unistd.h>

namespace py = pybind11;

namespace apps::lifecycle {

namespace {

// Calls into the clients that run without the interpreter lock are counted,
// so that the exit hook, and the end of the process after it, can wait until
// none is left in the library.
std::atomic<int> calls_in_library{0};
// Set by the exit hook (with the interpreter lock held). Afterwards connect
// and the passing of reads return at once.
std::atomic<bool> exit_hook_ran{false};

std::atomic<unsigned long> main_thread_id{0};

// A thread that takes the interpreter lock back once the interpreter has
// begun to end (after every atexit callback) is ended by CPython with a
// forced unwind, which would run its stack's clean-ups (pybind11's among
// them, releasing Python objects without a thread state). Caught right where
// the lock is taken, it stays here until the process ends; ending the
// handler without rethrowing would abort the process.
void take_lock_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(24));
        }
    }
}

// The objects alive, for the exit hook. Only touched with the interpreter lock
// held; never destroyed, so that nothing depends on the order of static
// destruction.
std::set<Stoppable*>& live_objects() {
    static auto* objects = new std::set<Stoppable*>();
    return *objects;
}

// How long the exit hook waits for calls still in the library; they end soon
// after their clients are stopped.
constexpr auto EXIT_WAIT_LIMIT = std::chrono::seconds(30);

// Objects made in another process than this one are orphaned: bumped in a
// forked child, so that the check costs no system call.
std::atomic<std::uint64_t> fork_generation{0};

// In a forked child only the forking thread exists: no call of the parent's
// threads is in the library here, and that thread is the interpreter's main
// thread now.
void after_fork_in_child() {
    calls_in_library = 0;
    ++fork_generation;
    main_thread_id = PyThread_get_thread_ident();
}

// The last thing the interpreter does as it ends, with no thread state left:
// a call that began after the exit hook (on a stopped client, or a query) may
// still be in the library, and the process must not destroy its statics
// under it. A thread that comes back meanwhile stays in take_lock_back.
void wait_for_calls_at_the_end() {
    const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT_LIMIT;
    while (calls_in_library != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

bool exiting() { return exit_hook_ran; }

bool on_main_thread() { return main_thread_id != 0 && PyThread_get_thread_ident() == main_thread_id; }

bool interrupted() { return PyErr_CheckSignals() != 0; }

LockReleased::LockReleased(bool client_call) : m_client_call(client_call) {
    if (m_client_call) {
        ++calls_in_library;
    }
    m_state = PyEval_SaveThread();
}

LockReleased::~LockReleased() {
    if (m_client_call) {
        --calls_in_library;
    }
    take_lock_back(m_state);
}

ProcessToken::ProcessToken() : m_generation(fork_generation) {}

bool ProcessToken::made_here() const { return m_generation == fork_generation; }

void add_live(Stoppable* object) { live_objects().insert(object); }

void remove_live(Stoppable* object) { live_objects().erase(object); }

void stop_every_client_at_exit() {
    // Runs with the interpreter lock held, which it keeps while it stops the
    // clients: no call starts meanwhile, and a thread whose call returns waits
    // for the lock, then goes on as usual once the hook has returned.
    exit_hook_ran = true;
    const auto deadline = std::chrono::steady_clock::now() + EXIT_WAIT_LIMIT;
    for (;;) {
        // Looked at before the stops: a connect that ends after this look
        // made its connection before the stops below.
        const bool idle = calls_in_library == 0;
        // Every client of every object side by side: a server that does not
        // answer costs one reply wait, not one per client.
        const std::vector<Stoppable*> objects(live_objects().begin(), live_objects().end());
        side_by_side(objects.size(), [&objects](std::size_t i) { objects[i]->disconnect_all(); });
        if (idle || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void set_up() {
    main_thread_id = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // atexit runs its functions before the interpreter ends daemon threads,
    // and long before the process destroys its statics.
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_every_client_at_exit));
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    Py_AtExit(&wait_for_calls_at_the_end);
}

FairShare::FairShare() : m_since(std::chrono::steady_clock::now()) {}

void FairShare::share(std::chrono::steady_clock::time_point now) {
    if (m_period == std::chrono::steady_clock::duration::zero()) {
        // Read once per call that lasts this long: a caller may set it.
        const double interval = py::module_::import("sys").attr("getswitchinterval")().cast<double>();
        m_period = std::max<std::chrono::steady_clock::duration>(
                MIN_PERIOD, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(2 * interval)));
    }
    if (now - m_since < m_period) {
        return;
    }
    {
        LockReleased unlocked(false);
    }
    m_since = std::chrono::steady_clock::now();
}

std::uint64_t raw_samples(const interfaces::ReadList& reads) {
    std::uint64_t samples = 0;
    for (const auto& read : reads) {
        const auto raw = read.datasets.find(dataset::raw_data);
        if (raw != read.datasets.end()) {
            samples += raw->second.count;
        }
    }
    return samples;
}

namespace {

// What a build costs, roughly: writing a read's metadata, and copying its
// samples. Only compared with a switch interval: an estimate off by half
// moves the choice for builds near one switch interval, which cost about the
// same either way.
constexpr auto BUILD_TIME_PER_READ = std::chrono::nanoseconds(2000);
constexpr double BUILD_NS_PER_SAMPLE = 0.25;
// A shorter step is never long, whatever the switch interval (which is then
// not even read).
constexpr auto SHORTEST_LONG_STEP = std::chrono::milliseconds(1);
// How long builds that are not long keep the lock after a take-back that
// waited about a switch interval, in switch intervals: doubled at each such
// take-back in a row, so that trying again while a thread goes on computing
// costs a switch interval in a hundred, then fewer.
constexpr int FIRST_KEEP = 100;
constexpr int LONGEST_KEEP = 1600;

// One state for the process, as the lock is one; touched only with the lock
// held, which orders them.
std::chrono::steady_clock::time_point keep_short_builds_until;
int next_keep = FIRST_KEEP;

std::chrono::steady_clock::duration switch_interval() {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
            py::module_::import("sys").attr("getswitchinterval")().cast<double>()));
}

}  // namespace

bool build_without_lock(const interfaces::ReadList& reads, std::chrono::steady_clock::time_point held_since) {
    const std::uint64_t samples = raw_samples(reads);
    if (samples < BUILD_WITHOUT_LOCK_SAMPLES) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto step = (now - held_since) + BUILD_TIME_PER_READ * reads.size() +
                      std::chrono::nanoseconds(static_cast<std::int64_t>(BUILD_NS_PER_SAMPLE * samples));
    if (step >= SHORTEST_LONG_STEP && step >= switch_interval()) {
        return true;
    }
    return now >= keep_short_builds_until;
}

void take_back_waited(std::chrono::steady_clock::duration waited) {
    // A thread that computes gives the lock up only when asked, which a
    // waiting thread does after a switch interval; one that only woke gives
    // it up within microseconds.
    if (waited < std::chrono::microseconds(100)) {
        next_keep = FIRST_KEEP;
        return;
    }
    const auto interval = switch_interval();
    if (waited < interval / 2) {
        next_keep = FIRST_KEEP;
        return;
    }
    keep_short_builds_until = std::chrono::steady_clock::now() + next_keep * interval;
    next_keep = std::min(2 * next_keep, LONGEST_KEEP);
}

PassReadResult pass_interruptibly(Trellum& client, interfaces::ReadList& reads, bool alone, std::uint32_t wait_ms,
                                  std::chrono::steady_clock::time_point held_since) {
    const bool main_thread = on_main_thread();
    PreparedPass prepared;
    PassReadResult result;
    if (build_without_lock(reads, held_since)) {
        std::optional<LockReleased> unlocked;
        unlocked.emplace();
        result = prepared.prepare(client, reads, alone);
        const auto built = std::chrono::steady_clock::now();
        unlocked.reset();
        take_back_waited(std::chrono::steady_clock::now() - built);
    } else {
        result = prepared.prepare(client, reads, alone);
    }
    if (result != PassReadResult::success) {
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::vector<Read> none;
    for (;;) {
        // Nothing between this look and the commit lets the lock go.
        if (main_thread && interrupted()) {
            throw py::error_already_set();
        }
        const auto committed = prepared.commit();
        if (!committed) {
            // A reconnection since the messages were built.
            LockReleased unlocked;
            result = prepared.prepare_again();
            if (result != PassReadResult::success) {
                return result;
            }
            continue;
        }
        if (*committed != PassReadResult::queue_full) {
            return *committed;
        }
        const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (wait_ms == 0 || left.count() <= 0) {
            return PassReadResult::queue_full;
        }
        // Never 0, which would mean the client's own pass_read_timeout.
        const auto most = main_thread ? SIGNAL_CHECK_INTERVAL.count() : left.count();
        const auto slice = static_cast<std::uint32_t>(std::clamp<std::int64_t>(left.count(), 1, most));
        LockReleased unlocked;
        // Room, or an answer that is not about room, which the commit then gives.
        client.pass_reads(none, slice);
    }
}

}  // namespace apps::lifecycle
