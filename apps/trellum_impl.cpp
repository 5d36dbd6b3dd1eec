#include "apps/trellum_impl.h"

#include "apps/read_validation.h"
#include "apps/server_address.h"
#include "common/find_exe_path.h"
#include "common/log.h"
#include "common/state_formatter.h"
#include "common/state_logger.h"
#include "ipc_tools/client_options.h"
#include "ipc_tools/connection_info.h"
#include "trellum/client.h"
#include "trellum/read_buffer.h"

#include <gsl/util>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace apps {

namespace dw = quarl::data_wrappers::v2;

namespace {

ConnectionStatus to_connection_status(trellum::ClientStatus status) {
    const auto value = static_cast<std::int32_t>(status);
    if (value < 0 || value > static_cast<std::int32_t>(ConnectionStatus::error)) {
        throw std::runtime_error("unrecognised trellum::ClientStatus value");
    }
    return static_cast<ConnectionStatus>(value);
}

Result translate_connection_error(trellum::ConnectionError error) {
    using trellum::ConnectionError;
    switch (error) {
        case ConnectionError::no_error: return Result::success;
        case ConnectionError::bad_request: return Result::bad_request;
        case ConnectionError::bad_reply: return Result::bad_reply;
        case ConnectionError::timed_out: return Result::timed_out;
        case ConnectionError::invalid_response: return Result::invalid_response;
        case ConnectionError::basecall_config_unavailable: return Result::basecall_config_unavailable;
        case ConnectionError::barcode_kit_unavailable: return Result::barcode_kit_unavailable;
        case ConnectionError::align_index_unavailable: return Result::align_index_unavailable;
        case ConnectionError::bed_file_unavailable: return Result::bed_file_unavailable;
        case ConnectionError::invalid_aligner_options: return Result::invalid_aligner_options;
        case ConnectionError::file_load_timeout: return Result::file_load_timeout;
        case ConnectionError::failed: return Result::failed;
    }
    throw std::runtime_error("unrecognised ConnectionError value");
}

PassReadResult from_engine_result(trellum::ClientQueueReadsResult result) {
    const auto value = static_cast<std::int32_t>(result);
    if (value < 0 || value > 2) {
        throw std::runtime_error("Unrecognised ClientQueueReadsResult value");
    }
    return static_cast<PassReadResult>(value);
}

// The handler slot whose handler this thread is running, if any, and the
// engine client whose notification it is delivering.
thread_local const void* t_running_handler = nullptr;
thread_local const trellum::Client* t_notifying_engine = nullptr;

// How an engine client reaches the thread that lets it go: whoever drops the
// last copy hands the pointer over instead of destroying it there, which may
// be the client's own notification thread, whose destruction of the client
// could not deliver the notifications still queued.
struct EngineHandOver {
    std::mutex mutex;
    std::condition_variable handed_over;
    bool awaited{false};
    trellum::Client* engine{nullptr};
};

struct EngineDeleter {
    std::shared_ptr<EngineHandOver> hand_over;

