#include "bindings/trellum_py.h"

#include "apps/server_query.h"
#include "bindings/lifecycle.h"
#include "bindings/read_conversions.h"
#include "ipc_tools/client_options.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <typeindex>
#include <utility>

namespace py = pybind11;
using apps::lifecycle::LockReleased;
using apps::lifecycle::pass_interruptibly;
using apps::lifecycle::query_interruptibly;
using apps::lifecycle::run_interruptibly;
using apps::lifecycle::side_by_side;
using quarl::data_wrappers::v2::Metadata;

namespace apps {

namespace {

constexpr int MAX_CLIENTS = 100;

// What set_params does with a key's value.
enum class ParamKind { text, flag, uint32, uint64, priority };

// One accepted key: how its value is read and the least value it takes.
struct ParamRule {
    ParamKind kind;
    std::uint64_t minimum = 0;
    const char* below_minimum = nullptr;
};

// Every key set_params takes: the registered client options, the connection
// parameters and the priority, each with its rule, in one table.
const std::map<std::string, ParamRule>& param_rules() {
    static const auto* rules = [] {
        auto* table = new std::map<std::string, ParamRule>{
                {"client_name", {ParamKind::text}},
                {"query_timeout", {ParamKind::uint32}},
                {"pass_read_timeout", {ParamKind::uint32}},
                {"server_file_load_timeout", {ParamKind::uint32}},
                {"connection_timeout", {ParamKind::uint32}},
                {"reconnect_timeout", {ParamKind::uint32}},
                // No read could be cut into blocks of no samples, and no read
                // queued behind a bound of no entries.
                {"max_message_size", {ParamKind::uint64, 1, "needs at least 1 sample"}},
                {"max_reads_queued", {ParamKind::uint64, 1, "needs at least 1 entry"}},
                {"max_server_read_failures", {ParamKind::uint64}},
                {"priority", {ParamKind::priority}},
        };
        const client_options::RegisteredClientOptions options;
        for (const auto& [key, type] : options.types) {
            const ParamKind kind = type == typeid(std::string) ? ParamKind::text
                                   : type == typeid(bool)      ? ParamKind::flag
                                   : type == typeid(std::uint32_t) ? ParamKind::uint32
                                                                   : ParamKind::uint64;
            table->emplace(key, ParamRule{kind});
        }
        return table;
    }();
    return *rules;
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// ascii() of an object: printable whatever text or bytes it holds.
std::string printable(py::handle value) {
    const auto text = py::reinterpret_steal<py::object>(PyObject_ASCII(value.ptr()));
    if (!text) {
        throw py::error_already_set();
    }
    return py::cast<std::string>(text);
}

bool is_instance_of_numpy(py::handle value, const char* type) {
    return py::isinstance(value, py::module_::import("numpy").attr(type));
}

// A value set_params does not take; `why` follows the key in the warning.
struct Refused {
    std::string why;
};

// The UTF-8 text of a str, bytes or bytearray; nothing for a str that cannot
// be encoded (a lone surrogate, as os.fsdecode makes of a file name that is
// not UTF-8) or bytes that are not UTF-8.
std::optional<std::string> utf8_text(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            return std::nullopt;
        }
        return std::string(data, static_cast<std::size_t>(size));
    }
    const bool bytes = PyBytes_Check(value.ptr());
    const char* data = bytes ? PyBytes_AS_STRING(value.ptr()) : PyByteArray_AS_STRING(value.ptr());
    const Py_ssize_t size = bytes ? PyBytes_GET_SIZE(value.ptr()) : PyByteArray_GET_SIZE(value.ptr());
    const auto decoded = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(data, size, nullptr));
    if (!decoded) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// A text option: str, a list of str (joined by single spaces), None (empty
// text), bytes or bytearray (UTF-8). Anything else is refused rather than
// stored as empty text, which could silently switch a feature off.
std::string text_parameter(py::handle value) {
    static const std::string NEEDS = "needs a text (a str, a list of str, UTF-8 bytes or None)";
    if (PyUnicode_Check(value.ptr())) {
        auto text = utf8_text(value);
        if (!text) {
            throw Refused{NEEDS + ", not a str that cannot be encoded as UTF-8"};
        }
        return std::move(*text);
    }
    if (PyList_Check(value.ptr())) {
        const auto items = py::reinterpret_borrow<py::list>(value);
        for (const auto& item : items) {
            if (PyUnicode_Check(item.ptr()) && !utf8_text(item)) {
                throw Refused{NEEDS + ", not a list holding a str that cannot be encoded as UTF-8"};
            }
        }
        std::string text;
        if (!str_list_to_std_string(items, text)) {
            throw Refused{NEEDS + ", not a list holding something else"};
        }
        return text;
    }
    if (value.is_none()) {
        return std::string();
    }
    if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) {
        auto text = utf8_text(value);
        if (!text) {
            throw Refused{NEEDS + ", not bytes that are not UTF-8"};
        }
        return std::move(*text);
    }
    throw Refused{NEEDS + ", not " + type_name(value)};
}

