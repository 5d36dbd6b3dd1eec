/*
 * Sets up a client's session with the server, one request at a time, and takes it down again.
 * establish_server_connection runs the stages in the order state_machine demands: prepare, load
 * config, load alignment index, load bed file, connect. Each stage sets its status first and
 * returns false to end the set-up, with the reason in m_error_state. Requests of the set-up go
 * through send_request, which gives a stop precedence over the adapter's own error. What the
 * server reports is kept under m_details_mutex for the getters, while stop_waiting ends the waits
 * of a set-up in progress.
 */
#include "trellum/connection_protocol.h"

#include "common/log.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "trellum/json_depth.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <exception>
#include <set>
#include <utility>

namespace trellum {
namespace {

using ipc_tools::Message;
using ipc_tools::MessageType;

// The pause after a LOADING reply before the same load request is sent again.
constexpr std::chrono::milliseconds LOADING_RETRY_INTERVAL{500};
constexpr const char CONNECTED_PARSE_ERROR[] = "Could not parse CONNECTED message data";

std::string kind_text(MessageType kind) { return ipc_tools::message_type_as_string(kind); }

// The text of a simple reply; empty when the server left it out.
std::string reply_text(const Message& reply) {
    // Null when the reply carries another kind of data, which then reads as an empty text rather
    // than a failure.
    const auto* content = reply.get_message_data()->content_as_SimpleReplyData();
    if (content == nullptr || content->text() == nullptr) {
        return std::string();
    }
    return content->text()->str();
}

// The ConfigData table of a RETURN_CONFIGS reply; null when absent.
const tarpon_ipc::ConfigData* config_data(const Message& reply) {
    return reply.get_message_data()->content_as_ConfigData();
}

// Drops fractions of a millisecond. Only differences of two results are used, so the clock's
// starting point doesn't matter.
std::int64_t whole_milliseconds(LoadWait::Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// The CONNECT value of a client priority: 0, 1, 2 travel as 2, 1, 0; 3 and
// above unchanged; a negative p as 2 - p (taken in 64 bits: no overflow).
std::uint32_t connect_value(int priority) {
    // The lowest 32-bit int, -2147483648, gives 2147483650, which fits the unsigned result but not
    // an int.
    const std::int64_t p = priority;
    return static_cast<std::uint32_t>(p < 3 ? 2 - p : p);
}

// Closes the parenthesis that each opening text leaves open: the field a.bed ends the message with
// "a.bed"). in quotes. The std::string in the middle is needed because two character pointers
// can't be added.
std::string quoted_refusal(const char* opening, const std::string& field) {
    return opening + std::string("\"") + field + "\").";
}

}  // namespace

// The request picks the error code; the reply matters only for LOAD_INDEX, where it tells bad
// aligner options from an index that can't be had. The server's own text is passed on unchanged.
ErrorState create_load_request_error_state(MessageType request, MessageType reply, const std::string& text) {
    switch (request) {
        case ipc_tools::LOAD_INDEX:
            return {reply == ipc_tools::INVALID_ALIGNER_OPTIONS ? ConnectionError::invalid_aligner_options
                                                                 : ConnectionError::align_index_unavailable,
                    text};
        case ipc_tools::LOAD_BED:
            return {ConnectionError::bed_file_unavailable, text};
        case ipc_tools::LOAD_CONFIG:
            return {ConnectionError::basecall_config_unavailable, text};
        default:
            return {ConnectionError::failed, text};
    }
}

// Names the setting the server refused, taken from the connection info because the reply's text is
// not used. For an index that is the reference and the options joined by a bar, since the server
// refuses the pair. Any other reply type counts as an invalid response.
ErrorState create_connect_error_state(MessageType reply, ipc_tools::ConnectionInfo& info) {
    switch (reply) {
        case ipc_tools::INVALID_CONFIG:
            return {ConnectionError::basecall_config_unavailable,
                    quoted_refusal("Could not register on server (connection refused, the requested basecall model "
                                   "set is not currently loaded ",
                                   info.config_name)};
        case ipc_tools::INVALID_BARCODE_KIT:
            return {ConnectionError::barcode_kit_unavailable,
                    quoted_refusal("Could not register on server (connection refused due to unsupported barcoding kit ",
                                   info.barcode_kits)};
        case ipc_tools::INVALID_INDEX:
            return {ConnectionError::align_index_unavailable,
                    quoted_refusal("Could not register on server (connection refused due to unsupported alignment "
                                   "index|options combination ",
                                   info.align_ref + "|" + info.minimap_opt_string)};
        case ipc_tools::INVALID_BED:
            return {ConnectionError::bed_file_unavailable,
                    quoted_refusal("Could not register on server (connection refused, the requested bed file is not "
                                   "currently loaded ",
                                   info.bed_file)};
        default:
            return {ConnectionError::invalid_response, "Could not register on server (invalid response)."};
    }
}

// Fills info.devices from the server's state text. Nothing here is an error: text that isn't the
// expected JSON leaves the list empty, and connect() carries on.
void add_server_state_data(ipc_tools::ConnectedInfo& info, const std::string& state) {
    // Cleared before the parse, so each early return leaves an empty list and not an old one.
    info.devices.clear();
    rapidjson::Document document;
    // One value followed by nothing but white space; the length is given, so
    // a NUL inside the text is no end. Iterative: a server's nesting cannot
    // exhaust the stack. The document's pool allocator frees without walking
    // the values.
    document.Parse<rapidjson::kParseIterativeFlag>(state.data(), state.size());
    if (document.HasParseError() || !document.IsObject()) {
        return;
    }
    const auto server_information = document.FindMember("ServerInformation");
    if (server_information == document.MemberEnd() || !server_information->value.IsObject()) {
        return;
    }
    // The set sorts the names and merges equal ones, also across the two keys: B, A and A come out
    // as "A|B".
    std::set<std::string> names;
    for (const char* key : {"CUDA Devices", "Metal Devices"}) {
        const auto devices = server_information->value.FindMember(key);
        if (devices == server_information->value.MemberEnd() || !devices->value.IsObject()) {
            continue;
        }
        for (const auto& device : devices->value.GetObject()) {
            // An odd entry is passed over by itself, and the other devices still count.
            if (!device.value.IsObject()) {
                continue;
            }
            const auto name = device.value.FindMember("name");
            if (name != device.value.MemberEnd() && name->value.IsString()) {
                // Built with the length, so a name with a NUL inside is kept whole.
                names.emplace(name->value.GetString(), name->value.GetStringLength());
            }
        }
    }
    for (const auto& name : names) {
        if (name.empty()) {
            continue;
        }
        // Tests the text built so far and not the position, so a skipped empty name leaves no
        // stray bar.
        if (!info.devices.empty()) {
            info.devices += '|';
        }
        info.devices += name;
    }
}

// Cuts the ServerInformation value out of the full state and writes it as compact JSON. On false,
// out keeps its former content. Unlike add_server_state_data, it takes a value of any JSON type,
// not just an object.
bool parse_info_from_full_server_state(const std::string& state, std::string& out) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(state.data(), state.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    const auto server_information = document.FindMember("ServerInformation");
    // The depth is tested before writing, because Accept calls itself for each level of nesting.
    // The iterative parse accepts deep input without using the stack, so it sets no limit for the
    // writer.
    if (server_information == document.MemberEnd() ||
        json_nested_deeper_than(server_information->value, MAX_JSON_WRITE_DEPTH)) {
        return false;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    server_information->value.Accept(writer);
    out.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// A null load_wait is replaced by a SteadyLoadWait, so the rest of the class uses m_load_wait
// without a test. Passing another one lets the caller control the clock and the pauses. The state
// is held by reference and must outlive this object.
ConnectionProtocol::ConnectionProtocol(ClientConnectionState& state, std::shared_ptr<LoadWait> load_wait)
        : m_state(state),
          m_load_wait(load_wait ? std::move(load_wait) : std::make_shared<SteadyLoadWait>()) {
    create_trace("ConnectionProtocol");
}

// Only stores the values; prepare_connection hands them to the adapter, so they count from the
// next set-up. No lock covers them, so this must not run while a set-up does.
void ConnectionProtocol::set_connection_params(const std::string& address, std::uint32_t request_timeout_ms) {
    auto trace = create_trace("set_connection_params");
    m_server_address = address;
    m_request_timeout_ms = request_timeout_ms;
    trace.message("port: " + address);
    trace.message("timeout: " + std::to_string(request_timeout_ms));
}

// The getters return copies taken under m_details_mutex, so they can be called while a set-up on
// another thread replaces the details.
ConfigDetails ConnectionProtocol::get_config_details() const {
    std::lock_guard<std::mutex> lock(m_details_mutex);
    return m_config_details;
}

ipc_tools::ConnectedInfo ConnectionProtocol::get_connected_info() const {
    std::lock_guard<std::mutex> lock(m_details_mutex);
    return m_connected_info;
}

std::string ConnectionProtocol::get_alignment_file_header() const {
    std::lock_guard<std::mutex> lock(m_details_mutex);
    return m_alignment_file_header;
}

void ConnectionProtocol::stop_waiting() {
    // First the flag, then the adapter: a wait the adapter ends is then
    // always seen as a stop.
    m_stopping = true;
    m_adapter.stop();
    m_load_wait->stop();
}

// More than a query: when a stop is under way, it also overwrites m_error_state. Callers therefore
// ask it after a failure before they take the adapter's error.
bool ConnectionProtocol::stopping() {
    if (!m_stopping) {
        return false;
    }
    m_error_state = {ConnectionError::failed, "Connection set-up abandoned: the client is stopping"};
    return true;
}

// Asks about the stop before sending, so a stopped client starts no new request, and again after a
// failure, so a wait cut short is reported as a stop and not as a network error. A reply that did
// arrive is still handed over.
bool ConnectionProtocol::send_request(Message& request, Message& reply) {
    if (stopping()) {
        return false;
    }
    if (m_adapter.send_request(request, reply)) {
        return true;
    }
    if (!stopping()) {
        m_error_state = m_adapter.error_state();
    }
    return false;
}

// Returns the member adapter for further requests, still owned by this object, or null with the
// reason in m_error_state. On failure the status stays at the stage that failed; moving it to
// error is left to the caller. A client in error has to go to disconnected first, since
// preparing_connection may not follow error.
RequestBrokerAdapter* ConnectionProtocol::establish_server_connection(const ipc_tools::ConnectionInfo& info,
                                                                      std::uint32_t file_load_timeout_s) {
    auto trace = create_trace("establish_server_connection");
    // The load loop reads an error code other than no_error as a failed request, so a leftover
    // from an earlier set-up would end the first load that is answered with LOADING.
    m_error_state = ErrorState{};
    try {
        m_connection_info = info;
        m_file_load_timeout_s = file_load_timeout_s;
        ZAV_LOG_INFO << "Connecting to server as '" << m_connection_info.client_name << "'";
        // The chain stops at the first false, so later stages neither send requests nor overwrite
        // the error of the one that failed.
        if (!(prepare_connection() && load_config() && load_alignment_index() && load_bed_file() && connect())) {
            return nullptr;
        }
        m_state.set_status(ClientStatus::connected);
        ZAV_LOG_INFO << "Connected to server as '" << m_connection_info.client_name
                     << "'. Connection id: " << get_connected_info().client_uid;
        return &m_adapter;
    } catch (const std::exception& e) {
        // Nothing of a set-up may escape the worker as an exception.
        m_error_state = {ConnectionError::failed, e.what()};
        return nullptr;
    }
}

// The status is set before the stop is tested, so a set-up abandoned at once has still left its
// former status.
bool ConnectionProtocol::prepare_connection() {
    auto trace = create_trace("prepare_connection");
    m_state.set_status(ClientStatus::preparing_connection);
    if (stopping()) {
        return false;
    }
    if (!m_adapter.prepare_connection(m_server_address, m_request_timeout_ms)) {
        if (!stopping()) {
            m_error_state = m_adapter.error_state();
        }
        return false;
    }
    return true;
}

// Loads the config first and asks for its details afterwards, under the same name.
bool ConnectionProtocol::load_config() {
    auto trace = create_trace("load_config");
    m_state.set_status(ClientStatus::loading_config);
    const std::string config_name = m_connection_info.config_name;
    if (!load_file_on_server(ipc_tools::LOAD_CONFIG, config_name, m_file_load_timeout_s)) {
        return false;
    }
    return retrieve_config_details(config_name);
}

bool ConnectionProtocol::retrieve_config_details(const std::string& config_name) {
    auto trace = create_trace("retrieve_config_details");
    trace.message(config_name);
    // The second argument carries the client id, which is empty here because the server hands one
    // out only on CONNECT. The third is the priority, used only by that request.
    Message request(ipc_tools::GET_CONFIGS, std::string(), 0, config_name);
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        m_error_state = {ConnectionError::invalid_response,
                         "Could not get details from server (invalid reply type). " + kind_text(reply.get_type())};
        return false;
    }
    const auto* data = config_data(reply);
    const auto* configs = data != nullptr ? data->configs() : nullptr;
    const std::size_t count = configs != nullptr ? configs->size() : 0;
    // The request names one config, so none and several are both refused; a reply without config
    // data counts as 0.
    if (count != 1) {
        m_error_state = {ConnectionError::basecall_config_unavailable,
                         "got unexpected number of configs from server for config name: " + config_name + " :" +
                                 std::to_string(count)};
        return false;
    }
    const auto* config = configs->Get(0);
    // Put together outside the lock and moved in whole, so get_config_details never sees half of
    // it, and a failed request leaves the previous details in place.
    ConfigDetails details;
    details.config_name = config_name;
    details.model_version_id = config->model_version_id() != nullptr ? config->model_version_id()->str() : "";
    details.duplex = config->duplex();
    std::lock_guard<std::mutex> lock(m_details_mutex);
    m_config_details = std::move(details);
    return true;
}

// Turns an exception of the builder into an ordinary failed stage with the same reporting as the
// others.
bool ConnectionProtocol::build_connection_string(std::string& text) {
    try {
        text = m_connection_info.build_connection_string();
        return true;
    } catch (const std::exception& e) {
        m_error_state = {ConnectionError::failed, e.what()};
        return false;
    }
}

bool ConnectionProtocol::load_alignment_index() {
    auto trace = create_trace("load_alignment_index");
    m_state.set_status(ClientStatus::loading_alignment_index);
    // Without a reference there is nothing to load, yet the status was set above: the table allows
    // loading_bed_file only after this stage.
    if (m_connection_info.align_ref.empty()) {
        return true;
    }
    std::string load_text = m_connection_info.align_ref;
    // The options travel behind a marker in the same text: ref.mmi with -k 15 becomes
    // "ref.mmi:>minimap_opt_string=-k 15". The header is later looked up by the bare reference.
    if (!m_connection_info.minimap_opt_string.empty()) {
        load_text += ":>minimap_opt_string=" + m_connection_info.minimap_opt_string;
    }
    std::string connection_string;
    // The string is only traced in this stage, but settings it can't be built from end the set-up
    // before the server is asked to load an index.
    if (!build_connection_string(connection_string)) {
        return false;
    }
    trace.message("config string: " + connection_string);
    if (!load_file_on_server(ipc_tools::LOAD_INDEX, load_text, m_file_load_timeout_s)) {
        return false;
    }
    return retrieve_alignment_file_header(m_connection_info.align_ref);
}

// Fetches the list of indices and searches it for the exact name, so a reference spelled
// differently from the server's entry is not found. The caller passes a name that isn't empty, so
// an entry without a name can't match.
bool ConnectionProtocol::retrieve_alignment_file_header(const std::string& index) {
    auto trace = create_trace("retrieve_alignment_file_header");
    Message request(ipc_tools::GET_INDICES, std::string(), 0, std::string());
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    // The list of indices comes back under the same reply type as the configs, in another field of
    // the same table.
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        m_error_state = {ConnectionError::invalid_response,
                         "Could not get alignment indices from server (invalid reply type). " +
                                 kind_text(reply.get_type())};
        return false;
    }
    const auto* data = config_data(reply);
    const auto* indices = data != nullptr ? data->indices() : nullptr;
    if (indices != nullptr) {
        for (const auto* entry : *indices) {
            const std::string name = entry->name() != nullptr ? entry->name()->str() : std::string();
            if (name == index) {
                // An entry without a header is a success with an empty header; only a missing
                // entry is an error.
                std::string header = entry->header() != nullptr ? entry->header()->str() : std::string();
                std::lock_guard<std::mutex> lock(m_details_mutex);
                m_alignment_file_header = std::move(header);
                return true;
            }
        }
    }
    m_error_state = {ConnectionError::align_index_unavailable, "Could not retrieve alignment file header for: " + index};
    return false;
}

// Like the index stage, it passes through its status even when no file is named, because
// connecting may only follow loading_bed_file.
bool ConnectionProtocol::load_bed_file() {
    auto trace = create_trace("load_bed_file");
    m_state.set_status(ClientStatus::loading_bed_file);
    if (m_connection_info.bed_file.empty()) {
        return true;
    }
    return load_file_on_server(ipc_tools::LOAD_BED, m_connection_info.bed_file, m_file_load_timeout_s);
}

// Sends the load request once. False has two meanings, told apart by m_error_state: with no_error
// the server is still loading and may be asked again, with another code the load has failed.
bool ConnectionProtocol::try_load_on_server(MessageType type, const std::string& text) {
    auto trace = create_trace("try_load_on_server");
    Message request(type, std::string(), 0, text);
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    const MessageType kind = reply.get_type();
    trace.message(kind_text(kind));
    switch (kind) {
        case ipc_tools::SUCCESS:
            return true;
        case ipc_tools::LOADING:
            return false;
        case ipc_tools::INVALID_ALIGNER_OPTIONS:
        case ipc_tools::REQUEST_FAILED:
            m_error_state = create_load_request_error_state(type, kind, reply_text(reply));
            break;
        default:
            m_error_state = {ConnectionError::invalid_response,
                             "Error. Load request '" + kind_text(type) + "' received an invalid reply type: " +
                                     kind_text(kind)};
            break;
    }
    trace.message(to_string(m_error_state));
    return false;
}

// Repeats the request until it succeeds, fails, runs out of time or is stopped. The limit is
// tested after a reply and must be exceeded, not just reached: with 1 s and instant replies,
// requests go out at 0, 500, 1000 and 1500 ms, and the last LOADING ends the wait. Even a limit of
// 0 allows a second request if the first is answered within the same millisecond.
bool ConnectionProtocol::load_file_on_server(MessageType type, const std::string& text, std::uint32_t timeout_s) {
    auto trace = create_trace("load_file_on_server");
    trace.message(text);
    const auto start = whole_milliseconds(m_load_wait->now());
    // Widened before multiplying, as more than 4294967 seconds would overflow 32 bits in
    // milliseconds.
    const std::int64_t limit_ms = static_cast<std::int64_t>(timeout_s) * 1000;
    for (;;) {
        const bool loaded = try_load_on_server(type, text);
        if (loaded || m_error_state.code != ConnectionError::no_error) {
            return loaded;
        }
        // LOADING: the time is tested only now, so the first request always goes out.
        if (whole_milliseconds(m_load_wait->now()) - start > limit_ms) {
            break;
        }
        // A false return means the wait was stopped, and the set-up ends without another request.
        if (!m_load_wait->sleep_for(LOADING_RETRY_INTERVAL)) {
            m_error_state = {ConnectionError::failed,
                             "Load request '" + kind_text(type) + "' for file " + text +
                                     " abandoned while the server was loading: the client is stopping"};
            trace.message(to_string(m_error_state));
            return false;
        }
    }
    trace.message("timeout");
    m_error_state = {ConnectionError::file_load_timeout,
                     "Server did not process load request '" + kind_text(type) + "' for file " + text + "within the " +
                             std::to_string(timeout_s) + "s timeout. Try increasing server_file_load_timeout"};
    return false;
}

// Registers the client and then asks for the server's state. Both must succeed before the
// connection info is stored, so a failed attempt leaves the previous info untouched.
bool ConnectionProtocol::connect() {
    auto trace = create_trace("connect");
    m_state.set_status(ClientStatus::connecting);
    std::string connection_string;
    if (!build_connection_string(connection_string)) {
        return false;
    }
    trace.message("config string: " + connection_string);

    // Here the connection string is the body of the request, and the priority is sent in the form
    // the server expects.
    Message request(ipc_tools::CONNECT, std::string(), connect_value(m_connection_info.priority), connection_string);
    Message reply;
    if (!send_request(request, reply)) {
        return false;
    }
    if (reply.get_type() != ipc_tools::CONNECTED) {
        m_error_state = create_connect_error_state(reply.get_type(), m_connection_info);
        return false;
    }
    const std::string text = reply_text(reply);
    trace.message(text);
    // The CONNECTED reply carries its details as text. They stay in a local value until the device
    // list has been added.
    auto connected = ipc_tools::ConnectedInfo::parse(text);
    // The parser accepts an empty connection id; nothing could be sent with it.
    if (!connected || connected->client_uid.empty()) {
        m_error_state = {ConnectionError::bad_reply, CONNECTED_PARSE_ERROR};
        return false;
    }

    std::string state;
    if (!try_get_server_internal_state(state)) {
        // Registered, but the set-up fails: take the registration back so
        // that a retry leaves none behind (on a fresh socket when the query's
        // reply is still awaited). A server that let the query time out is
        // not asked again once the client stops.
        const ErrorState failure = m_error_state;
        if (failure.code != ConnectionError::timed_out || !m_stopping) {
            send_disconnect(connected->client_uid);
        }
        // The set-up reports why the query failed, whatever became of the disconnect.
        m_error_state = failure;
        return false;
    }
    add_server_state_data(*connected, state);
    {
        // Stored in one step with the devices filled in. The braces release the lock before the
        // traces are written.
        std::lock_guard<std::mutex> lock(m_details_mutex);
        m_connected_info = *connected;
    }
    trace.message("Connected. id: " + connected->client_uid);
    trace.message("server version: " + connected->server_version);
    trace.message("server minimap version: " + connected->minimap_version);
    return true;
}

// Fetches the state as raw text and leaves the parsing to add_server_state_data. Only a failed
// request or a wrong reply type is an error; an empty text passes.
bool ConnectionProtocol::try_get_server_internal_state(std::string& state) {
    auto trace = create_trace("try_get_server_internal_state");
    Message request = ipc_tools::create_query_request(ipc_tools::QueryCode::server_internal_state);
    Message reply;
    if (!send_request(request, reply)) {
        trace.message(to_string(m_error_state));
        return false;
    }
    if (reply.get_type() != ipc_tools::RESPONSE) {
        m_error_state = {ConnectionError::invalid_response,
                         "Could not retrieve state from server, invalid reply: " + kind_text(reply.get_type())};
        trace.message(to_string(m_error_state));
        return false;
    }
    state = reply_text(reply);
    return true;
}

// Uses the id stored by the last successful connect(). The getter returns a copy, so no lock is
// held while the request waits for its reply.
void ConnectionProtocol::disconnect_from_server() const {
    send_disconnect(get_connected_info().client_uid);
}

// Takes the id as a parameter because connect() must also give back a registration it has not
// stored yet. It goes straight to the adapter and not through send_request, so a stop already
// under way doesn't suppress the message. Failures are only traced and logged, and m_error_state
// keeps its value.
void ConnectionProtocol::send_disconnect(const std::string& client_uid) const {
    auto trace = create_trace("disconnect_from_server");
    trace.message("sending DISCONNECT with ID: " + client_uid);
    Message request(ipc_tools::DISCONNECT, client_uid, 0, std::string());
    Message reply;
    if (!m_adapter.send_last_request(request, reply)) {
        const std::string error = to_string(m_adapter.error_state());
        trace.message(error);
        ZAV_LOG_WARNING << "Error disconnecting from server: " << error;
        return;
    }
    trace.message("reply type: " + kind_text(reply.get_type()));
    if (reply.get_type() != ipc_tools::DISCONNECTED) {
        ZAV_LOG_INFO << "Could not disconnect from basecall server, invalid reply: " << kind_text(reply.get_type());
    }
}

}  // namespace trellum
