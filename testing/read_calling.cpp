#include "testing/read_calling.h"

#include "ipc_tools/tarpon_ipc_generated.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace trellum_testing {
namespace {

bool is_called_request(ipc_tools::MessageType kind) {
    return kind == ipc_tools::GET_FIRST_CALLED_BLOCK || kind == ipc_tools::GET_NEXT_CALLED_BLOCK;
}

}  // namespace

// Shared between the test thread and the server's serving threads.
struct ReadCalling::Shared {
    // The calling state of one connection. The server runs the handlers of
    // one connection one at a time; the lock is for totals(), read from other
    // threads.
    struct Connection {
        Connection(CallingOptions options, std::uint64_t version, const std::string& connection_id)
                : session(std::move(options)),
                  options_version(version),
                  // Every accepted block gets the same answer: built once.
                  block_accepted(Reply::from_message(
                          ipc_tools::Message(ipc_tools::RAW_BLOCK_ACCEPTED, connection_id, 0, ""))),
                  batch_accepted(Reply::from_message(
                          ipc_tools::Message(ipc_tools::BATCH_ACCEPTED, connection_id, 0, ""))),
                  not_ready(Reply::from_message(ipc_tools::Message(ipc_tools::NOT_READY, connection_id, 0, ""))) {}

        std::mutex mutex;
        CallingSession session;
        std::uint64_t options_version;
        const Reply block_accepted;
        const Reply batch_accepted;
        const Reply not_ready;
    };

    mutable std::mutex mutex;
    CallingOptions options;
    // Bumped with every change of the options, so that a connection copies
    // them only when they changed.
    std::atomic<std::uint64_t> options_version{0};
    CalledBlockFault fault = CalledBlockFault::none;
    std::atomic<bool> fault_waiting{false};
    std::vector<std::weak_ptr<Connection>> connections;
    std::atomic<std::uint64_t> accepted_messages{0};
    std::atomic<std::uint64_t> accepted_bytes{0};
    std::atomic<std::uint64_t> refused_messages{0};
    std::atomic<std::uint64_t> refused_bytes{0};
};

namespace {

// Calls the reads a connection accepted, once their acceptance is on its way:
// the client's next request comes a round trip later and finds them called.
// The server keeps the session (which keeps the connection) and the request
// until this has run.
template <typename Connection>
std::function<void()> call_accepted(Connection* connection, const std::string* connection_id) {
    return [connection, connection_id] {
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->session.call_accepted();
        connection->session.prepare_first_reply(*connection_id);
    };
}

// Builds the next called reply while the client is away with the last one.
template <typename Connection>
std::function<void()> prepare_next(Connection* connection, const std::string* connection_id) {
    return [connection, connection_id] {
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->session.prepare_first_reply(*connection_id);
    };
}

}  // namespace

