#include "trellum/client.h"

#include "common/contract.h"
#include "common/log.h"
#include "common/thread_naming.h"
#include "trellum/read_buffer.h"
#include "trellum/read_processing_protocol.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace trellum {
namespace {

constexpr std::chrono::milliseconds FINISH_POLL_INTERVAL{100};
// Attempts that fail sooner than this (a refusal answered at once) are spaced
// out to this interval; attempts that waited for a reply follow at once.
constexpr std::chrono::milliseconds FAST_FAILURE_INTERVAL{100};

class ReadProcessingTrace : private common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol> {
public:
    using common::diagnostics::tracing::TraceDomain<ReadProcessingProtocol>::write_trace;
};

// The client whose worker runs on this thread: a stop from it must not join it.
thread_local const Client* t_worker_client = nullptr;

std::uint64_t nonzero(std::uint64_t value, const char* what) {
    if (value == 0) {
        throw std::invalid_argument(std::string(what) + " must be at least 1.");
    }
    return value;
}

}  // namespace

std::chrono::system_clock::time_point calculate_reconnect_timeout_time(std::int64_t seconds) {
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch());
    ReadProcessingTrace::write_trace("calculate_reconnect_timeout_time",
                                     "retry until (ms): " + std::to_string(since_epoch.count()));
    return deadline;
}

Client::Client(std::uint64_t block_size, std::uint64_t max_input_queue_size, std::uint64_t max_read_failures,
               bool enable_moves, ThreadStartCallback thread_start_callback)
        : m_connection_protocol(std::make_shared<ConnectionProtocol>(m_client_connection_state)),
          m_read_buffer(std::make_shared<ReadBuffer>()),
          m_read_processing_protocol(std::make_shared<ReadProcessingProtocol>()),
          m_thread_start_callback(thread_start_callback),
          m_max_input_queue_size(nonzero(max_input_queue_size, "The maximum input queue size")),
          m_block_size(nonzero(block_size, "The block size")),
          m_max_read_failures(max_read_failures) {
    auto trace = create_trace("Client");
    m_read_processing_protocol->set_enable_moves(enable_moves);
}

Client::~Client() {
    auto trace = create_trace("~Client");
    // The only caller code on the worker is the thread-start callback, and
    // connect waits inside this object while it runs: neither joining nor
    // letting the worker go could end well.
    CONTRACT_EXPECTS(t_worker_client != this,
                     "An engine client cannot be destroyed on its own worker thread (from its thread-start "
                     "callback): connect is still waiting inside it.");
    join_worker_thread();
}

void Client::set_reconnect_timeout(std::int64_t seconds) {
    write_trace("set_reconnect_timeout", std::to_string(seconds));
    m_reconnect_timeout = seconds;
}

void Client::connect(const std::string& address, std::uint32_t request_timeout_ms, std::uint32_t file_load_timeout_s,
                     ipc_tools::ConnectionInfo connection_info) {
    auto trace = create_trace("connect");
    m_connection_info = std::move(connection_info);
    m_file_load_timeout = file_load_timeout_s;
    m_connection_protocol->set_connection_params(address, request_timeout_ms);
    start_worker_thread();
    m_connected_latch.wait();
}

void Client::start_worker_thread() {
    auto trace = create_trace("start_worker_thread");
    std::lock_guard<std::mutex> lock(m_worker_thread_mutex);
    CONTRACT_EXPECTS(!m_worker_thread.joinable(), "A client connects once.");
    // The worker's buffer is in place before reads are accepted, so that a
    // read passed while connect is still running is streamed like any other.
    const auto worker_buffer = create_read_buffer();
    m_accept_data = true;
    try {
        m_worker_thread = std::thread([this] { worker_loop(); });
    } catch (...) {
        m_accept_data = false;
        worker_buffer->set_no_more_data();
        m_connected_latch.count_down();
        throw;
    }
}

