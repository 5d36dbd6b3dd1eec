#pragma once

// The client half of the request and reply exchange with the basecall server:
// one ZeroMQ request socket, one request at a time, the reply awaited within
// four polls of the time-out, received without blocking and sorted out.
// Failures are one of four exceptions (below), zmq::error_t for ZeroMQ's own
// failures and std::system_error when a send or receive reports EAGAIN.
//
// After any failure between a sent request and its reply the socket still
// waits for that reply: call prepare_connection before the next request
// (send_last_request replaces such a socket itself).
//
// A caller may pass a stop check to every call that waits for a reply. The
// wait polls in slices of at most 100 ms and looks at the check before the
// request goes out, between slices and after an interrupted poll; once it is
// set the call ends at once with Stopped: no retry, nothing logged. An
// interrupted poll (EINTR) goes on for the time that remains of that poll.

#include "common/trace.h"
#include "ipc_tools/ipc_tools.h"

#include <zmq.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace zmq {
class socket_t;
}

namespace ipc_tools {

// Whether a ZeroMQ endpoint names an IPv6 address ("tcp://[...]:port"): a
// socket reaches one only with its IPv6 option set. The option is left off
// for every other endpoint, so that a host name resolves to IPv4 as before.
bool is_ipv6_endpoint(const std::string& endpoint);

// No usable reply within four polls, CLIENT_NOT_RECOGNISED (a restarted
// server), or a failed ping at connection set-up.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply that cannot be read or interpreted.
class BadReply : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server answered BAD_REQUEST.
class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A reply of a kind the request does not allow.
class InvalidResponse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The caller's stop check was set: the request was not sent, or its reply is
// no longer awaited (the socket still waits for it). Not a failure of the
// server.
class Stopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RequestBroker : private common::diagnostics::tracing::TraceDomain<RequestBroker> {
public:
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
    // True once the caller wants its wait ended; called from the waiting
    // thread, so it must be cheap and thread-safe. Empty: never.
    using StopCheck = std::function<bool()>;
    // The longest single poll: how late a stop check is seen.
    static constexpr std::chrono::milliseconds POLL_SLICE{100};

    // A broker with a ZeroMQ context of its own; no socket until
    // prepare_connection.
    RequestBroker();
    explicit RequestBroker(std::shared_ptr<zmq::context_t> context);
    virtual ~RequestBroker();

    RequestBroker(const RequestBroker&) = delete;
    RequestBroker& operator=(const RequestBroker&) = delete;

    // Normalises the address, keeps the time-out (milliseconds per poll),
    // replaces the socket and pings with client id "0". A failed ping throws
    // TimeoutError "Failed to establish connection with address: <address>".
    // A stop during the ping throws Stopped.
    void prepare_connection(const std::string& address, std::uint32_t timeout_ms,
                            const StopCheck& stop_check = StopCheck());

    // Sends the request (left empty and UNSET) and fills `reply` with the
    // validated reply of any kind but the ones refused above. Contract: a
    // socket exists and the request holds a payload of a known kind.
    void send_request(Message& request, Message& reply, const StopCheck& stop_check = StopCheck());
    // The last request of a connection (DISCONNECT), also after a stop: a
    // socket still waiting for an earlier reply is replaced first, and the
    // reply is awaited for one time-out, not four, whatever stop is set.
    void send_last_request(Message& request, Message& reply);

    // Pings when a second or more has passed since the last send.
    void ping_server_if_quiet(const std::string& client_id, const StopCheck& stop_check = StopCheck());
    // One heartbeat; a reply other than HEARTBEAT_ECHO throws InvalidResponse.
    void do_ping_server(const std::string& client_id, const StopCheck& stop_check = StopCheck());

    // Replaces the socket by a new request socket (linger 0) connected to the
    // kept address.
    void reset();

    // "ipc://", "inproc://" and "tcp://" addresses unchanged; any other text
    // holding ":" behind "tcp://"; a bare port on the loopback host.
    static std::string generate_server_address(std::string address);

    // Receives the reply to the request named `request_name` and refuses what
    // no caller can use.
    void fetch_and_validate_reply(const std::string& request_name, Message& reply);

    // For tests: the clock that ping_server_if_quiet and the send times use
    // (the steady clock unless set).
    void set_time_source_for_testing(TimeSource time_source);

private:
    std::chrono::steady_clock::time_point now() const;
    void send_and_await(Message& request, Message& reply, int polls, const StopCheck& stop_check);
    // Waits up to `polls` time-outs for the reply; returns once it can be
    // received, throws TimeoutError or Stopped otherwise.
    void await_reply(const std::string& request_name, int polls, const StopCheck& stop_check);
    // One poll of the time-out, in slices; the poll's result.
    int poll_once(zmq_pollitem_t& item, const std::string& request_name, const StopCheck& stop_check);

    std::shared_ptr<zmq::context_t> m_context;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::string m_address;
    std::uint32_t m_timeout{0};
    std::chrono::steady_clock::time_point m_last_send{};
    TimeSource m_time_source;
    // A request went out and its reply has not been received.
    bool m_reply_pending{false};
};

// "num events: <result>. zmq::pollitem_t: socket[<pointer>], fd[<fd>],
// events[<events>], revents[<revents>]"
std::string poll_result_as_string(int result, zmq_pollitem_t item);

}  // namespace ipc_tools