    void operator()(trellum::Client* engine) const {
        {
            std::lock_guard<std::mutex> lock(hand_over->mutex);
            if (hand_over->awaited) {
                hand_over->engine = engine;
                hand_over->handed_over.notify_all();
                return;
            }
        }
        delete engine;
    }
};

// Waits until every other copy of `engine` has been put down and returns
// the client, now owned by the caller alone.
std::unique_ptr<trellum::Client> take_over(std::shared_ptr<trellum::Client> engine) {
    const EngineDeleter* deleter = std::get_deleter<EngineDeleter>(engine);
    if (deleter == nullptr) {
        throw std::logic_error("engine client made without its hand-over");
    }
    const std::shared_ptr<EngineHandOver> hand_over = deleter->hand_over;
    {
        std::lock_guard<std::mutex> lock(hand_over->mutex);
        hand_over->awaited = true;
    }
    engine.reset();
    std::unique_lock<std::mutex> lock(hand_over->mutex);
    hand_over->handed_over.wait(lock, [&hand_over] { return hand_over->engine != nullptr; });
    return std::unique_ptr<trellum::Client>(std::exchange(hand_over->engine, nullptr));
}

// A value given to set_params, as its rules see it.
struct GivenValue {
    enum class Kind { text, flag, integer, floating } kind{Kind::text};
    const std::string* text{nullptr};
    bool flag{false};
    // For an integer: its sign and magnitude (the value itself when not negative).
    bool negative{false};
    std::uint64_t magnitude{0};
};

template <typename V>
bool given_as(const dw::Metadata& params, const std::string& key, GivenValue& given) {
    V* value = nullptr;
    if (!params.extract(key, value)) {
        return false;
    }
    if constexpr (std::is_same_v<V, std::string>) {
        given.kind = GivenValue::Kind::text;
        given.text = value;
    } else if constexpr (std::is_same_v<V, bool>) {
        given.kind = GivenValue::Kind::flag;
        given.flag = *value;
    } else if constexpr (std::is_floating_point_v<V>) {
        given.kind = GivenValue::Kind::floating;
    } else {
        given.kind = GivenValue::Kind::integer;
        if constexpr (std::is_signed_v<V>) {
            given.negative = *value < 0;
            // Two's complement negation in unsigned arithmetic: no overflow at the minimum.
            const auto bits = static_cast<std::uint64_t>(*value);
            given.magnitude = given.negative ? 0 - bits : bits;
        } else {
            given.magnitude = *value;
        }
    }
    return true;
}

// The value under a key that exists, of any of the twelve value types.
GivenValue given_value(const dw::Metadata& params, const std::string& key) {
    GivenValue given;
    const bool found = given_as<std::string>(params, key, given) || given_as<bool>(params, key, given) ||
                       given_as<float>(params, key, given) || given_as<double>(params, key, given) ||
                       given_as<signed char>(params, key, given) || given_as<unsigned char>(params, key, given) ||
                       given_as<short>(params, key, given) || given_as<unsigned short>(params, key, given) ||
                       given_as<int>(params, key, given) || given_as<unsigned int>(params, key, given) ||
                       given_as<long>(params, key, given) || given_as<unsigned long>(params, key, given);
    if (!found) {
        throw std::logic_error("set_params: a value of a type a map cannot hold");
    }
    return given;
}

const char* kind_text(GivenValue::Kind kind) {
    switch (kind) {
        case GivenValue::Kind::text: return "a text";
        case GivenValue::Kind::flag: return "a bool";
        case GivenValue::Kind::integer: return "an integer";
        case GivenValue::Kind::floating: return "a floating-point number";
    }
    return "a value";
}

using Settings = TrellumImpl::Settings;

// One key of set_params: the member it sets, and for an integer the smallest
// value taken (the largest is the member's own).
struct ParamKey {
    const char* name;
    std::variant<std::string Settings::*, bool Settings::*, std::uint32_t Settings::*, std::uint64_t Settings::*>
            member;
    std::uint64_t minimum{0};
};

// In the order in which they are read. No read could be cut into blocks of
// no samples, nor queued behind a bound of no entries.
const ParamKey PARAM_KEYS[] = {
        {"client_name", &Settings::client_name},
        {"query_timeout", &Settings::timeout},
        {"server_file_load_timeout", &Settings::server_file_load_timeout},
        {"pass_read_timeout", &Settings::pass_read_timeout},
        {"connection_timeout", &Settings::connection_timeout_ms},
        {"reconnect_timeout", &Settings::reconnect_timeout},
        {"max_message_size", &Settings::block_size, 1},
        {"max_reads_queued", &Settings::max_reads_queued, 1},
        {"barcode_kits", &Settings::barcode_kits},
        {"align_ref", &Settings::align_index_file},
        {"bed_file", &Settings::bed_file},
        {"minimap_opt_string", &Settings::minimap2_opt_string},
        {"pair_by_channel", &Settings::pair_by_channel},
        {"max_server_read_failures", &Settings::max_server_read_failures},
        {"move_enabled", &Settings::enable_moves},
};

// Sets the member of `key` in `settings` from `given`; otherwise says why not,
// and what the key takes.
std::optional<std::string> take_param(const ParamKey& key, const GivenValue& given, Settings& settings) {
    return std::visit(
            [&](auto member) -> std::optional<std::string> {
                using T = std::remove_reference_t<decltype(settings.*member)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    if (given.kind == GivenValue::Kind::text) {
                        settings.*member = *given.text;
                        return std::nullopt;
                    }
                    return std::string("is ") + kind_text(given.kind) + "; it takes a text";
                } else if constexpr (std::is_same_v<T, bool>) {
                    if (given.kind == GivenValue::Kind::flag) {
                        settings.*member = given.flag;
                        return std::nullopt;
                    }
                    return std::string("is ") + kind_text(given.kind) + "; it takes a bool";
                } else {
                    const std::uint64_t maximum = std::numeric_limits<T>::max();
                    const std::string rule = "; it takes an integer from " + std::to_string(key.minimum) + " to " +
                                             std::to_string(maximum);
                    if (given.kind != GivenValue::Kind::integer) {
                        return std::string("is ") + kind_text(given.kind) + rule;
                    }
                    if (given.negative) {
                        return "is negative (-" + std::to_string(given.magnitude) + ")" + rule;
                    }
                    if (given.magnitude > maximum) {
                        return "is too large (" + std::to_string(given.magnitude) + ")" + rule;
                    }
                    if (given.magnitude < key.minimum) {
                        return "is too small (" + std::to_string(given.magnitude) + ")" + rule;
                    }
                    settings.*member = static_cast<T>(given.magnitude);
                    return std::nullopt;
                }
            },
            key.member);
}

