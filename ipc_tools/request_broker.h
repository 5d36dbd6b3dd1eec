#pragma once

// The client half of the request and reply exchange with the basecall server:
// one ZeroMQ request socket, one request at a time, the reply awaited within
// four polls of the time-out, received without blocking and sorted out.
// Failures are one of four exceptions (below), zmq::error_t for ZeroMQ's own
// failures and std::system_error when a send or receive reports EAGAIN.
//
// After any failure between a sent request and its reply the socket still
// waits for that reply: call prepare_connection before the next request.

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

class RequestBroker : private common::diagnostics::tracing::TraceDomain<RequestBroker> {
public:
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;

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
    void prepare_connection(const std::string& address, std::uint32_t timeout_ms);

    // Sends the request (left empty and UNSET) and fills `reply` with the
    // validated reply of any kind but the ones refused above. Contract: a
    // socket exists and the request holds a payload of a known kind.
    void send_request(Message& request, Message& reply);

    // Pings when a second or more has passed since the last send.
    void ping_server_if_quiet(const std::string& client_id);
    // One heartbeat; a reply other than HEARTBEAT_ECHO throws InvalidResponse.
    void do_ping_server(const std::string& client_id);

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

    std::shared_ptr<zmq::context_t> m_context;
    std::unique_ptr<zmq::socket_t> m_socket;
    std::string m_address;
    std::uint32_t m_timeout{0};
    std::chrono::steady_clock::time_point m_last_send{};
    TimeSource m_time_source;
};

// "num events: <result>. zmq::pollitem_t: socket[<pointer>], fd[<fd>],
// events[<events>], revents[<revents>]"
std::string poll_result_as_string(int result, zmq_pollitem_t item);

}  // namespace ipc_tools