std::shared_ptr<ReadBuffer> Client::create_read_buffer() {
    std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
    m_read_buffer = std::make_shared<ReadBuffer>();
    m_read_buffer->set_block_size(m_block_size);
    m_read_buffer->set_max_input_queue_size(m_max_input_queue_size);
    m_read_buffer->set_max_read_failures(m_max_read_failures);
    return m_read_buffer;
}

void Client::worker_loop() noexcept {
    quarl::util::set_thread_name("client_worker");
    std::shared_ptr<ReadBuffer> worker_buffer = get_read_buffer();
    ErrorState last_error;
    bool send_disconnect = false;
    t_worker_client = this;
    // Nothing may end the process from here: whatever goes wrong becomes the
    // error that ends the run, and the run ends the way any other error ends it.
    try {
        auto trace = create_trace("worker_loop");
        if (m_thread_start_callback != nullptr) {
            m_thread_start_callback();
        }
        last_error = run_connections(*worker_buffer, send_disconnect);
    } catch (const std::exception& e) {
        last_error = {ConnectionError::failed, std::string("Engine worker failed: ") + e.what()};
    } catch (...) {
        last_error = {ConnectionError::failed, "Engine worker failed: unknown exception"};
    }
    try {
        m_accept_data = false;
        worker_buffer->set_no_more_data();
        if (last_error.code != ConnectionError::no_error) {
            const ClientStatus status = m_client_connection_state.get_status();
            // error may follow any status but disconnected and error itself.
            if (status == ClientStatus::disconnected) {
                m_client_connection_state.set_status(ClientStatus::preparing_connection);
            }
            if (status != ClientStatus::error) {
                m_client_connection_state.set_error(last_error);
            }
            ZAV_LOG_ERROR << "Connection error. " << last_error;
        }
        if (send_disconnect && m_client_connection_state.get_error_state().code != ConnectionError::timed_out) {
            m_connection_protocol->disconnect_from_server();
        }
        const ClientStatus status = m_client_connection_state.get_status();
        if (status != ClientStatus::error && status != ClientStatus::disconnected) {
            m_client_connection_state.set_status(ClientStatus::disconnected);
        }
        write_trace("worker_loop", to_string(m_client_connection_state.get_error_state()));
    } catch (const std::exception& e) {
        ZAV_LOG_ERROR << "Engine worker failed while ending: " << e.what();
    } catch (...) {
        ZAV_LOG_ERROR << "Engine worker failed while ending: unknown exception";
    }
    try {
        // Every read still queued or at the server comes back to the caller,
        // uncalled, whatever ended the run.
        worker_buffer->set_no_more_data();
        worker_buffer->give_back_unfinished_reads();
    } catch (const std::exception& e) {
        ZAV_LOG_ERROR << "Engine worker could not hand back its reads: " << e.what();
    } catch (...) {
        ZAV_LOG_ERROR << "Engine worker could not hand back its reads: unknown exception";
    }
    t_worker_client = nullptr;
    m_connected_latch.count_down();
}

