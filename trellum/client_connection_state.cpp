/*
 * Guards one connection's status and error with a single mutex, and turns status and error values
 * into text for traces and messages. A change enters through set_status, set_status_if or
 * set_error, is tested by check_transition against state_machine, and ends in update_status, which
 * writes the status and queues the handler call. The error state has to be written between the
 * test and update_status, because the queued snapshot copies it there. Only preparing_connection
 * may follow itself; repeating another status, such as disconnected after disconnected, breaks the
 * contract. From error the one way on is disconnected.
 */
#include "trellum/client_connection_state.h"

#include "common/contract.h"
#include "common/log.h"

#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace trellum {

namespace {

// Returns string literals, so the pointer stays valid and nobody frees it. The switch has no
// default, which lets a compiler warn when an enumerator is added without its text.
const char* status_text(ClientStatus status) {
    switch (status) {
        case ClientStatus::disconnected:
            return "disconnected";
        case ClientStatus::preparing_connection:
            return "preparing_connection";
        case ClientStatus::loading_config:
            return "loading_config";
        case ClientStatus::loading_alignment_index:
            return "loading_alignment_index";
        case ClientStatus::loading_bed_file:
            return "loading_bed_file";
        case ClientStatus::connecting:
            return "connecting";
        case ClientStatus::connected:
            return "connected";
        case ClientStatus::error:
            return "error";
    }
    // Reached only by a number cast to the type from outside the enumeration, such as 8.
    throw std::runtime_error("unrecognised ClientStatus value");
}

// A new error code needs its text here, or both the stream and the to_string forms throw for it,
// and so does every ErrorState that carries it.
const char* error_text(ConnectionError error) {
    switch (error) {
        case ConnectionError::no_error:
            return "no_error";
        case ConnectionError::bad_request:
            return "bad_request";
        case ConnectionError::bad_reply:
            return "bad_reply";
        case ConnectionError::timed_out:
            return "timed_out";
        case ConnectionError::invalid_response:
            return "invalid_response";
        case ConnectionError::basecall_config_unavailable:
            return "basecall_config_unavailable";
        case ConnectionError::barcode_kit_unavailable:
            return "barcode_kit_unavailable";
        case ConnectionError::align_index_unavailable:
            return "align_index_unavailable";
        case ConnectionError::bed_file_unavailable:
            return "bed_file_unavailable";
        case ConnectionError::invalid_aligner_options:
            return "invalid_aligner_options";
        case ConnectionError::file_load_timeout:
            return "file_load_timeout";
        case ConnectionError::failed:
            return "failed";
    }
    throw std::runtime_error("unrecognised ConnectionError value");
}

const char* result_text(ClientQueueReadsResult result) {
    switch (result) {
        case ClientQueueReadsResult::success:
            return "success";
        case ClientQueueReadsResult::not_accepting_reads:
            return "not_accepting_reads";
        case ClientQueueReadsResult::queue_full:
            return "queue_full";
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

}  // namespace

std::string to_string(ClientStatus status) { return status_text(status); }

std::string to_string(ConnectionError error) { return error_text(error); }

// Goes through the stream operator, so both forms give one text: timed_out with the message "no
// reply" becomes "[timed_out] no reply". An empty message leaves the space after the bracket.
std::string to_string(const ErrorState& error_state) {
    std::ostringstream text;
    text << error_state;
    return text.str();
}

std::string to_string(ClientQueueReadsResult result) { return result_text(result); }

std::ostream& operator<<(std::ostream& stream, ClientStatus status) { return stream << status_text(status); }

std::ostream& operator<<(std::ostream& stream, ConnectionError error) { return stream << error_text(error); }

std::ostream& operator<<(std::ostream& stream, const ErrorState& error_state) {
    // A statement of its own, so the bracket is written before error_text runs, whatever order the
    // operands of a longer chain are evaluated in.
    stream << '[';
    return stream << error_text(error_state.code) << "] " << error_state.message;
}

std::ostream& operator<<(std::ostream& stream, ClientQueueReadsResult result) {
    return stream << result_text(result);
}

// Feeds the report of a refused change: connected and connecting give "State transition
// 'connected' to 'connecting'".
std::string transition_description(ClientStatus from, ClientStatus to) {
    return "State transition '" + to_string(from) + "' to '" + to_string(to) + "'";
}

// Never destroyed: the worker may still change status while the process exits.
const std::map<ClientStatus, std::set<ClientStatus>>& state_machine = *new std::map<ClientStatus, std::set<ClientStatus>>{
    {ClientStatus::disconnected, {ClientStatus::preparing_connection}},
    {ClientStatus::preparing_connection,
     {ClientStatus::loading_config, ClientStatus::preparing_connection, ClientStatus::disconnected,
      ClientStatus::error}},
    {ClientStatus::loading_config,
     {ClientStatus::loading_alignment_index, ClientStatus::preparing_connection, ClientStatus::disconnected,
      ClientStatus::error}},
    {ClientStatus::loading_alignment_index,
     {ClientStatus::loading_bed_file, ClientStatus::preparing_connection, ClientStatus::disconnected,
      ClientStatus::error}},
    {ClientStatus::loading_bed_file,
     {ClientStatus::connecting, ClientStatus::preparing_connection, ClientStatus::disconnected,
      ClientStatus::error}},
    {ClientStatus::connecting,
     {ClientStatus::connected, ClientStatus::preparing_connection, ClientStatus::disconnected,
      ClientStatus::error}},
    {ClientStatus::connected, {ClientStatus::preparing_connection, ClientStatus::disconnected, ClientStatus::error}},
    {ClientStatus::error, {ClientStatus::disconnected}},
};

// Owns its copy of the error state, so later changes of the connection don't show in a snapshot
// already handed out.
ClientConnectionStateSnapshotImpl::ClientConnectionStateSnapshotImpl(ClientStatus status, ErrorState error_state)
        : m_status(status), m_error_state(std::move(error_state)) {}

// The callback captures this. m_notifier is the last member, so the mutex, status, error state and
// handler slot are all built before the notifier exists.
ClientConnectionState::ClientConnectionState()
        : m_notifier("conn_state_ntfy", [this](const std::exception& e) { notifier_exception_handler(e); }) {
    auto trace = create_trace("ClientConnectionState");
    trace.message(to_string(ClientStatus::disconnected));
}

ClientConnectionState::~ClientConnectionState() = default;

ClientStatus ClientConnectionState::get_status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

// Returns a copy, since a reference would be read after the lock is gone. A change may fall
// between a call of get_status and one of this method; create_snapshot reads both under one lock
// and gives a matching pair.
ErrorState ClientConnectionState::get_error_state() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error_state;
}

std::shared_ptr<ClientConnectionStateSnapshot> ClientConnectionState::create_snapshot() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
}