bool is_param_key(const std::string& name) {
    for (const ParamKey& key : PARAM_KEYS) {
        if (name == key.name) {
            return true;
        }
    }
    return false;
}

}  // namespace

struct TrellumImpl::ConnectSettings {
    ipc_tools::ConnectionInfo info;
    std::uint32_t timeout{0};
    std::uint32_t server_file_load_timeout{0};
    std::uint32_t reconnect_timeout{0};
    std::uint64_t block_size{0};
    std::uint64_t max_reads_queued{0};
    std::uint64_t max_server_read_failures{0};
    bool enable_moves{false};
    ThreadStartCallback callback{nullptr};
    bool with_handler{false};
};

TrellumImpl::TrellumImpl(std::string address, std::string model_set, bool warn_on_bad_read)
    : m_address(std::move(address)),
      m_model_set(std::move(model_set)),
      m_warn_on_bad_read(warn_on_bad_read),
      m_state_change_handler(std::make_shared<HandlerSlot>()) {
    auto trace = create_trace("TrellumImpl");
    trace.message("address: " + m_address);
    m_provider_token = common::diagnostics::state::context::register_provider(this, "Trellum");
}

TrellumImpl::~TrellumImpl() {
    m_provider_token.reset();
    // Only when destroyed without close: nothing can call back in any more.
    std::shared_ptr<trellum::Client> last = std::move(m_client);
    if (last) {
        let_go(std::move(last), false);
    }
    // Empty after close, unless close ran inside a handler of the engine
    // client parked last: that one ends its own notification thread.
    m_parked.clear();
}

void TrellumImpl::close() {
    auto trace = create_trace("~TrellumImpl");
    m_provider_token.reset();
    {
        std::lock_guard<std::mutex> lock(m_connect_mutex);
        m_closed = true;
        m_connect_finished.notify_all();
    }
    // A connect in progress (a handler reconnecting, say) may be waiting for
    // its engine client to connect, which against a server that has gone
    // lasts the whole reconnect window: stop the engine client in place. One
    // put in place after this point is refused (m_closed is checked under the
    // same lock).
    if (const auto engine = client()) {
        engine->disconnect();
    }
    {
        std::unique_lock<std::mutex> lock(m_connect_mutex);
        m_connect_finished.wait(lock, [this] { return !m_connecting; });
    }
    // Let the engine clients go while every member is still alive: their last
    // notifications reach the caller's handler, which may call back in and
    // then finds no engine client and no way to make one.
    std::shared_ptr<trellum::Client> last;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        last = std::move(m_client);
    }
    if (last) {
        let_go(std::move(last), false);
    }
    destroy_parked();
}

