#include "bindings/trellum_py.h"

#include "apps/server_query.h"
#include "bindings/read_conversions.h"
#include "ipc_tools/client_options.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cxxabi.h>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeindex>
#include <utility>

namespace py = pybind11;
using quarl::data_wrappers::v2::Metadata;

namespace apps {

namespace {

constexpr int MAX_CLIENTS = 100;

// Connection parameters that set_params takes besides the registered client options.
const std::map<std::string, std::type_index> connection_param_types = {
        {"client_name", typeid(std::string)},
        {"query_timeout", typeid(std::uint32_t)},
        {"pass_read_timeout", typeid(std::uint32_t)},
        {"server_file_load_timeout", typeid(std::uint32_t)},
        {"connection_timeout", typeid(std::uint32_t)},
        {"reconnect_timeout", typeid(std::uint32_t)},
        {"max_reads_queued", typeid(std::uint64_t)},
        {"max_message_size", typeid(std::uint64_t)},
        {"max_server_read_failures", typeid(std::uint64_t)},
};

// A text option: str, a list of str (joined by single spaces), None (empty
// text), bytes or bytearray (UTF-8). Anything else is refused rather than
// stored as empty text, which could silently switch a feature off.
std::string text_parameter(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        return py::cast<std::string>(value);
    }
    if (PyList_Check(value.ptr())) {
        std::string text;
        if (!str_list_to_std_string(py::reinterpret_borrow<py::list>(value), text)) {
            throw std::runtime_error("Could not convert python list to string.");
        }
        return text;
    }
    if (value.is_none()) {
        return std::string();
    }
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        // Decoding checks that the bytes are UTF-8 (UnicodeDecodeError otherwise).
        return py::cast<std::string>(py::str(py::reinterpret_borrow<py::object>(value).attr("decode")("utf-8")));
    }
    throw std::runtime_error("A text parameter must be a str, a list of str, bytes or None.");
}

void insert_parameter(Metadata& params, const std::string& key, std::type_index type, py::handle value) {
    if (type == typeid(std::string)) {
        params.insert(key, text_parameter(value));
    } else if (type == typeid(bool)) {
        params.insert(key, py::cast<bool>(value));
    } else if (type == typeid(std::uint32_t)) {
        params.insert(key, py::cast<std::uint32_t>(value));
    } else if (type == typeid(std::uint64_t)) {
        params.insert(key, static_cast<unsigned long>(py::cast<std::uint64_t>(value)));
    } else {
        throw std::runtime_error("Parameter '" + key + "' has a type that cannot be converted.");
    }
}

// How much a finish result says went wrong: the combined answer of several
// clients is the worst of theirs, so that one client's error is never hidden
// behind another's answer.
int severity(Result result) {
    switch (result) {
        case Result::success:
            return 0;
        case Result::no_connection:
            return 1;
        case Result::not_ready:
            return 2;
        case Result::failed:
            return 4;
        default:
            return 3;
    }
}

Result worst(Result combined, Result next) { return severity(next) > severity(combined) ? next : combined; }

// Releases the interpreter lock and takes it back on every path. Unlike
// pybind11's guard, its destructor may be unwound through: at interpreter exit
// CPython ends a daemon thread that tries to take the lock back by unwinding
// its stack, and a noexcept destructor on the way turns that into an abort.
class LockReleased {
public:
    LockReleased() : m_state(PyEval_SaveThread()) {}
    ~LockReleased() noexcept(false) { PyEval_RestoreThread(m_state); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    PyThreadState* m_state;
};

// Signals reach Python only on its main thread: a wait there looks for them
// this often.
constexpr auto SIGNAL_CHECK_INTERVAL = std::chrono::milliseconds(50);

std::atomic<unsigned long> main_thread_id{0};

bool on_main_thread() { return main_thread_id != 0 && PyThread_get_thread_ident() == main_thread_id; }

// True when a signal handler raised (KeyboardInterrupt for Ctrl-C); the
// error stays set for the caller to raise.
bool interrupted() { return PyErr_CheckSignals() != 0; }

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
// `stop` runs (without the lock), and the helper is joined when `stop` makes
// it end (join_after_stop) or else left to finish on its own, and the error
// is raised.
template <typename Work, typename Stop>
auto run_interruptibly(Work work, Stop stop, bool join_after_stop) -> decltype(work()) {
    using R = decltype(work());
    if (!on_main_thread()) {
        LockReleased unlocked;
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
    for (;;) {
        {
            LockReleased unlocked;
            std::unique_lock<std::mutex> lock(outcome->mutex);
            outcome->changed.wait_for(lock, SIGNAL_CHECK_INTERVAL, [&outcome] { return outcome->done; });
        }
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            done = outcome->done;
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
                LockReleased unlocked;
                stop();
                if (join_after_stop) {
                    helper.join();
                }
            }
            if (!join_after_stop) {
                helper.detach();
            }
            throw py::error_already_set();
        }
    }
}