ReadCalling::ReadCalling(StandInServer& server, CallingOptions options) : m_shared(std::make_shared<Shared>()) {
    m_shared->options = std::move(options);
    const std::weak_ptr<Shared> weak = m_shared;
    const auto handler = [weak](const ipc_tools::Message& request, const RecordedRequest& recorded,
                                Session& session) -> Reply {
        const auto shared = weak.lock();
        if (!shared) {
            return Reply::message(ipc_tools::BAD_REQUEST, "The stand-in server calls no reads any more");
        }
        auto connection = std::static_pointer_cast<Shared::Connection>(session.extension);
        if (!connection) {
            std::lock_guard<std::mutex> lock(shared->mutex);
            connection = std::make_shared<Shared::Connection>(shared->options, shared->options_version.load(),
                                                      session.connection_id);
            session.extension = connection;
            // Connections that the server has forgotten are let go of here too.
            auto& known = shared->connections;
            known.erase(std::remove_if(known.begin(), known.end(),
                                       [](const std::weak_ptr<Shared::Connection>& weak) { return weak.expired(); }),
                        known.end());
            known.push_back(connection);
        }
        // Held for the whole answer, so that totals() reads settled counters.
        std::lock_guard<std::mutex> lock(connection->mutex);
        CallingSession& calling = connection->session;
        if (connection->options_version != shared->options_version.load(std::memory_order_acquire) ||
            (is_called_request(recorded.kind) && shared->fault_waiting.load(std::memory_order_acquire))) {
            std::lock_guard<std::mutex> shared_lock(shared->mutex);
            calling.options() = shared->options;
            connection->options_version = shared->options_version.load();
            if (shared->fault != CalledBlockFault::none && is_called_request(recorded.kind)) {
                calling.inject_fault(shared->fault);
                shared->fault = CalledBlockFault::none;
                shared->fault_waiting = false;
            }
        }
        // The session was found by the request's client id, which the
        // acceptances repeat.
        const auto& data = *request.get_message_data();
        // A new read or batch waits while the connection holds its bound; a
        // later block of a read begun is taken whatever it holds.
        if ((recorded.kind == ipc_tools::PASS_FIRST_RAW_BLOCK || recorded.kind == ipc_tools::PASS_READ_BATCH) &&
            calling.at_bound()) {
            shared->refused_messages.fetch_add(1, std::memory_order_relaxed);
            shared->refused_bytes.fetch_add(request.size(), std::memory_order_relaxed);
            return connection->not_ready;
        }
        const auto count_accepted = [&shared, &request] {
            shared->accepted_messages.fetch_add(1, std::memory_order_relaxed);
            shared->accepted_bytes.fetch_add(request.size(), std::memory_order_relaxed);
        };
        if ((recorded.kind == ipc_tools::PASS_FIRST_RAW_BLOCK || recorded.kind == ipc_tools::PASS_NEXT_RAW_BLOCK)) {
            const auto* block = data.content_as_ReadBlockData();
            const std::string reason =
                    block != nullptr ? calling.accept_block_for_later(*block) : "Raw block message without its block.";
            if (reason.empty()) {
                count_accepted();
            }
            return reason.empty() ? connection->block_accepted.then(call_accepted(connection.get(), &session.connection_id))
                                  : Reply::message(ipc_tools::BAD_REQUEST, reason);
        }
        if (recorded.kind == ipc_tools::PASS_READ_BATCH) {
            const auto* batch = data.content_as_ReadBatchData();
            const std::string reason =
                    batch != nullptr ? calling.accept_batch_for_later(*batch) : "Read batch message without its batch.";
            if (reason.empty()) {
                count_accepted();
            }
            return reason.empty() ? connection->batch_accepted.then(call_accepted(connection.get(), &session.connection_id))
                                  : Reply::message(ipc_tools::BAD_REQUEST, reason);
        }
        auto reply = calling.handle(data, recorded.kind);
        if (!reply) {
            return Reply::message(ipc_tools::BAD_REQUEST,
                                  "The stand-in server calls no reads for " +
                                          ipc_tools::message_type_as_string(recorded.kind));
        }
        if (recorded.kind == ipc_tools::GET_FIRST_CALLED_BLOCK) {
            return Reply::from_message(std::move(*reply)).then(prepare_next(connection.get(), &session.connection_id));
        }
        return Reply::from_message(std::move(*reply));
    };
    for (const auto kind : {ipc_tools::PASS_FIRST_RAW_BLOCK, ipc_tools::PASS_NEXT_RAW_BLOCK, ipc_tools::PASS_READ_BATCH,
                            ipc_tools::GET_FIRST_CALLED_BLOCK, ipc_tools::GET_NEXT_CALLED_BLOCK,
                            ipc_tools::NO_MORE_DATA}) {
        server.set_session_handler(kind, handler);
    }
}

CallingOptions ReadCalling::options() const {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->options;
}

void ReadCalling::set_options(const CallingOptions& options) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->options = options;
    m_shared->options_version.fetch_add(1, std::memory_order_release);
}

void ReadCalling::inject_fault(CalledBlockFault fault) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->fault = fault;
    m_shared->fault_waiting.store(fault != CalledBlockFault::none, std::memory_order_release);
}

ReadCalling::Traffic ReadCalling::traffic() const {
    Traffic traffic;
    traffic.accepted_messages = m_shared->accepted_messages.load(std::memory_order_relaxed);
    traffic.accepted_bytes = m_shared->accepted_bytes.load(std::memory_order_relaxed);
    traffic.refused_messages = m_shared->refused_messages.load(std::memory_order_relaxed);
    traffic.refused_bytes = m_shared->refused_bytes.load(std::memory_order_relaxed);
    return traffic;
}

ReadCalling::Totals ReadCalling::totals() const {
    // Connections a restart has dropped count no more. Each is read under its
    // own lock, taken after the shared one is let go (a handler takes them
    // the other way round).
    std::vector<std::shared_ptr<Shared::Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        for (const auto& weak : m_shared->connections) {
            if (auto connection = weak.lock()) {
                connections.push_back(std::move(connection));
            }
        }
    }
    Totals totals;
    for (const auto& connection : connections) {
        std::lock_guard<std::mutex> lock(connection->mutex);
        const CallingSession& session = connection->session;
        totals.reads_accepted += session.reads_accepted();
        totals.reads_returned += session.reads_returned();
        totals.parts_returned += session.parts_returned();
        totals.reads_lost += session.reads_lost();
        totals.reads_outstanding += session.reads_outstanding();
        totals.held_bytes += session.held_bytes();
        ++totals.connections;
    }
    return totals;
}

}  // namespace trellum_testing