std::shared_ptr<trellum::Client> TrellumImpl::make_engine(const ConnectSettings& settings) {
    auto engine = std::make_unique<trellum::Client>(settings.block_size, settings.max_reads_queued,
                                                    settings.max_server_read_failures, settings.enable_moves,
                                                    settings.callback);
    return std::shared_ptr<trellum::Client>(engine.release(), EngineDeleter{std::make_shared<EngineHandOver>()});
}

void TrellumImpl::let_go(std::shared_ptr<trellum::Client> engine, bool keep_reads) {
    // Another call (a handler asking for the state report, say) may hold a
    // copy for a moment; no new copy can appear, since m_client no longer
    // holds this one. The last of them hands the client over to this thread.
    std::unique_ptr<trellum::Client> owned = take_over(std::move(engine));
    if (keep_reads) {
        // Its worker may still be handing back what it held: join it first.
        owned->disconnect();
        interfaces::ReadList finished;
        owned->get_completed_reads(finished, interfaces::ReadPriority::medium);
        std::lock_guard<std::mutex> lock(m_kept_reads_mutex);
        m_kept_reads.splice(m_kept_reads.end(), finished);
    }
    if (owned.get() == t_notifying_engine) {
        // This thread delivers the client's notifications and is inside one:
        // destroying the client here could not wait for that call to return.
        owned->disconnect();
        std::lock_guard<std::mutex> lock(m_parked_mutex);
        m_parked.push_back(std::move(owned));
        return;
    }
    // Delivers its last notifications, which may call back in.
    owned.reset();
}

void TrellumImpl::destroy_parked() {
    std::vector<std::unique_ptr<trellum::Client>> ready;
    {
        std::lock_guard<std::mutex> lock(m_parked_mutex);
        auto mine = std::partition(m_parked.begin(), m_parked.end(),
                                   [](const auto& parked) { return parked.get() == t_notifying_engine; });
        std::move(mine, m_parked.end(), std::back_inserter(ready));
        m_parked.erase(mine, m_parked.end());
    }
    // Each waits for the handler call its notification thread is running.
    ready.clear();
}

bool TrellumImpl::in_own_handler() const {
    return t_running_handler == m_state_change_handler.get();
}

std::shared_ptr<trellum::Client> TrellumImpl::client() const {
    std::lock_guard<std::mutex> lock(m_client_mutex);
    return m_client;
}

Result TrellumImpl::set_params(const dw::Metadata& params) {
    auto trace = create_trace("set_params");
    for (const auto& key : params.get_keys()) {
        trace.message(key.name + ": " + params.get_as_string(key.name));
    }
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    // Read into a copy first: a call that refuses a value changes nothing.
    Settings settings = m_settings;
    bool refused = false;
    for (const ParamKey& key : PARAM_KEYS) {
        if (!params.exists(key.name)) {
            continue;
        }
        if (const auto why = take_param(key, given_value(params, key.name), settings)) {
            ZAV_LOG_WARNING << "set_params refused, nothing was changed: parameter '" << key.name << "' " << *why;
            refused = true;
        }
    }
    if (refused) {
        return Result::failed;
    }
    // Kept with the others, but neither this object nor the handshake reads it.
    const client_options::RegisteredClientOptions for_the_server;
    for (const auto& key : params.get_keys()) {
        if (!is_param_key(key.name) && for_the_server.types.count(key.name) == 0) {
            ZAV_LOG_WARNING << "set_params: parameter '" << key.name
                            << "' is not a known key; it is kept but has no effect";
        }
    }
    m_settings = std::move(settings);
    m_pass_read_timeout = m_settings.pass_read_timeout;
    common::diagnostics::tracing::context().with_trace_file_unique_id(m_settings.client_name).initialise();
    m_params.merge(params);
    return Result::success;
}

Result TrellumImpl::set_priority(Read::Priority priority) {
    write_trace("set_priority", std::to_string(static_cast<std::int32_t>(priority)));
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    m_priority = static_cast<std::int32_t>(priority);
    return Result::success;
}