// A bool option takes a bool or a NumPy bool only: None, numbers and texts
// would switch a feature by their truth.
bool flag_parameter(py::handle value) {
    if (PyBool_Check(value.ptr()) || is_instance_of_numpy(value, "bool_")) {
        return PyObject_IsTrue(value.ptr()) == 1;
    }
    throw Refused{"needs a bool, not " + type_name(value)};
}

// An integer option takes an int or a NumPy integer that fits; a bool is not
// an integer, and a float, Decimal or Fraction is refused even when integral.
std::uint64_t integer_parameter(py::handle value, std::uint64_t maximum, const ParamRule& rule) {
    const std::string needs = "needs an integer from " + std::to_string(rule.minimum) + " to " + std::to_string(maximum);
    const bool integer = (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) ||
                         is_instance_of_numpy(value, "integer");
    if (!integer) {
        throw Refused{needs + ", not " + type_name(value)};
    }
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    const unsigned long long converted = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        throw Refused{needs + ", not " + py::cast<std::string>(py::repr(number))};
    }
    if (converted > maximum) {
        throw Refused{needs + ", not " + py::cast<std::string>(py::repr(number))};
    }
    if (converted < rule.minimum) {
        throw Refused{rule.below_minimum};
    }
    return converted;
}

void insert_parameter(Metadata& params, std::optional<Read::Priority>& priority, const std::string& key,
                      const ParamRule& rule, py::handle value) {
    switch (rule.kind) {
        case ParamKind::text:
            params.insert(key, text_parameter(value));
            break;
        case ParamKind::flag:
            params.insert(key, flag_parameter(value));
            break;
        case ParamKind::uint32:
            params.insert(key, static_cast<std::uint32_t>(
                                       integer_parameter(value, std::numeric_limits<std::uint32_t>::max(), rule)));
            break;
        case ParamKind::uint64:
            params.insert(key, static_cast<unsigned long>(
                                       integer_parameter(value, std::numeric_limits<std::uint64_t>::max(), rule)));
            break;
        case ParamKind::priority:
            if (!py::isinstance(value, py::type::of<Read::Priority>())) {
                throw Refused{"needs a read_priority, not " + type_name(value)};
            }
            priority = py::cast<Read::Priority>(value);
            break;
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

// A read refused before it reaches a client says why, as a RuntimeWarning
// (which a warnings filter may turn into the raised error).
void warn_bad_read(const std::string& message) {
    if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

py::tuple version_tuple(const VersionTag& version) {
    return py::make_tuple(version.major, version.minor, version.patch);
}

}  // namespace

TrellumPy::TrellumPy(const std::string& address, const std::string& config, int num_threads) {
    if (num_threads < 1 || num_threads > MAX_CLIENTS) {
        throw std::runtime_error("Invalid number of worker threads specified.");
    }
    clients.reserve(static_cast<std::size_t>(num_threads));
    for (int i = 0; i < num_threads; ++i) {
        clients.push_back(std::make_unique<Trellum>(address, config, std::string(), true));
    }
    lifecycle::add_live(this);
}

TrellumPy::~TrellumPy() {
    lifecycle::remove_live(this);
    if (orphaned()) {
        // The connections, sockets and threads are the parent's: a forked
        // child lets the clients go without ending or closing anything.
        for (auto& client : clients) {
            static_cast<void>(client.release());
        }
        return;
    }
    // With the interpreter lock held: a destructor cannot be unwound through,
    // which is how the interpreter ends a thread that takes the lock back at
    // exit. The connections end side by side; then the clients are deleted in
    // order, first to last (a vector destroys its elements in no fixed order).
    disconnect_all();
    for (auto& client : clients) {
        client.reset();
    }
}

bool TrellumPy::orphaned() const { return !m_made_in.made_here(); }

void TrellumPy::ensure_owned() const {
    if (orphaned()) {
        throw std::runtime_error(
                "This Trellum was made by the parent process before the fork and its connections are the "
                "parent's: a forked child cannot use it, only let it go. Make a new Trellum in the child.");
    }
}

Trellum& TrellumPy::take_next_client() {
    auto& client = *clients[next_client];
    next_client = (next_client + 1) % clients.size();
    return client;
}

Result TrellumPy::set_params(const py::dict& params) {
    ensure_owned();
    // Every client, before any is changed: they share one set of parameters.
    for (const auto& client : clients) {
        if (client->get_status() != ConnectionStatus::disconnected) {
            return Result::already_connected;
        }
    }
    Metadata converted;
    std::optional<Read::Priority> priority;
    // Every refusal is named, the call changes nothing.
    std::vector<std::string> refused;
    for (const auto& [key_object, value] : params) {
        if (!PyUnicode_Check(key_object.ptr()) && !PyBytes_Check(key_object.ptr()) &&
            !PyByteArray_Check(key_object.ptr())) {
            refused.push_back("'" + printable(key_object) + "' is not a known parameter (a key is a str)");
            continue;
        }
        const auto text = utf8_text(key_object);
        if (!text) {
            // No parameter's name, and no text for the warning: the key as Python writes it.
            refused.push_back(printable(key_object) + " is not a known parameter (a key is UTF-8 text)");
            continue;
        }
        const std::string& key = *text;
        const auto rule = param_rules().find(key);
        if (rule == param_rules().end()) {
            refused.push_back("'" + key + "' is not a known parameter");
            continue;
        }
        try {
            insert_parameter(converted, priority, key, rule->second, value);
        } catch (const Refused& refusal) {
            refused.push_back("'" + key + "' " + refusal.why);
        }
    }
    if (!refused.empty()) {
        for (const auto& why : refused) {
            const std::string message = "set_params refused, nothing was changed: parameter " + why;
            if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) {
                throw py::error_already_set();
            }
        }
        return Result::failed;
    }
    try {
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
    } catch (const std::exception&) {
        return Result::failed;
    }
    std::uint32_t* pass_read_timeout = nullptr;
    if (converted.extract("pass_read_timeout", pass_read_timeout) && pass_read_timeout != nullptr) {
        m_pass_read_timeout = *pass_read_timeout;
    }
    return Result::success;
}

ConnectionStatus TrellumPy::get_status() const {
    ensure_owned();
    // A client in its error state makes the whole object so, as connect then
    // refuses until disconnect.
    for (const auto& client : clients) {
        if (client->get_status() == ConnectionStatus::error) {
            return ConnectionStatus::error;
        }
    }
    return clients.front()->get_status();
}

std::string TrellumPy::get_address() const {
    ensure_owned();
    return clients.front()->get_address();
}

std::string TrellumPy::get_error_message() const {
    ensure_owned();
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
    ensure_owned();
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
    if (orphaned()) {
        return "Trellum(made by the parent process, unusable after the fork)";
    }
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
    ensure_owned();
    if (lifecycle::exiting()) {
        return Result::failed;
    }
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
            // A failure, or an exception, at one client leaves none connected.
            const auto disconnect_earlier = [this, i]() {
                for (std::size_t j = 0; j < i; ++j) {
                    try {
                        clients[j]->disconnect();
                    } catch (const std::exception&) {
                        // The others are disconnected all the same.
                    }
                }
            };
            Result result = Result::failed;
            try {
                result = stopped->load() ? Result::failed : clients[i]->connect();
            } catch (...) {
                disconnect_earlier();
                throw;
            }
            if (result != Result::success) {
                disconnect_earlier();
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
    if (orphaned()) {
        return;
    }
    side_by_side(clients.size(), [this](std::size_t i) {
        try {
            clients[i]->disconnect();
        } catch (const std::exception&) {
            // Stopping goes on with the other clients.
        }
    });
}

Result TrellumPy::finish(int timeout_s) {
    if (timeout_s < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    ensure_owned();
    // The clients finish side by side, so that the time-out is one deadline
    // for all of them.
    const auto finish_all = [this, timeout_s]() {
        std::vector<Result> results(clients.size(), Result::success);
        std::vector<std::exception_ptr> errors(clients.size());
        side_by_side(clients.size(), [this, timeout_s, &results, &errors](std::size_t i) {
            try {
                results[i] = clients[i]->finish(static_cast<std::uint64_t>(timeout_s));
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
        auto result = Result::success;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (errors[i]) {
                std::rethrow_exception(errors[i]);
            }
            result = worst(result, results[i]);
        }
        return result;
    };
    // finish ends the connections anyway: an interrupt ends them at once.
    return run_interruptibly(finish_all, [this]() { disconnect_all(); }, true);
}

Result TrellumPy::disconnect() {
    ensure_owned();
    std::vector<Result> results(clients.size(), Result::no_connection);
    std::vector<std::exception_ptr> errors(clients.size());
    {
        LockReleased unlocked;
        side_by_side(clients.size(), [this, &results, &errors](std::size_t i) {
            try {
                results[i] = clients[i]->disconnect();
            } catch (...) {
                errors[i] = std::current_exception();
            }
        });
    }
    // success when any client had something to end (a connection or an
    // error), no_connection when none had.
    bool ended = false;
    auto other = Result::success;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (errors[i]) {
            std::rethrow_exception(errors[i]);
        }
        if (results[i] == Result::success) {
            ended = true;
        } else if (results[i] != Result::no_connection) {
            other = results[i];
        }
    }
    if (other != Result::success) {
        return other;
    }
    return ended ? Result::success : Result::no_connection;
}

PassReadResult TrellumPy::pass_read(const py::dict& read_dict, int wait_ms) {
    ensure_owned();
    if (lifecycle::exiting()) {
        return PassReadResult::not_accepting_reads;
    }
    const auto held_since = std::chrono::steady_clock::now();
    // Converted where the read will travel: its list node moves on whole.
    interfaces::ReadList reads(1);
    std::string reason;
    if (!dict_to_readholder(read_dict, reads.front(), &reason)) {
        warn_bad_read("Bad read: " + reason);
        return PassReadResult::bad_read;
    }
    if (wait_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
    return pass_interruptibly(take_next_client(), reads, true, effective_wait(wait_ms), held_since);
}

PassReadResult TrellumPy::pass_reads(const py::list& read_dicts, int wait_ms) {
    ensure_owned();
    if (lifecycle::exiting()) {
        return PassReadResult::not_accepting_reads;
    }
    interfaces::ReadList reads;
    lifecycle::FairShare fair;
    {
        // The items as they are now: converting a Mapping runs its code, and
        // that code (or another thread) may change the list meanwhile.
        const auto items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(read_dicts.ptr()));
        if (!items) {
            throw py::error_already_set();
        }
        for (const auto& item : items) {
            fair.check();
            const auto read_dict = PyDict_Check(item.ptr()) ? py::reinterpret_borrow<py::dict>(item)
                                                            : py::dict(py::reinterpret_borrow<py::object>(item));
            reads.emplace_back();
            std::string reason;
            if (!dict_to_readholder(read_dict, reads.back(), &reason)) {
                warn_bad_read("Bad read at index " + std::to_string(reads.size() - 1) + ": " + reason);
                return PassReadResult::bad_read;
            }
        }
    }
    if (wait_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
    return pass_interruptibly(take_next_client(), reads, false, effective_wait(wait_ms), fair.held_since());
}

std::uint32_t TrellumPy::effective_wait(int wait_ms) const {
    // 0 stands for the pass_read_timeout parameter; the wait is cut into
    // slices, where 0 would mean that parameter each time.
    return wait_ms == 0 ? m_pass_read_timeout : static_cast<std::uint32_t>(wait_ms);
}

py::list TrellumPy::get_completed_reads() {
    ensure_owned();
    py::list result = take_completed_reads();
    // A signal that came during the call raises here, not as the caller
    // receives the list, which would lose it: the reads then come first from
    // the next call. Nothing after this look lets the lock go, so a signal
    // sent by a Python thread never comes later; one from outside the process
    // can only in the instant of the return.
    if (lifecycle::on_main_thread() && lifecycle::interrupted()) {
        for (const auto& kept : undelivered) {
            result.append(kept);
        }
        undelivered = std::move(result);
        throw py::error_already_set();
    }
    return result;
}

py::list TrellumPy::take_completed_reads() {
    // Taking the reads is a move under the clients' mutexes, none of them
    // held for long: done with the interpreter lock kept, as a release that
    // short would only hold other Python threads up (see FairShare).
    std::vector<std::vector<Read>> taken;
    for (auto& client : clients) {
        client->get_completed_reads(taken);
    }
    // What an earlier call kept back comes first. Both are taken, and given
    // back, while no Python code runs, so that calls on other threads (or
    // from a warning's handler) neither lose nor repeat a read.
    py::list result = undelivered;
    undelivered = py::list();
    std::vector<std::vector<Read>> groups = std::exchange(m_unconverted, {});
    std::move(taken.begin(), taken.end(), std::back_inserter(groups));
    taken.clear();
    const auto keep_back = [this, &result, &groups](std::size_t first_unconverted) {
        for (const auto& kept : undelivered) {
            result.append(kept);
        }
        undelivered = result;
        std::vector<std::vector<Read>> rest(std::make_move_iterator(groups.begin() + first_unconverted),
                                            std::make_move_iterator(groups.end()));
        std::move(m_unconverted.begin(), m_unconverted.end(), std::back_inserter(rest));
        m_unconverted = std::move(rest);
    };
    std::vector<std::string> failures;
    lifecycle::FairShare fair;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        std::vector<std::vector<Read>> one;
        one.push_back(std::move(groups[i]));
        try {
            result.append(completed_reads_to_list(one, failures)[0]);
        } catch (...) {
            // An exception of Python's (MemoryError): this group and the rest
            // wait for the next call.
            groups[i] = std::move(one[0]);
            keep_back(i);
            throw;
        }
        fair.check();
    }
    for (const auto& failure : failures) {
        if (PyErr_WarnEx(PyExc_RuntimeWarning, failure.c_str(), 1) != 0) {
            // The warning was turned into an error: the reads wait for the next call.
            keep_back(groups.size());
            throw py::error_already_set();
        }
    }
    return result;
}

py::tuple TrellumPy::get_basecalling_config() {
    ensure_owned();
    Metadata config;
    Result result;
    {
        LockReleased unlocked;
        result = clients.front()->get_basecalling_config(config);
    }
    return py::make_tuple(result == Result::success ? config_details_to_dict(config) : py::dict(), result);
}

py::tuple TrellumPy::get_alignment_sam_header() {
    ensure_owned();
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
