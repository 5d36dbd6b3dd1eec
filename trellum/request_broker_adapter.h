#pragma once

// The engine's one way to talk to the server: wraps a request broker and turns
// the six kinds of failure it reports by exception into false plus an error
// state, so that the protocols above never see those exceptions. Any other
// exception passes through unchanged.
//
// Used by one thread at a time (the engine client's worker); no lock.

#include "common/trace.h"
#include "ipc_tools/request_broker.h"
#include "trellum/client_connection_state.h"

#include <cstdint>
#include <functional>
#include <string>

namespace trellum {

class RequestBrokerAdapter : private common::diagnostics::tracing::TraceDomain<RequestBrokerAdapter> {
public:
    RequestBrokerAdapter();

    RequestBrokerAdapter(const RequestBrokerAdapter&) = delete;
    RequestBrokerAdapter& operator=(const RequestBrokerAdapter&) = delete;
    RequestBrokerAdapter(RequestBrokerAdapter&&) = delete;
    RequestBrokerAdapter& operator=(RequestBrokerAdapter&&) = delete;

    // One request, one validated reply of any kind; the caller judges the kind.
    // The request is left empty.
    bool send_request(ipc_tools::Message& request, ipc_tools::Message& reply);
    // A heartbeat only when more than 999,999,999 ns have passed since the last send.
    bool ping_server_if_quiet(const std::string& client_id);
    // A new socket to the (normalised) address, the reply time-out for every
    // later request, and a heartbeat with client id "0".
    bool prepare_connection(const std::string& server_address, std::uint32_t timeout_ms);

    // The outcome of the last of the three operations above: {no_error, ""}
    // after a success.
    const ErrorState& error_state() const { return m_error_state; }

private:
    // Lets tests run the guarded call over any failure.
    friend struct RequestBrokerAdapterTestAccess;

    template <typename Callable>
    bool invoke(Callable&& callable);

    ipc_tools::RequestBroker m_broker;
    ErrorState m_error_state;
};

}  // namespace trellum