Result TrellumImpl::set_callback_function(ThreadStartCallback callback) {
    auto trace = create_trace("set_callback_function");
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    m_callback = callback;
    return Result::success;
}

Result TrellumImpl::set_state_change_handler(StateChangeHandler handler) {
    write_trace("set_state_change_handler", "state change handler registered");
    std::lock_guard<std::mutex> lock(m_settings_mutex);
    if (get_status() != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    // The previous handler is destroyed after the lock is released: it may own
    // anything, also something whose destruction calls back in.
    std::lock_guard<std::mutex> handler_lock(m_state_change_handler->mutex);
    std::swap(m_state_change_handler->handler, handler);
    return Result::success;
}

Result TrellumImpl::connect() {
    auto trace = create_trace("connect");
    {
        std::unique_lock<std::mutex> lock(m_connect_mutex);
        if (m_connecting && !m_closed && in_own_handler()) {
            // The connect in progress may be waiting for this very handler
            // to return (it delivers the last notifications of the engine
            // client it replaces): a connection is being made.
            return Result::already_connected;
        }
        m_connect_finished.wait(lock, [this] { return !m_connecting || m_closed; });
        if (m_closed) {
            return Result::failed;
        }
        m_connecting = true;
        m_connect_stopped = false;
    }
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        m_refusal.clear();
    }
    const auto finished = gsl::finally([this] {
        std::lock_guard<std::mutex> lock(m_connect_mutex);
        m_connecting = false;
        m_connect_finished.notify_all();
    });
    // Engine clients let go by an earlier handler's connect, on their own
    // notification threads, end here when this thread can end them.
    destroy_parked();
    const ConnectionStatus status = get_status();
    if (status == ConnectionStatus::error) {
        return Result::failed;
    }
    if (status != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }
    // Caught here, where the text can name the address and the forms; the
    // messaging layer would only say "Invalid argument", or retry for the
    // whole reconnect window.
    if (const auto malformed = malformed_address(m_address)) {
        ZAV_LOG_ERROR << *malformed;
        std::lock_guard<std::mutex> lock(m_client_mutex);
        m_refusal = *malformed;
        return Result::failed;
    }

    ConnectSettings settings;
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        const Settings& given = m_settings;
        ipc_tools::ConnectionInfo& info = settings.info;
        info.client_name = given.client_name;
        info.config_name = m_model_set;
        info.barcode_kits = given.barcode_kits;
        // May throw; nothing has been changed yet.
        info.align_ref = common::make_canonical_path(given.align_index_file);
        info.minimap_opt_string = given.minimap2_opt_string;
        info.bed_file = common::make_canonical_path(given.bed_file);
        info.priority = m_priority;
        info.timeout_interval = given.connection_timeout_ms;
        if (!given.align_index_file.empty()) {
            m_params.insert("align_ref", info.align_ref);
        }
        if (!given.bed_file.empty()) {
            m_params.insert("bed_file", info.bed_file);
        }
        m_params.insert("barcode_kits", given.barcode_kits);
        info.options = m_params;
        settings.timeout = given.timeout;
        settings.server_file_load_timeout = given.server_file_load_timeout;
        settings.reconnect_timeout = given.reconnect_timeout;
        settings.block_size = given.block_size;
        settings.max_reads_queued = given.max_reads_queued;
        settings.max_server_read_failures = given.max_server_read_failures;
        settings.enable_moves = given.enable_moves;
        settings.callback = m_callback;
    }
    {
        std::lock_guard<std::mutex> lock(m_state_change_handler->mutex);
        settings.with_handler = static_cast<bool>(m_state_change_handler->handler);
    }
    trace.message("connecting");

    std::shared_ptr<trellum::Client> previous;
    std::shared_ptr<trellum::Client> engine;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        if (m_closed || m_connect_stopped) {
            // Destruction or a disconnect has begun, and either stops only
            // the engine client in place.
            return Result::failed;
        }
        engine = make_engine(settings);
        engine->set_reconnect_timeout(settings.reconnect_timeout);
        if (settings.with_handler) {
            engine->get_connection_state().register_change_handler(
                    [slot = m_state_change_handler, self = engine.get()](trellum::ClientStatus previous_status,
                                                    std::shared_ptr<trellum::ClientConnectionStateSnapshot> snapshot) {
                        const std::string error_text = trellum::to_string(snapshot->get_error_state());
                        const ConnectionStatus current = to_connection_status(snapshot->get_status());
                        const ConnectionStatus previous = to_connection_status(previous_status);
                        StateChangeHandler handler;
                        {
                            std::lock_guard<std::mutex> lock(slot->mutex);
                            handler = slot->handler;
                        }
                        // Emptied after this engine client was made: nobody listens.
                        if (handler) {
                            const void* outer = std::exchange(t_running_handler, slot.get());
                            const trellum::Client* outer_engine = std::exchange(t_notifying_engine, self);
                            const auto restore = gsl::finally([outer, outer_engine] {
                                t_running_handler = outer;
                                t_notifying_engine = outer_engine;
                            });
                            handler(previous, current, error_text);
                        }
                    });
        }
        previous = std::exchange(m_client, engine);
    }
    // Its destruction delivers its last notifications, which may call back
    // in; its finished reads stay with this object until taken.
    if (previous) {
        let_go(std::move(previous), true);
    }

    engine->connect(m_address, settings.timeout, settings.server_file_load_timeout, std::move(settings.info));

    const auto snapshot = engine->get_connection_state().create_snapshot();
    if (snapshot->get_status() == trellum::ClientStatus::disconnected) {
        return Result::failed;
    }
    if (snapshot->get_status() == trellum::ClientStatus::error) {
        const Result result = translate_connection_error(snapshot->get_error_state().code);
        if (result != Result::success) {
            return result;
        }
    }
    dw::Metadata config;
    get_basecalling_config(config);
    bool* duplex = nullptr;
    if (!config.extract("duplex", duplex)) {
        throw std::out_of_range("Key 'duplex' not found.");
    }
    m_duplex = *duplex;
    return Result::success;
}

