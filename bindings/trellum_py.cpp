#include "bindings/trellum_py.h"

#include "apps/server_query.h"
#include "bindings/read_conversions.h"
#include "ipc_tools/client_options.h"

#include <map>
#include <optional>
#include <stdexcept>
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

// The last result that is not success, or success.
Result combine(Result combined, Result next) { return next == Result::success ? combined : next; }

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
}

TrellumPy::~TrellumPy() {
    py::gil_scoped_release release;
    // In order, first to last (a vector destroys its elements in no fixed order).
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
    if (clients.front()->get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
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
        auto result = Result::success;
        const auto note = [&result](Result client_result) {
            if (result == Result::success) {
                result = client_result;
            }
        };
        for (auto& client : clients) {
            if (priority) {
                note(client->set_priority(*priority));
            }
            if (!converted.empty()) {
                note(client->set_params(converted));
            }
        }
        return result;
    } catch (py::error_already_set&) {
        return Result::failed;
    } catch (const std::exception&) {
        return Result::failed;
    }
}

ConnectionStatus TrellumPy::get_status() const { return clients.front()->get_status(); }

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
    py::gil_scoped_release release;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto result = clients[i]->connect();
        if (result != Result::success) {
            for (std::size_t j = 0; j < i; ++j) {
                clients[j]->disconnect();
            }
            return result;
        }
    }
    return Result::success;
}

Result TrellumPy::finish(int timeout_s) {
    if (timeout_s < 0) {
        throw std::runtime_error("Negative timeout specified for finish() method.");
    }
    py::gil_scoped_release release;
    auto result = Result::success;
    for (auto& client : clients) {
        result = combine(result, client->finish(static_cast<std::uint64_t>(timeout_s)));
    }
    return result;
}

Result TrellumPy::disconnect() {
    py::gil_scoped_release release;
    auto result = Result::success;
    for (auto& client : clients) {
        result = combine(result, client->disconnect());
    }
    return result;
}

PassReadResult TrellumPy::pass_read(const py::dict& read_dict, int wait_ms) {
    Read read;
    if (!dict_to_readholder(read_dict, &read)) {
        return PassReadResult::bad_read;
    }
    if (wait_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
    auto& client = take_next_client();
    py::gil_scoped_release release;
    return client.pass_read(read, static_cast<std::uint32_t>(wait_ms));
}

PassReadResult TrellumPy::pass_reads(const py::list& read_dicts, int wait_ms) {
    std::vector<Read> reads;
    reads.reserve(read_dicts.size());
    for (const auto& item : read_dicts) {
        const auto read_dict = PyDict_Check(item.ptr()) ? py::reinterpret_borrow<py::dict>(item)
                                                        : py::dict(py::reinterpret_borrow<py::object>(item));
        reads.emplace_back();
        if (!dict_to_readholder(read_dict, &reads.back())) {
            return PassReadResult::bad_read;
        }
    }
    if (wait_ms < 0) {
        throw std::invalid_argument("wait_duration_ms. Must be greater than or equal to zero.");
    }
    auto& client = take_next_client();
    py::gil_scoped_release release;
    return client.pass_reads(reads, static_cast<std::uint32_t>(wait_ms));
}

py::list TrellumPy::get_completed_reads() {
    std::vector<std::vector<Read>> groups;
    {
        py::gil_scoped_release release;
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
        py::gil_scoped_release release;
        result = clients.front()->get_basecalling_config(config);
    }
    return py::make_tuple(result == Result::success ? config_details_to_dict(config) : py::dict(), result);
}

py::tuple TrellumPy::get_alignment_sam_header() {
    std::string header;
    Result result;
    {
        py::gil_scoped_release release;
        result = clients.front()->get_alignment_sam_header(header);
    }
    return py::make_tuple(header, result);
}

py::tuple TrellumPy::get_barcode_kits(const std::string& address, std::uint32_t timeout_ms) {
    std::vector<server_query::BarcodeKitDefinition> kits;
    Result result;
    {
        py::gil_scoped_release release;
        result = server_query::get_barcode_kits(kits, address, timeout_ms);
    }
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
    server_query::ServerStatistics statistics;
    Result result;
    {
        py::gil_scoped_release release;
        result = server_query::get_server_statistics(statistics, address, timeout_ms);
    }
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
    std::string information = "No information available";
    Result result;
    {
        py::gil_scoped_release release;
        result = server_query::get_server_information(information, address, timeout_ms);
    }
    return py::make_tuple(information, result);
}

py::tuple TrellumPy::get_server_internal_state(const std::string& address, std::uint32_t timeout_ms) {
    std::string state;
    Result result;
    {
        py::gil_scoped_release release;
        result = server_query::get_server_internal_state(state, address, timeout_ms);
    }
    if (result != Result::success) {
        return py::make_tuple(py::none(), result);
    }
    return py::make_tuple(state, result);
}

py::tuple TrellumPy::get_software_version() { return version_tuple(Trellum::get_software_version()); }

py::tuple TrellumPy::get_protocol_version() { return version_tuple(Trellum::get_protocol_version()); }

}  // namespace apps