void ClientConnectionState::register_change_handler(ChangeHandler handler) {
    auto trace = create_trace("register_change_handler");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tests whether the slot holds something callable, so an empty handler does not use up the one
    // registration.
    CONTRACT_EXPECTS(!m_change_handler, "A connection state change handler may only be registered once.");
    m_change_handler = std::move(handler);
}

// The error status is refused here because this path wipes the error state; set_error is the way
// to enter it with a reason.
void ClientConnectionState::set_status(ClientStatus next_status) {
    CONTRACT_EXPECTS(next_status != ClientStatus::error, "set_status cannot be used to set an error state");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!check_transition(next_status)) {
        return;
    }
    // Cleared before update_status, whose snapshot would otherwise carry the old error along with
    // the new status.
    m_error_state = ErrorState{};
    update_status(next_status);
}

// Compares and changes under one lock, so no other thread can move the status in between. A status
// other than the expected one is an ordinary false, while a forbidden change from the expected one
// fails the contract.
bool ClientConnectionState::set_status_if(ClientStatus expected, ClientStatus next_status) {
    CONTRACT_EXPECTS(next_status != ClientStatus::error, "set_status_if cannot be used to set an error state");
    std::lock_guard<std::mutex> lock(m_mutex);
    // The comparison has to come first: check_transition reports a contract failure, which a mere
    // mismatch must not cause.
    if (m_status != expected || !check_transition(next_status)) {
        return false;
    }
    m_error_state = ErrorState{};
    update_status(next_status);
    return true;
}

// Traces before the test, so a refused error still leaves its text in the trace. The table has no
// way to error from disconnected or from error itself, so a second error does not replace the
// first.
void ClientConnectionState::set_error(const ErrorState& error_state) {
    write_trace("set_error", to_string(error_state));
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!check_transition(ClientStatus::error)) {
        return;
    }
    m_error_state = error_state;
    update_status(ClientStatus::error);
}

bool ClientConnectionState::check_transition(ClientStatus next_status) const {
    const auto allowed = state_machine.find(m_status);
    if (allowed != state_machine.end() && allowed->second.count(next_status) > 0) {
        return true;
    }
    // Spelled out rather than through CONTRACT_EXPECTS so that the report
    // names the rule, not this lookup.
    common::contract::detail::contract_failed("state_machine[m_status].count(next_status) > 0",
                                              transition_description(m_status, next_status), __FILE__, __LINE__);
    return false;  // only under a policy that continues
}

// Tests the change again at the point of writing; the callers tested it under the same lock before
// they touched the error state, so for them the answer is the same.
void ClientConnectionState::update_status(ClientStatus next_status) {
    if (!check_transition(next_status)) {
        return;
    }
    write_trace("update_status", to_string(next_status));
    // Kept for the handler, as the next line overwrites it.
    const ClientStatus previous = m_status;
    m_status = next_status;
    // Without a handler the change still takes effect; there is just nobody to tell.
    if (!m_change_handler) {
        return;
    }
    // Created and queued under the lock, so tasks queue in the order of the changes.
    auto snapshot = std::make_shared<ClientConnectionStateSnapshotImpl>(m_status, m_error_state);
    // The task carries its own previous status and snapshot, because m_status may have moved on
    // before it runs: after connecting, connected, disconnected in quick succession, the first
    // task still reports connecting to connected. It calls the handler without holding m_mutex, so
    // the handler can use the getters and setters here without deadlock.
    m_notifier.send([this, previous, snapshot = std::shared_ptr<ClientConnectionStateSnapshot>(std::move(snapshot))] {
        write_trace("state_change_notifier",
                    to_string(previous) + " to " + to_string(snapshot->get_status()));
        // The handler is written once, before the first change, and never
        // again: reading it without the lock is safe. The handler may drop the
        // last owner of this object, so nothing here touches it afterwards.
        m_change_handler(previous, snapshot);
    });
}

// A handler's exception is only traced and logged. The status was changed before the task was
// queued, and it stands.
void ClientConnectionState::notifier_exception_handler(const std::exception& e) {
    write_trace("operator()_exception_handler", e.what());
    ZAV_LOG_ERROR << "Exception thrown in external client state change handler: " << e.what();
}

}  // namespace trellum