ConnectionStatus TrellumImpl::get_status() const {
    const auto engine = client();
    if (!engine) {
        return ConnectionStatus::disconnected;
    }
    return to_connection_status(engine->get_connection_state().get_status());
}

std::string TrellumImpl::get_error_message() const {
    std::shared_ptr<trellum::Client> engine;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        if (!m_refusal.empty()) {
            // Set only while the engine client in place (if any) is disconnected.
            return m_refusal;
        }
        engine = m_client;
    }
    if (!engine) {
        return std::string();
    }
    const auto snapshot = engine->get_connection_state().create_snapshot();
    if (snapshot->get_status() != trellum::ClientStatus::error) {
        return std::string();
    }
    return trellum::to_string(snapshot->get_error_state());
}

Result TrellumImpl::get_basecalling_config(dw::Metadata& config) const {
    const auto engine = client();
    if (!engine) {
        return Result::no_connection;
    }
    const trellum::ConfigDetails details = engine->get_basecalling_config();
    config.insert("config_name", details.config_name);
    config.insert("model_version_id", details.model_version_id);
    config.insert("duplex", details.duplex);
    return Result::success;
}

Result TrellumImpl::get_connected_server_info(ConnectedServerInfo& info) const {
    const auto engine = client();
    if (!engine) {
        return Result::no_connection;
    }
    ipc_tools::ConnectedInfo connected = engine->get_connected_info();
    info.client_uid = std::move(connected.client_uid);
    info.server_version = std::move(connected.server_version);
    info.minimap_version = std::move(connected.minimap_version);
    info.devices = std::move(connected.devices);
    return Result::success;
}

Result TrellumImpl::get_alignment_sam_header(std::string& header) const {
    const auto engine = client();
    if (!engine) {
        return Result::no_connection;
    }
    header = engine->get_alignment_sam_header();
    return Result::success;
}

