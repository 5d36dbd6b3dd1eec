#pragma once

// The connection status of one engine client, the error that ended its last
// connection attempt or read processing, and the one change handler that hears
// about every status change, in order, on a notifier thread of its own.
//
// Also the value types the whole engine uses to talk about connections: the
// status and error-code enumerations, the error record, the table of allowed
// status changes, the read-only snapshot handed to handlers and the result of
// the engine's read intake.

#include "common/active_object.h"
#include "common/trace.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace trellum {

enum class ClientStatus : std::int32_t {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

enum class ConnectionError : std::int32_t {
    no_error = 0,
    bad_request = 1,
    bad_reply = 2,
    timed_out = 3,
    invalid_response = 4,
    basecall_config_unavailable = 5,
    barcode_kit_unavailable = 6,
    align_index_unavailable = 7,
    bed_file_unavailable = 8,
    invalid_aligner_options = 9,
    file_load_timeout = 10,
    failed = 11,
};

struct ErrorState {
    ConnectionError code = ConnectionError::no_error;
    std::string message;
};

// The engine's answer to queued reads.
enum class ClientQueueReadsResult : std::int32_t {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
};

// Texts of the values; a value outside its enumeration throws std::runtime_error.
std::string to_string(ClientStatus status);
std::string to_string(ConnectionError error);
// "[" + code text + "] " + message.
std::string to_string(const ErrorState& error_state);
std::string to_string(ClientQueueReadsResult result);

// Write exactly the to_string text. The ErrorState form writes "[" before it
// looks the code up, so an unknown code throws with "[" already written.
std::ostream& operator<<(std::ostream& stream, ClientStatus status);
std::ostream& operator<<(std::ostream& stream, ConnectionError error);
std::ostream& operator<<(std::ostream& stream, const ErrorState& error_state);
std::ostream& operator<<(std::ostream& stream, ClientQueueReadsResult result);

// "State transition '<from>' to '<to>'".
std::string transition_description(ClientStatus from, ClientStatus to);

// Every legal status change: the statuses that may follow each status.
extern const std::map<ClientStatus, std::set<ClientStatus>>& state_machine;

// An immutable view of the status and error state at one moment. Handed out
// only as a shared pointer made with std::make_shared of the implementation,
// whose control block destroys it; hence no virtual destructor.
class ClientConnectionStateSnapshot {
public:
    virtual const ClientStatus& get_status() const = 0;
    virtual const ErrorState& get_error_state() const = 0;

protected:
    ClientConnectionStateSnapshot() = default;
    ~ClientConnectionStateSnapshot() = default;
    ClientConnectionStateSnapshot(const ClientConnectionStateSnapshot&) = default;
    ClientConnectionStateSnapshot& operator=(const ClientConnectionStateSnapshot&) = default;
};

class ClientConnectionStateSnapshotImpl final : public ClientConnectionStateSnapshot {
public:
    ClientConnectionStateSnapshotImpl(ClientStatus status, ErrorState error_state);

    const ClientStatus& get_status() const override { return m_status; }
    const ErrorState& get_error_state() const override { return m_error_state; }

private:
    ClientStatus m_status;
    ErrorState m_error_state;
};

// All operations are safe to call from any thread, also from the change handler.
class ClientConnectionState : private common::diagnostics::tracing::TraceDomain<ClientConnectionState> {
public:
    // Called with the status before the change and a snapshot of the state
    // right after it.
    using ChangeHandler = std::function<void(ClientStatus, std::shared_ptr<ClientConnectionStateSnapshot>)>;

    // Status disconnected, no error, no handler; starts the notifier thread.
    ClientConnectionState();
    // Delivers the notifications already queued, then stops the notifier. Safe
    // also on the notifier thread itself (a handler that drops the last owner).
    ~ClientConnectionState();

    ClientConnectionState(const ClientConnectionState&) = delete;
    ClientConnectionState& operator=(const ClientConnectionState&) = delete;
    ClientConnectionState(ClientConnectionState&&) = delete;
    ClientConnectionState& operator=(ClientConnectionState&&) = delete;

    ClientStatus get_status() const;
    ErrorState get_error_state() const;
    std::shared_ptr<ClientConnectionStateSnapshot> create_snapshot() const;

    // Contract: at most once per state object. Changes made before it are
    // never reported.
    void register_change_handler(ChangeHandler handler);

    // Clears the error state and moves to next_status. Contract: next_status is
    // not error, and the change is in state_machine.
    void set_status(ClientStatus next_status);
    // As set_status when the status is expected (true); otherwise changes
    // nothing (false). Contract: next_status is not error.
    bool set_status_if(ClientStatus expected, ClientStatus next_status);
    // Stores the error state and moves to error. Contract: the change is in
    // state_machine.
    void set_error(const ErrorState& error_state);

private:
    // Both with m_mutex held. The check fails the transition contract; it runs
    // before anything changes, so a refused change leaves the error state too.
    bool check_transition(ClientStatus next_status) const;
    void update_status(ClientStatus next_status);
    void notifier_exception_handler(const std::exception& e);

    mutable std::mutex m_mutex;
    ClientStatus m_status = ClientStatus::disconnected;
    ErrorState m_error_state;
    ChangeHandler m_change_handler;
    // Last, so that it stops (delivering what is queued) before the rest goes.
    common::ActiveObject m_notifier;
};

}  // namespace trellum