// A read refused before it reaches a client says why, as a RuntimeWarning
// (which a warnings filter may turn into the raised error).
void warn_bad_read(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// A one-shot query, which nothing can stop: an interrupt leaves it to end on
// its own (it waits up to four times its time-out) with everything it uses.
template <typename Query>
auto query_interruptibly(Query query) {
    return run_interruptibly(query, []() {}, false);
}

// Hands reads to a client with `pass` (given a wait in ms), waiting up to
// `wait_ms` in all for room in its queue. On the main thread the wait is cut
// into slices with a look for signals between them; a read is taken whole or
// stays with the caller, so an interrupt leaves it with the caller.
template <typename Pass>
PassReadResult pass_interruptibly(Pass pass, std::uint32_t wait_ms) {
    if (!on_main_thread() || wait_ms <= SIGNAL_CHECK_INTERVAL.count()) {
        LockReleased unlocked;
        return pass(wait_ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        PassReadResult result;
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Never 0, which would mean the client's own pass_read_timeout.
            const auto slice = std::clamp<std::int64_t>(left.count(), 1, SIGNAL_CHECK_INTERVAL.count());
            LockReleased unlocked;
            result = pass(static_cast<std::uint32_t>(slice));
        }
        if (result != PassReadResult::queue_full || std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        if (interrupted()) {
            throw py::error_already_set();
        }
    }
}

py::tuple version_tuple(const VersionTag& version) {
    return py::make_tuple(version.major, version.minor, version.patch);
}

}  // namespace

void remember_main_thread() {
    main_thread_id = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

TrellumPy::TrellumPy(const std::string& address, const std::string& config, int num_threads) {
    if (num_threads < 1 || num_threads > MAX_CLIENTS) {
        throw std::runtime_error("Invalid number of worker threads specified.");
    }
    clients.reserve(static_cast<std::size_t>(num_threads));
    for (int i = 0; i < num_threads; ++i) {
        clients.push_back(std::make_unique<Trellum>(address, config, std::string(), true));
    }
}

TrellumPy::~TrellumPy() {
    // With the interpreter lock held: a destructor cannot be unwound through,
    // which is how the interpreter ends a thread that takes the lock back at
    // exit. In order, first to last (a vector destroys its elements in no
    // fixed order).
    for (auto& client : clients) {
        client.reset();
    }
}

Trellum& TrellumPy::take_next_client() {
    auto& client = *clients[next_client];
    next_client = (next_client + 1) % clients.size();
    return client;
}

Result TrellumPy::set_params(const py::dict& params) {
    // Every client, before any is changed: they share one set of parameters.
    for (const auto& client : clients) {
        if (client->get_status() != ConnectionStatus::disconnected) {
            return Result::already_connected;
        }
    }
    Metadata converted;
    std::optional<Read::Priority> priority;
    try {
        const client_options::RegisteredClientOptions options;
        for (const auto& [key_object, value] : params) {
            if (!PyUnicode_Check(key_object.ptr()) && !PyBytes_Check(key_object.ptr()) &&
                !PyByteArray_Check(key_object.ptr())) {
                return Result::failed;
            }
            const auto key = py::cast<std::string>(key_object);
            const auto option = options.types.find(key);
            const auto connection_param = connection_param_types.find(key);
            if (option != options.types.end()) {
                insert_parameter(converted, key, option->second, value);
            } else if (connection_param != connection_param_types.end()) {
                insert_parameter(converted, key, connection_param->second, value);
            } else if (key == "priority" && py::isinstance(value, py::type::of<Read::Priority>())) {
                priority = py::cast<Read::Priority>(value);
            } else {
                return Result::failed;
            }
        }
        // The clients are alike, so a refusal comes from the first one, before
        // anything is changed (a client that refuses changes nothing).
        for (auto& client : clients) {
            if (!converted.empty()) {
                const auto result = client->set_params(converted);
                if (result != Result::success) {
                    return result;
                }
            }
            if (priority) {
                const auto result = client->set_priority(*priority);
                if (result != Result::success) {
                    return result;
                }
            }
        }
        std::uint32_t* pass_read_timeout = nullptr;
        if (converted.extract("pass_read_timeout", pass_read_timeout) && pass_read_timeout != nullptr) {
            m_pass_read_timeout = *pass_read_timeout;
        }
        return Result::success;
    } catch (py::error_already_set&) {
        return Result::failed;
    } catch (const std::exception&) {
        return Result::failed;
    }
}

ConnectionStatus TrellumPy::get_status() const {
    // A client in its error state makes the whole object so, as connect then
    // refuses until disconnect.
    for (const auto& client : clients) {
        if (client->get_status() == ConnectionStatus::error) {
            return ConnectionStatus::error;
        }
    }
    return clients.front()->get_status();
}

std::string TrellumPy::get_address() const { return clients.front()->get_address(); }

std::string TrellumPy::get_error_message() const {
    std::string messages;
    for (const auto& client : clients) {
        const auto message = client->get_error_message();
        if (message.empty()) {
            continue;
        }
        if (!messages.empty()) {
            messages += '\n';
        }
        messages += message;
    }
    return messages;
}

std::string TrellumPy::get_internal_state() const {
    std::string states;
    for (const auto& client : clients) {
        if (!states.empty()) {
            states += '\n';
        }
        states += client->get_internal_state();
    }
    return states;
}

std::string TrellumPy::repr() const {
    std::string text;
    for (const auto& client : clients) {
        if (!text.empty()) {
            text += '\n';
        }
        const auto status = client->get_status();
        text += "Trellum(status=" + to_string(status);
        if (status == ConnectionStatus::error) {
            text += ", " + client->get_error_message();
        }
        text += ')';
    }
    return text;
}

Result TrellumPy::connect() {
    // Every client, before any connects: a refusal leaves all as they are.
    for (const auto& client : clients) {
        const auto status = client->get_status();
        if (status == ConnectionStatus::error) {
            return Result::failed;
        }
        if (status != ConnectionStatus::disconnected) {
            return Result::already_connected;
        }
    }
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    const auto connect_all = [this, stopped]() {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            const auto result = stopped->load() ? Result::failed : clients[i]->connect();
            if (result != Result::success) {
                for (std::size_t j = 0; j < i; ++j) {
                    clients[j]->disconnect();
                }
                return result;
            }
        }
        return Result::success;
    };
    // An interrupted connect ends with every client disconnected: the attempt
    // in progress is stopped, and so is any error it left.
    const auto stop = [this, stopped]() {
        stopped->store(true);
        disconnect_all();
    };
    try {
        return run_interruptibly(connect_all, stop, true);
    } catch (py::error_already_set&) {
        LockReleased unlocked;
        disconnect_all();
        throw;
    }
}

void TrellumPy::disconnect_all() noexcept {
    for (auto& client : clients) {
        try {
            client->disconnect();
        } catch (const std::exception&) {
            // Stopping goes on with the next client.
        }
    }
}

Result TrellumPy::finish(int timeout_s) {
    if (timeout_s < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    const auto finish_all = [this, timeout_s]() {
        auto result = Result::success;
        for (auto& client : clients) {
            result = worst(result, client->finish(static_cast<std::uint64_t>(timeout_s)));
        }
        return result;
    };
    // finish ends the connections anyway: an interrupt ends them at once.
    return run_interruptibly(finish_all, [this]() { disconnect_all(); }, true);
}

Result TrellumPy::disconnect() {
    LockReleased unlocked;
    // success when any client had something to end (a connection or an
    // error), no_connection when none had.
    bool ended = false;
    auto other = Result::success;
    for (auto& client : clients) {
        const auto result = client->disconnect();
        if (result == Result::success) {
            ended = true;
        } else if (result != Result::no_connection) {
            other = result;
        }
    }
    if (other != Result::success) {
        return other;
    }
    return ended ? Result::success : Result::no_connection;
}

PassReadResult TrellumPy::pass_read(const py::dict& read_dict, int wait_ms) {
    Read read;
    std::string reason;
    if (!dict_to_readholder(read_dict, &read, &reason)) {
        warn_bad_read("Bad read: " + reason);
        return PassReadResult::bad_read;
    }
    if (wait_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
    auto& client = take_next_client();
    return pass_interruptibly([&client, &read](std::uint32_t wait) { return client.pass_read(read, wait); },
                              effective_wait(wait_ms));
}

PassReadResult TrellumPy::pass_reads(const py::list& read_dicts, int wait_ms) {
    std::vector<Read> reads;
    reads.reserve(read_dicts.size());
    for (const auto& item : read_dicts) {
        const auto read_dict = PyDict_Check(item.ptr()) ? py::reinterpret_borrow<py::dict>(item)
                                                        : py::dict(py::reinterpret_borrow<py::object>(item));
        reads.emplace_back();
        std::string reason;
        if (!dict_to_readholder(read_dict, &reads.back(), &reason)) {
            warn_bad_read("Bad read at index " + std::to_string(reads.size() - 1) + ": " + reason);
            return PassReadResult::bad_read;
        }
    }
    if (wait_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
    auto& client = take_next_client();
    return pass_interruptibly([&client, &reads](std::uint32_t wait) { return client.pass_reads(reads, wait); },
                              effective_wait(wait_ms));
}

std::uint32_t TrellumPy::effective_wait(int wait_ms) const {
    // 0 stands for the pass_read_timeout parameter; the wait is cut into
    // slices, where 0 would mean that parameter each time.
    return wait_ms == 0 ? m_pass_read_timeout : static_cast<std::uint32_t>(wait_ms);
}

py::list TrellumPy::get_completed_reads() {
    std::vector<std::vector<Read>> groups;
    {
        LockReleased unlocked;
        for (auto& client : clients) {
            client->get_completed_reads(groups);
        }
    }
    // Reads a raised warning kept back last time come first.
    py::list result = undelivered;
    undelivered = py::list();
    std::vector<std::string> failures;
    for (auto group : completed_reads_to_list(groups, failures)) {
        result.append(group);
    }
    groups.clear();
    for (const auto& failure : failures) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, failure.c_str(), 1) != 0) {
            // The warning was turned into an error: the reads wait for the next call.
            undelivered = result;
            throw py::error_already_set();
        }
    }
    return result;
}

py::tuple TrellumPy::get_basecalling_config() {
    Metadata config;
    Result result;
    {
        LockReleased unlocked;
        result = clients.front()->get_basecalling_config(config);
    }
    return py::make_tuple(result == Result::success ? config_details_to_dict(config) : py::dict(), result);
}

py::tuple TrellumPy::get_alignment_sam_header() {
    std::string header;
    Result result;
    {
        LockReleased unlocked;
        result = clients.front()->get_alignment_sam_header(header);
    }
    return py::make_tuple(header, result);
}

py::tuple TrellumPy::get_barcode_kits(const std::string& address, std::uint32_t timeout_ms) {
    auto [result, kits] = query_interruptibly([address, timeout_ms]() {
        std::vector<server_query::BarcodeKitDefinition> kits;
        const auto result = server_query::get_barcode_kits(kits, address, timeout_ms);
        return std::make_pair(result, std::move(kits));
    });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::list list;
    for (const auto& kit : kits) {
        py::dict entry;
        entry["kit_name"] = kit.kit_name();
        entry["first_index"] = kit.first_index();
        entry["last_index"] = kit.last_index();
        entry["is_both_ends"] = kit.is_both_ends();
        list.append(std::move(entry));
    }
    return py::make_tuple(list, result);
}

py::tuple TrellumPy::get_server_stats(const std::string& address, std::uint32_t timeout_ms) {
    auto [result, statistics] = query_interruptibly([address, timeout_ms]() {
        server_query::ServerStatistics statistics;
        const auto result = server_query::get_server_statistics(statistics, address, timeout_ms);
        return std::make_pair(result, std::move(statistics));
    });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    py::dict stats;
    stats["lifetime_reads_in"] = statistics.lifetime_reads_in;
    stats["lifetime_reads_out"] = statistics.lifetime_reads_out;
    stats["period_reads_in"] = statistics.period_reads_in;
    stats["period_reads_out"] = statistics.period_reads_out;
    py::list clients_list;
    for (const auto& [input, output] : statistics.client_statistics) {
        py::dict entry;
        entry["input_read_count"] = input;
        entry["output_read_count"] = output;
        clients_list.append(std::move(entry));
    }
    stats["client_statistics"] = clients_list;
    return py::make_tuple(stats, result);
}

py::tuple TrellumPy::get_server_information(const std::string& address, std::uint32_t timeout_ms) {
    auto [result, information] = query_interruptibly([address, timeout_ms]() {
        std::string information = "No information available";
        const auto result = server_query::get_server_information(information, address, timeout_ms);
        return std::make_pair(result, std::move(information));
    });
    return py::make_tuple(information, result);
}

py::tuple TrellumPy::get_server_internal_state(const std::string& address, std::uint32_t timeout_ms) {
    auto [result, state] = query_interruptibly([address, timeout_ms]() {
        std::string state;
        const auto result = server_query::get_server_internal_state(state, address, timeout_ms);
        return std::make_pair(result, std::move(state));
    });
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    return py::make_tuple(state, result);
}

py::tuple TrellumPy::get_software_version() { return version_tuple(Trellum::get_software_version()); }

py::tuple TrellumPy::get_protocol_version() { return version_tuple(Trellum::get_protocol_version()); }

}  // namespace apps