void TrellumImpl::report_state(common::diagnostics::state::StateLogger& logger) const {
    logger.log("status", to_string(get_status()));
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        const Settings& given = m_settings;
        logger.log("priority", static_cast<long>(m_priority.load()));
        logger.log("m_connection_timeout_ms", static_cast<unsigned long>(given.connection_timeout_ms));
        logger.log("m_address", m_address);
        logger.log("m_model_set", m_model_set);
        logger.log("m_barcode_kits", given.barcode_kits);
        logger.log("m_align_index_file", given.align_index_file);
        logger.log("m_bed_file", given.bed_file);
        logger.log("m_minimap2_opt_string", given.minimap2_opt_string);
        logger.log("m_timeout", static_cast<unsigned long>(given.timeout));
        logger.log("m_server_file_load_timeout", static_cast<unsigned long>(given.server_file_load_timeout));
        logger.log("m_block_size", static_cast<unsigned long>(given.block_size));
        logger.log("m_max_reads_queued", static_cast<unsigned long>(given.max_reads_queued));
        logger.log("m_enable_moves", given.enable_moves);
        logger.log("m_pair_by_channel", given.pair_by_channel);
    }
    auto section = logger.create_child_section("Client");
    const auto engine = client();
    if (engine) {
        engine->report_state(section);
    } else {
        section.log("client", "null");
    }
}

std::string TrellumImpl::get_internal_state() const {
    auto trace = create_trace("get_internal_state");
    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::StateLogger logger(records);
    report_state(logger);
    return common::diagnostics::state::JsonFormatter()(records);
}

bool TrellumImpl::validate_read(const interfaces::ReadHolder& read, std::string& reason) const {
    return validate_read_holder(read, m_duplex, reason);
}

void TrellumImpl::stamp_read(interfaces::ReadHolder& read) const {
    read.metadata.insert("strand_id", read.metadata.get<read_data::read_id>());
    read.metadata.insert("duration", static_cast<std::uint64_t>(read.datasets.at(dataset::raw_data).count));
    read.priority = static_cast<interfaces::ReadPriority>(m_priority.load());
}

bool TrellumImpl::validate_and_stamp(interfaces::ReadList& reads, std::string& reason) const {
    for (auto& read : reads) {
        if (!validate_read(read, reason)) {
            return false;
        }
        stamp_read(read);
    }
    return true;
}

uint32_t TrellumImpl::effective_wait(uint32_t wait_ms) const {
    return wait_ms == 0 ? m_pass_read_timeout.load() : wait_ms;
}

void TrellumImpl::trace_pass_result(const char* name, PassReadResult result) {
    write_hftrace(name, [result] { return to_string(result); });
}

PassReadResult TrellumImpl::pass_read(interfaces::ReadHolder& read, uint32_t wait_ms) {
    const auto engine = client();
    if (!engine) {
        return PassReadResult::not_accepting_reads;
    }
    std::string reason;
    if (!validate_read(read, reason)) {
        if (m_warn_on_bad_read) {
            ZAV_LOG_WARNING << reason;
        }
        return PassReadResult::bad_read;
    }
    stamp_read(read);
    try {
        return from_engine_result(engine->pass_read(read, effective_wait(wait_ms)));
    } catch (const trellum::ReadRefusedError& refused) {
        // Always logged: unlike a missing item, the caller cannot find this
        // reason out with validate_read.
        ZAV_LOG_WARNING << refused.what();
        return PassReadResult::bad_read;
    }
}

PassReadResult TrellumImpl::pass_reads(interfaces::ReadList& reads, uint32_t wait_ms) {
    const auto engine = client();
    if (!engine) {
        return PassReadResult::not_accepting_reads;
    }
    std::string reason;
    if (!validate_and_stamp(reads, reason)) {
        if (m_warn_on_bad_read) {
            ZAV_LOG_WARNING << reason;
        }
        return PassReadResult::bad_read;
    }
    try {
        return from_engine_result(engine->pass_reads(reads, effective_wait(wait_ms)));
    } catch (const trellum::ReadRefusedError& refused) {
        ZAV_LOG_WARNING << refused.what();
        return PassReadResult::bad_read;
    }
}