ErrorState Client::run_connections(ReadBuffer& worker_buffer, bool& send_disconnect) {
    // A stop ends the run: no new attempt. A set-up it cuts short ends without
    // an error (the caller asked for the end), and so does a connection whose
    // last request timed out, which would only have been retried; any other
    // failure a connection reports stands.
    auto deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
    for (;;) {
        send_disconnect = false;
        if (m_stop_requested) {
            return ErrorState{};
        }
        const auto attempt_start = std::chrono::steady_clock::now();
        RequestBrokerAdapter* adapter =
                m_connection_protocol->establish_server_connection(m_connection_info, m_file_load_timeout);
        if (adapter == nullptr) {
            if (m_stop_requested) {
                return ErrorState{};
            }
            ErrorState error = m_connection_protocol->error_state();
            if (error.code == ConnectionError::timed_out && deadline > std::chrono::system_clock::now()) {
                pause_after_fast_failure(std::chrono::steady_clock::now() - attempt_start, deadline);
                continue;
            }
            return error;
        }
        send_disconnect = true;
        if (m_stop_requested) {
            return ErrorState{};  // registered as the stop came: DISCONNECT follows
        }
        const ipc_tools::ConnectedInfo connected = m_connection_protocol->get_connected_info();
        // The take-over writes every read in flight again: a stop must not
        // wait for all of it. Cut short, it gives its reads back uncalled;
        // whatever else is held comes back through the final hand-back.
        worker_buffer.set_connection_id(connected.client_uid, [this] { return m_stop_requested.load(); });
        if (m_stop_requested) {
            return ErrorState{};  // DISCONNECT follows
        }
        m_read_processing_protocol->set_connection_id(connected.client_uid);
        write_trace("worker_loop", "connected");
        write_trace("worker_loop", "server version: " + connected.server_version);
        write_trace("worker_loop", "server minimap version: " + connected.minimap_version);
        m_connected_latch.count_down();

        ErrorState error = m_read_processing_protocol->process_reads(&worker_buffer, adapter);
        write_trace("worker_loop", to_string(error));
        if (m_stop_requested) {
            if (error.code == ConnectionError::timed_out) {
                // A server that let the last request time out is not asked again.
                send_disconnect = false;
                return ErrorState{};
            }
            if (adapter->last_call_stopped()) {
                // The stop ended a wait; whatever the exchange made of that
                // is no failure of the server.
                return ErrorState{};
            }
            return error;
        }
        deadline = calculate_reconnect_timeout_time(m_reconnect_timeout);
        if (error.code == ConnectionError::timed_out && deadline > std::chrono::system_clock::now()) {
            continue;
        }
        return error;
    }
}

void Client::pause_after_fast_failure(std::chrono::steady_clock::duration attempt_time,
                                      std::chrono::system_clock::time_point deadline) {
    if (attempt_time >= FAST_FAILURE_INTERVAL) {
        return;
    }
    const auto left = deadline - std::chrono::system_clock::now();
    const auto pause = std::min<std::chrono::steady_clock::duration>(
            FAST_FAILURE_INTERVAL - attempt_time,
            std::max<std::chrono::system_clock::duration>(left, std::chrono::system_clock::duration::zero()));
    std::this_thread::sleep_for(pause);
}

void Client::request_stop() {
    m_stop_requested = true;
    m_accept_data = false;
    get_read_buffer()->set_no_more_data();
    m_read_processing_protocol->stop();
    m_connection_protocol->stop_waiting();
}

void Client::join_worker_thread() {
    auto trace = create_trace("join_worker_thread");
    request_stop();
    if (t_worker_client == this) {
        return;  // on the worker: it ends once its callback returns
    }
    // Concurrent stops take turns: the first joins, the others find the
    // worker joined; each returns once it has ended.
    std::lock_guard<std::mutex> lock(m_worker_thread_mutex);
    if (m_worker_thread.joinable()) {
        m_worker_thread.join();
    }
}

ClientQueueReadsResult Client::map_queue_result(int result) const {
    switch (static_cast<BufferQueueReadsResult>(result)) {
        case BufferQueueReadsResult::queued:
            return ClientQueueReadsResult::success;
        case BufferQueueReadsResult::timeout:
            return ClientQueueReadsResult::queue_full;
        case BufferQueueReadsResult::no_more_data:
            return ClientQueueReadsResult::not_accepting_reads;
    }
    throw std::runtime_error("Unrecognised BufferQueueReadsResult value");
}

