#include "apps/trellum_impl.h"

#include "apps/read_validation.h"
#include "common/find_exe_path.h"
#include "common/log.h"
#include "common/state_formatter.h"
#include "common/state_logger.h"
#include "ipc_tools/connection_info.h"
#include "trellum/client.h"
#include "trellum/read_buffer.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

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

// Reads `key` into `member` only when its value has exactly the member's type.
template <typename T>
void read_param(const dw::Metadata& params, const char* key, T& member) {
    T* value = nullptr;
    if (params.extract(key, value)) {
        member = *value;
    }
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
    auto trace = create_trace("~TrellumImpl");
    close();
}

void TrellumImpl::close() {
    m_provider_token.reset();
    // Let the engine client go while every member is still alive: its last
    // notifications reach the caller's handler, which may call back in and
    // then finds no engine client.
    std::shared_ptr<trellum::Client> last;
    {
        std::lock_guard<std::mutex> lock(m_client_mutex);
        last = std::move(m_client);
    }
    let_go(std::move(last));
}

void TrellumImpl::let_go(std::shared_ptr<trellum::Client> engine) {
    if (!engine) {
        return;
    }
    // Another call (a handler asking for the state report, say) may hold a
    // copy for a moment. It must not be the one to destroy the engine client:
    // on the client's own notification thread that destruction could not wait
    // for the last notifications, which would then reach a handler whose
    // owner may be gone. No new copies can appear (m_client no longer holds
    // this one), so wait until this is the only owner and destroy it here.
    while (engine.use_count() > 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine.reset();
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
    read_param(params, "client_name", m_client_name);
    common::diagnostics::tracing::context().with_trace_file_unique_id(m_client_name).initialise();
    read_param(params, "query_timeout", m_timeout);
    read_param(params, "server_file_load_timeout", m_server_file_load_timeout);
    std::uint32_t pass_read_timeout = m_pass_read_timeout;
    read_param(params, "pass_read_timeout", pass_read_timeout);
    m_pass_read_timeout = pass_read_timeout;
    read_param(params, "connection_timeout", m_connection_timeout_ms);
    read_param(params, "reconnect_timeout", m_reconnect_timeout);
    read_param(params, "max_message_size", m_block_size);
    read_param(params, "max_reads_queued", m_max_reads_queued);
    read_param(params, "barcode_kits", m_barcode_kits);
    read_param(params, "align_ref", m_align_index_file);
    read_param(params, "bed_file", m_bed_file);
    read_param(params, "minimap_opt_string", m_minimap2_opt_string);
    read_param(params, "pair_by_channel", m_pair_by_channel);
    read_param(params, "max_server_read_failures", m_max_server_read_failures);
    read_param(params, "move_enabled", m_enable_moves);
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
    std::lock_guard<std::mutex> connect_lock(m_connect_mutex);
    const ConnectionStatus status = get_status();
    if (status == ConnectionStatus::error) {
        return Result::failed;
    }
    if (status != ConnectionStatus::disconnected) {
        return Result::already_connected;
    }

    ConnectSettings settings;
    {
        std::lock_guard<std::mutex> lock(m_settings_mutex);
        ipc_tools::ConnectionInfo& info = settings.info;
        info.client_name = m_client_name;
        info.config_name = m_model_set;
        info.barcode_kits = m_barcode_kits;
        // May throw; nothing has been changed yet.
        info.align_ref = common::make_canonical_path(m_align_index_file);
        info.minimap_opt_string = m_minimap2_opt_string;
        info.bed_file = common::make_canonical_path(m_bed_file);
        info.priority = m_priority;
        info.timeout_interval = m_connection_timeout_ms;
        if (!m_align_index_file.empty()) {
            m_params.insert("align_ref", info.align_ref);
        }
        if (!m_bed_file.empty()) {
            m_params.insert("bed_file", info.bed_file);
        }
        m_params.insert("barcode_kits", m_barcode_kits);
        info.options = m_params;
        settings.timeout = m_timeout;
        settings.server_file_load_timeout = m_server_file_load_timeout;
        settings.reconnect_timeout = m_reconnect_timeout;
        settings.block_size = m_block_size;
        settings.max_reads_queued = m_max_reads_queued;
        settings.max_server_read_failures = m_max_server_read_failures;
        settings.enable_moves = m_enable_moves;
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
        engine = std::make_shared<trellum::Client>(settings.block_size, settings.max_reads_queued,
                                                   settings.max_server_read_failures, settings.enable_moves,
                                                   settings.callback);
        engine->set_reconnect_timeout(settings.reconnect_timeout);
        if (settings.with_handler) {
            engine->get_connection_state().register_change_handler(
                    [slot = m_state_change_handler](trellum::ClientStatus previous_status,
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
                            handler(previous, current, error_text);
                        }
                    });
        }
        previous = std::exchange(m_client, engine);
    }
    // Its destruction delivers its last notifications, which may call back in.
    let_go(std::move(previous));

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
    const auto engine = client();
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
        logger.log("priority", static_cast<long>(m_priority.load()));
        logger.log("m_connection_timeout_ms", static_cast<unsigned long>(m_connection_timeout_ms));
        logger.log("m_address", m_address);
        logger.log("m_model_set", m_model_set);
        logger.log("m_barcode_kits", m_barcode_kits);
        logger.log("m_align_index_file", m_align_index_file);
        logger.log("m_bed_file", m_bed_file);
        logger.log("m_minimap2_opt_string", m_minimap2_opt_string);
        logger.log("m_timeout", static_cast<unsigned long>(m_timeout));
        logger.log("m_server_file_load_timeout", static_cast<unsigned long>(m_server_file_load_timeout));
        logger.log("m_block_size", static_cast<unsigned long>(m_block_size));
        logger.log("m_max_reads_queued", static_cast<unsigned long>(m_max_reads_queued));
        logger.log("m_enable_moves", m_enable_moves);
        logger.log("m_pair_by_channel", m_pair_by_channel);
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
    for (auto& read : reads) {
        if (!validate_read(read, reason)) {
            if (m_warn_on_bad_read) {
                ZAV_LOG_WARNING << reason;
            }
            return PassReadResult::bad_read;
        }
        stamp_read(read);
    }
    try {
        return from_engine_result(engine->pass_reads(reads, effective_wait(wait_ms)));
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
    return engine ? engine->num_completed_reads() : 0;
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

Result TrellumImpl::finish(std::uint64_t timeout_s) {
    auto trace = create_trace("finish");
    const ConnectionStatus status = get_status();
    if (status == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    if (status == ConnectionStatus::error) {
        return Result::failed;
    }
    const auto engine = client();
    if (engine->finish_by(timeout_s)) {
        return Result::success;
    }
    return get_status() == ConnectionStatus::disconnected ? Result::not_ready : Result::failed;
}

Result TrellumImpl::disconnect() {
    auto trace = create_trace("disconnect");
    if (get_status() == ConnectionStatus::disconnected) {
        return Result::no_connection;
    }
    client()->disconnect();
    return Result::success;
}

}  // namespace apps