PassReadResult TrellumImpl::prepare_reads(interfaces::ReadList& reads, bool alone,
                                          std::shared_ptr<trellum::Client>& engine, trellum::PreparedReads& prepared) {
    engine = client();
    if (!engine) {
        return PassReadResult::not_accepting_reads;
    }
    std::string reason;
    if (!validate_and_stamp(reads, reason)) {
        if (m_warn_on_bad_read) {
            ZAV_LOG_WARNING << reason;
        }
        return PassReadResult::bad_read;
    }
    try {
        return from_engine_result(engine->prepare_reads(reads, alone, prepared));
    } catch (const trellum::ReadRefusedError& refused) {
        ZAV_LOG_WARNING << refused.what();
        return PassReadResult::bad_read;
    }
}

std::optional<PassReadResult> TrellumImpl::commit_reads(trellum::Client& engine, trellum::PreparedReads& prepared) {
    try {
        const auto result = engine.commit_reads(prepared);
        if (!result) {
            return std::nullopt;
        }
        return from_engine_result(*result);
    } catch (const trellum::ReadRefusedError& refused) {
        ZAV_LOG_WARNING << refused.what();
        return PassReadResult::bad_read;
    }
}

void TrellumImpl::get_completed_reads(std::vector<std::vector<Read>>& reads) {
    const auto engine = client();
    if (!engine) {
        return;
    }
    interfaces::ReadList finished;
    {
        std::lock_guard<std::mutex> lock(m_kept_reads_mutex);
        finished.swap(m_kept_reads);
    }
    engine->get_completed_reads(finished, static_cast<interfaces::ReadPriority>(m_priority.load()));
    if (finished.empty()) {
        return;
    }
    std::unordered_map<std::uint64_t, std::vector<Read>> groups;
    for (auto& holder : finished) {
        Read read;
        read.set_readholder(std::move(holder));
        groups[read.get_read_tag()].push_back(std::move(read));
    }
    reads.reserve(reads.size() + groups.size());
    for (auto& group : groups) {
        reads.push_back(std::move(group.second));
    }
}

std::uint64_t TrellumImpl::num_completed_reads() const {
    const auto engine = client();
    if (!engine) {
        return 0;
    }
    std::uint64_t kept = 0;
    {
        std::lock_guard<std::mutex> lock(m_kept_reads_mutex);
        kept = m_kept_reads.size();
    }
    return kept + engine->num_completed_reads();
}

std::uint64_t TrellumImpl::num_buffered_samples() const {
    const auto engine = client();
    return engine ? engine->num_buffered_samples() : 0;
}

void TrellumImpl::no_more_data() {
    auto trace = create_trace("no_more_data");
    const auto engine = client();
    if (engine) {
        engine->set_no_more_data();
    }
}

// finish and disconnect work on one copy of the engine pointer throughout:
// m_client may be emptied or replaced meanwhile.
Result TrellumImpl::finish(std::uint64_t timeout_s) {
    auto trace = create_trace("finish");
    const auto engine = client();
    if (!engine) {
        return Result::no_connection;
    }
    const ConnectionStatus status = to_connection_status(engine->get_connection_state().get_status());
    if (status == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    if (status == ConnectionStatus::error) {
        return Result::failed;
    }
    if (engine->finish_by(timeout_s)) {
        return Result::success;
    }
    return engine->get_connection_state().get_status() == trellum::ClientStatus::disconnected ? Result::not_ready
                                                                                             : Result::failed;
}

Result TrellumImpl::disconnect() {
    auto trace = create_trace("disconnect");
    bool stops_connect = false;
    {
        std::lock_guard<std::mutex> lock(m_connect_mutex);
        if (m_connecting) {
            m_connect_stopped = true;
            stops_connect = true;
        }
    }
    // Read after the flag is set: either this is the engine client of the
    // connect in progress (still disconnected until its worker runs, so
    // stopped whatever its status), or that connect finds the flag before it
    // puts one in place.
    std::shared_ptr<trellum::Client> engine;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        m_refusal.clear();
        engine = m_client;
    }
    if (stops_connect) {
        if (engine) {
            engine->disconnect();
        }
        return Result::success;
    }
    if (!engine || engine->get_connection_state().get_status() == trellum::ClientStatus::disconnected) {
        return Result::no_connection;
    }
    engine->disconnect();
    return Result::success;
}

}  // namespace apps
