#include "bindings/lifecycle.h"

#include <atomic>
#include <pthread.h>
#include <set>
#include <unistd.h>

namespace py = pybind11;

namespace apps::lifecycle {

namespace {

// Calls into the clients that run without the interpreter lock are counted,
// so that the exit hook can wait until none is left in the library.
std::atomic<int> calls_in_library{0};
// Set by the exit hook (with the interpreter lock held). Afterwards no call
// releases the lock, and connect and the passing of reads return at once.
std::atomic<bool> exit_hook_ran{false};
// Threads that have left the library and are taking the interpreter lock
// back; the exit hook lets them have it before the interpreter ends.
std::atomic<int> retaking_lock{0};

std::atomic<unsigned long> main_thread_id{0};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// A thread that comes back from the library once the interpreter is ending
// stays here until the process ends: CPython ends a daemon thread that takes
// the lock back then by unwinding its stack, whose frames (pybind11's among
// them) release Python objects without a thread state.
[[noreturn]] void park_for_good() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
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

// In a forked child only the forking thread exists: no call of the parent's
// threads is in the library here, and that thread is the interpreter's main
// thread now.
void after_fork_in_child() {
    calls_in_library = 0;
    retaking_lock = 0;
    main_thread_id = PyThread_get_thread_ident();
}

}  // namespace

bool exiting() { return exit_hook_ran; }

bool on_main_thread() { return main_thread_id != 0 && PyThread_get_thread_ident() == main_thread_id; }

bool interrupted() { return PyErr_CheckSignals() != 0; }

LockReleased::LockReleased(bool client_call) : m_client_call(client_call) {
    if (exit_hook_ran) {
        return;
    }
    if (m_client_call) {
        ++calls_in_library;
    }
    m_state = PyEval_SaveThread();
}

LockReleased::~LockReleased() noexcept(false) {
    if (m_state == nullptr) {
        return;
    }
    if (m_client_call) {
        --calls_in_library;
    }
    // Counted before the look, so that the exit hook either sees this
    // thread coming back or this thread sees the hook has run.
    ++retaking_lock;
    if ((exit_hook_ran || interpreter_finalizing()) && !on_main_thread()) {
        --retaking_lock;
        park_for_good();
    }
    PyEval_RestoreThread(m_state);
    --retaking_lock;
}

ProcessToken::ProcessToken() : m_pid(getpid()) {}

bool ProcessToken::made_here() const { return getpid() == m_pid; }

void add_live(Stoppable* object) { live_objects().insert(object); }

void remove_live(Stoppable* object) { live_objects().erase(object); }

void stop_every_client_at_exit() {
    // Runs with the interpreter lock held, which it keeps while it stops the
    // clients: no call starts meanwhile, and a thread whose call returns
    // finds `exiting` set and parks for good.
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
    // A thread that left the library before `exiting` was set is waiting for
    // the lock: it takes it now, while the interpreter still lets it, and
    // does not come back without it.
    if (retaking_lock != 0) {
        PyThreadState* state = PyEval_SaveThread();
        while (retaking_lock != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        PyEval_RestoreThread(state);
    }
}

void set_up() {
    main_thread_id = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    // atexit runs its functions before the interpreter ends daemon threads,
    // and long before the process destroys its statics.
    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_every_client_at_exit));
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
}

}  // namespace apps::lifecycle