ClientQueueReadsResult Client::pass_read(interfaces::ReadHolder& read, std::uint64_t wait_ms) {
    auto trace = create_hftrace("pass_read");
    if (!m_accept_data || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    const auto buffer = get_read_buffer();
    return map_queue_result(static_cast<int>(buffer->queue_read(read, wait_ms)));
}

ClientQueueReadsResult Client::pass_reads(interfaces::ReadList& reads, std::uint64_t wait_ms) {
    auto trace = create_hftrace("pass_reads");
    if (!m_accept_data || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    const auto buffer = get_read_buffer();
    return map_queue_result(static_cast<int>(buffer->queue_reads(reads, wait_ms)));
}

ClientQueueReadsResult Client::prepare_reads(interfaces::ReadList& reads, bool alone, PreparedReads& prepared) {
    if (!m_accept_data || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    prepared.buffer = get_read_buffer();
    return map_queue_result(static_cast<int>(prepared.buffer->prepare_reads(reads, alone, prepared.intake)));
}

std::optional<ClientQueueReadsResult> Client::commit_reads(PreparedReads& prepared) {
    if (!m_accept_data || m_client_connection_state.get_status() == ClientStatus::error) {
        return ClientQueueReadsResult::not_accepting_reads;
    }
    const auto result = prepared.buffer->commit_reads(prepared.intake);
    if (!result) {
        return std::nullopt;
    }
    return map_queue_result(static_cast<int>(*result));
}

void Client::get_completed_reads(interfaces::ReadList& reads, interfaces::ReadPriority /*priority*/) {
    get_read_buffer()->get_reads_out(reads);
}

void Client::set_no_more_data() {
    auto trace = create_trace("set_no_more_data");
    m_read_processing_protocol->set_no_more_data();
}

bool Client::finish_by(std::uint64_t timeout_s) {
    auto trace = create_trace("finish_by");
    set_no_more_data();
    m_accept_data = false;
    const auto buffer = get_read_buffer();
    std::uint64_t polls = 0;
    for (;;) {
        if (buffer->all_reads_processed()) {
            break;
        }
        const ClientStatus status = m_client_connection_state.get_status();
        if (status == ClientStatus::disconnected || status == ClientStatus::error) {
            break;
        }
        std::this_thread::sleep_for(FINISH_POLL_INTERVAL);
        ++polls;
        if (timeout_s != 0 && static_cast<float>(polls) > static_cast<float>(timeout_s) * 10.0f) {
            break;
        }
    }
    join_worker_thread();
    // Reads handed back uncalled (lost by the server, given up after repeated
    // failures, or still out when the run ended) are back, but not processed.
    return buffer->all_reads_processed() && buffer->num_reads_given_back_uncalled() == 0;
}

void Client::disconnect() {
    auto trace = create_trace("disconnect");
    join_worker_thread();
    m_client_connection_state.set_status_if(ClientStatus::error, ClientStatus::disconnected);
}

std::uint64_t Client::num_completed_reads() const {
    return get_read_buffer()->num_reads_out();
}

std::uint64_t Client::num_buffered_samples() const {
    return get_read_buffer()->num_samples_in_queued_reads();
}

ConfigDetails Client::get_basecalling_config() const {
    return m_connection_protocol->get_config_details();
}

ipc_tools::ConnectedInfo Client::get_connected_info() const {
    return m_connection_protocol->get_connected_info();
}

std::string Client::get_alignment_sam_header() const {
    return m_connection_protocol->get_alignment_file_header();
}

void Client::report_state(common::diagnostics::state::StateLogger& logger) const {
    logger.log("m_client_connection_state", to_string(m_client_connection_state.get_status()));
    logger.log("m_accept_data", m_accept_data.load());
    logger.log("m_max_read_failures", static_cast<unsigned long>(m_max_read_failures));
    const auto buffer = get_read_buffer();
    auto section = logger.create_child_section("ReadBuffer");
    buffer->report_state(section);
}

std::shared_ptr<ReadBuffer> Client::get_read_buffer() {
    std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
    return m_read_buffer;
}

std::shared_ptr<const ReadBuffer> Client::get_read_buffer() const {
    std::lock_guard<std::mutex> lock(m_read_buffer_mutex);
    return m_read_buffer;
}

bool Client::connection_status_is_active() const {
    const ClientStatus status = m_client_connection_state.get_status();
    return status != ClientStatus::disconnected && status != ClientStatus::error;
}

void Client::set_read_processing_protocol(std::shared_ptr<AbstractReadProcessingProtocol> protocol) {
    m_read_processing_protocol = std::move(protocol);
}

void Client::set_connection_protocol(std::shared_ptr<AbstractConnectionProtocol> protocol) {
    m_connection_protocol = std::move(protocol);
}

}  // namespace trellum
