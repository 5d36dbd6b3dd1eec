#pragma once

// The engine's one way to talk to the server: wraps a request broker and turns
// the six kinds of failure it reports by exception into false plus an error
// state, so that the protocols above never see those exceptions. Any other
// exception passes through unchanged.
//
// Used by one thread at a time (the engine client's worker); no lock, but
// stop() may come from any thread.

#include "common/trace.h"
#include "ipc_tools/request_broker.h"
#include "trellum/client_connection_state.h"

#include <atomic>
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
    // The last request of a connection (DISCONNECT), sent also after stop():
    // on a fresh socket when the old one still waits for a reply, with one
    // reply wait of the time-out.
    bool send_last_request(ipc_tools::Message& request, ipc_tools::Message& reply);
    // A heartbeat only when more than 999,999,999 ns have passed since the last send.
    bool ping_server_if_quiet(const std::string& client_id);
    // A new socket to the (normalised) address, the reply time-out for every
    // later request, and a heartbeat with client id "0".
    bool prepare_connection(const std::string& server_address, std::uint32_t timeout_ms);

    // Any thread: every wait of the operations above ends within 100 ms, as
    // false with last_call_stopped(), and every later one fails so at once,
    // sending nothing.
    void stop();

    // The outcome of the last of the operations above: {no_error, ""} after
    // a success, and after a call that only a stop ended.
    const ErrorState& error_state() const { return m_error_state; }
    // The last call failed because of stop(), not because of the server.
    bool last_call_stopped() const { return m_last_call_stopped; }

private:
    // Lets tests run the guarded call over any failure.
    friend struct RequestBrokerAdapterTestAccess;

    template <typename Callable>
    bool invoke(Callable&& callable);

    ipc_tools::RequestBroker m_broker;
    ErrorState m_error_state;
    bool m_last_call_stopped{false};
    std::atomic<bool> m_stop{false};
    const ipc_tools::RequestBroker::StopCheck m_stop_check;
};

}  // namespace trellum
