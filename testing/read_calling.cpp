#include "testing/read_calling.h"

#include "ipc_tools/tarpon_ipc_generated.h"

#include <utility>

namespace trellum_testing {

// Shared between the test thread and the server's serving thread, which
// alone touches the calling sessions.
struct ReadCalling::Shared {
    mutable std::mutex mutex;
    CallingOptions options;
    CalledBlockFault fault = CalledBlockFault::none;
    std::vector<std::weak_ptr<CallingSession>> sessions;
};

ReadCalling::ReadCalling(StandInServer& server, CallingOptions options) : m_shared(std::make_shared<Shared>()) {
    m_shared->options = std::move(options);
    const std::weak_ptr<Shared> weak = m_shared;
    const auto handler = [weak](const ipc_tools::Message& request, const RecordedRequest& recorded,
                                Session& session) -> Reply {
        const auto shared = weak.lock();
        if (!shared) {
            return Reply::message(ipc_tools::BAD_REQUEST, "The stand-in server calls no reads any more");
        }
        // Held for the whole answer, so that totals() reads settled counters.
        std::lock_guard<std::mutex> lock(shared->mutex);
        std::shared_ptr<CallingSession> calling;
        {
            calling = std::static_pointer_cast<CallingSession>(session.extension);
            if (!calling) {
                calling = std::make_shared<CallingSession>(shared->options);
                session.extension = calling;
                shared->sessions.push_back(calling);
            }
            calling->options() = shared->options;
            if (shared->fault != CalledBlockFault::none &&
                (recorded.kind == ipc_tools::GET_FIRST_CALLED_BLOCK || recorded.kind == ipc_tools::GET_NEXT_CALLED_BLOCK)) {
                calling->inject_fault(shared->fault);
                shared->fault = CalledBlockFault::none;
            }
        }
        auto reply = calling->handle(*request.get_message_data(), recorded.kind);
        if (!reply) {
            return Reply::message(ipc_tools::BAD_REQUEST,
                                  "The stand-in server calls no reads for " +
                                          ipc_tools::message_type_as_string(recorded.kind));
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
}

void ReadCalling::inject_fault(CalledBlockFault fault) {
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->fault = fault;
}

ReadCalling::Totals ReadCalling::totals() const {
    // Sessions a restart has dropped count no more.
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    Totals totals;
    for (const auto& weak : m_shared->sessions) {
        if (const auto session = weak.lock()) {
            totals.reads_accepted += session->reads_accepted();
            totals.reads_returned += session->reads_returned();
            totals.parts_returned += session->parts_returned();
            totals.reads_lost += session->reads_lost();
            totals.reads_outstanding += session->reads_outstanding();
        }
    }
    return totals;
}

}  // namespace trellum_testing
