/*
 * Carries one request at a time to the server over a ZeroMQ request socket and turns each outcome
 * into a validated reply or a typed exception. prepare_connection has to come first, since it
 * fixes the address and time-out, builds the socket and proves the link with a heartbeat. Every
 * request then takes the same path: send_and_await hands over the payload, await_reply polls, and
 * fetch_and_validate_reply receives and sorts the answer. m_reply_pending spans that path, because
 * a request socket must alternate strictly between send and receive. m_last_send feeds the
 * heartbeat for quiet connections.
 */
#include "ipc_tools/request_broker.h"

#include "common/contract.h"
#include "common/log.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <zmq.hpp>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>

namespace ipc_tools {
namespace {

// With a time-out of 5000 ms, send_request gives up after about 20 s.
constexpr int MAX_POLLS = 4;
// The comparison is strictly greater, so a gap of exactly 1,000,000,000 ns is the first that
// pings.
constexpr std::chrono::nanoseconds::rep QUIET_LIMIT_NS = 999'999'999;
constexpr const char* CLIENT_NOT_RECOGNISED_TEXT =
        "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.";

// Takes the number as an argument, so callers save zmq_errno() before another call can overwrite
// it.
std::string to_string_zmq_error(int errnum) {
    return "errno[" + std::to_string(errnum) + "] : " + zmq_strerror(errnum);
}

}  // namespace

std::string poll_result_as_string(int result, zmq_pollitem_t item) {
    std::ostringstream text;
    text << "num events: " << result << ". "
         << "zmq::pollitem_t: socket[" << item.socket << "], "
         << "fd[" << item.fd << "], "
         << "events[" << item.events << "], "
         << "revents[" << item.revents << "]";
    return text.str();
}

bool is_ipv6_endpoint(const std::string& endpoint) {
    return endpoint.rfind("tcp://[", 0) == 0;
}

RequestBroker::RequestBroker() : RequestBroker(get_process_zmq_context()) {}

RequestBroker::RequestBroker(std::shared_ptr<zmq::context_t> context) : m_context(std::move(context)) {}

// Defined here because the header only forward-declares zmq::socket_t, and the unique_ptr needs
// the complete type to delete it.
RequestBroker::~RequestBroker() = default;

void RequestBroker::prepare_connection(const std::string& address, std::uint32_t timeout_ms,
                                       const StopCheck& stop_check) {
    auto trace = create_trace("prepare_connection");
    m_address = generate_server_address(address);
    m_timeout = timeout_ms;
    // Needs m_address set already. It stands outside the try block, so a socket that cannot be
    // created or connected surfaces as zmq::error_t, not as TimeoutError.
    reset();
    try {
        do_ping_server("0", stop_check);
    } catch (const Stopped&) {
        // Without this clause the catch-all below would turn a stop into a TimeoutError.
        throw;
    } catch (...) {
        const std::string text = "Failed to establish connection with address: " + m_address;
        trace.message(text);
        throw TimeoutError(text);
    }
}

void RequestBroker::reset() {
    auto trace = create_trace("reset");
    // Created before the old socket is released: if this throws, the old socket and its pending
    // flag are still as they were.
    auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::req);
    m_socket = std::move(socket);
    m_reply_pending = false;
    // With linger 0, closing the socket drops unsent messages, so ending the context does not wait
    // for a server that is gone.
    m_socket->set(zmq::sockopt::linger, 0);
    // Must precede connect: ZeroMQ applies this option only to connections made afterwards.
    if (is_ipv6_endpoint(m_address)) {
        m_socket->set(zmq::sockopt::ipv6, 1);
    }
    trace.message("connecting with string: " + m_address);
    m_socket->connect(m_address);
}

std::string RequestBroker::generate_server_address(std::string address) {
    auto trace = create_trace("generate_server_address");
    if (address.rfind("ipc://", 0) == 0 || address.rfind("inproc://", 0) == 0 || address.rfind("tcp://", 0) == 0) {
        return address;
    }
    if (address.find(':') != std::string::npos) {
        return "tcp://" + address;
    }
    return "tcp://localhost:" + address;
}

void RequestBroker::send_request(Message& request, Message& reply, const StopCheck& stop_check) {
    send_and_await(request, reply, MAX_POLLS, stop_check);
}

void RequestBroker::send_last_request(Message& request, Message& reply) {
    if (m_reply_pending) {
        // A request socket sends nothing more until it has its reply.
        reset();
    }
    send_and_await(request, reply, 1, StopCheck());
}

void RequestBroker::send_and_await(Message& request, Message& reply, int polls, const StopCheck& stop_check) {
    CONTRACT_EXPECTS(m_socket.get() != nullptr, "null socket");
    CONTRACT_EXPECTS(!request.empty() && request.get_type() != UNSET, "invalid request");

    auto trace = create_hftrace("send_request");
    // Formed in any case: the failure texts need it.
    const std::string request_name = message_type_as_string(request.get_type());
    trace.message(std::function<std::string()>([&request_name] { return request_name; }));
    // Checked before the payload is handed over, so a stop here leaves the request intact and the
    // socket free to send.
    if (stop_check && stop_check()) {
        write_trace("send_request", "stopped before sending " + request_name);
        throw Stopped("Stopped before sending request: " + request_name);
    }

    zmq::message_t outgoing;
    // Leaves the request empty and UNSET, which is why its name was taken earlier. A failed send
    // does not give the payload back.
    request.transfer_to_zmq(outgoing);

    // Taken before the send, so the quiet period counts from the attempt and not from the reply.
    m_last_send = now();
    while (zmq_msg_send(outgoing.handle(), m_socket->handle(), 0) < 0) {
        const int error = zmq_errno();
        if (error == EINTR) {
            // An interrupted send leaves `outgoing` unsent and intact, so the same message can be
            // tried again.
            continue;
        }
        if (error == EAGAIN) {
            write_trace("send_request", "Client zmq_msg_send failed. " + to_string_zmq_error(error));
            throw std::system_error(error, std::system_category(), "Client zmq_msg_send failed");
        }
        // zmq::error_t reads the current ZeroMQ error number when constructed, so no call that
        // changes it may come in between.
        throw zmq::error_t();
    }
    // Stays set through a time-out or a stop; only a received reply or reset() clears it.
    m_reply_pending = true;

    await_reply(request_name, polls, stop_check);
    fetch_and_validate_reply(request_name, reply);
}

int RequestBroker::poll_once(zmq_pollitem_t& item, const std::string& request_name, const StopCheck& stop_check) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so slices and interruptions do not lengthen the wait: a time-out of 250 ms is
    // polled as about 100, 100 and 50 ms.
    const auto end = Clock::now() + std::chrono::milliseconds(m_timeout);
    for (;;) {
        // Once stopped, only a reply that is already in is still taken.
        const bool stopping = stop_check && stop_check();
        // Rounded up, since 0.4 ms cut to 0 would spin through zero-length polls until the end is
        // reached.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        // The lower bound matters: past the end `left` is negative, and a negative time-out makes
        // ZeroMQ wait without limit.
        const auto slice = stopping ? std::chrono::milliseconds(0) : std::clamp(left, std::chrono::milliseconds(0), POLL_SLICE);
        item.revents = 0;
        int result = 0;
        try {
            result = zmq::poll(&item, 1, slice);
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR) {
                write_trace("send_request", "zmq::poll exception. " + to_string_zmq_error(error.num()));
                throw;
            }
            // Interrupted: the same poll goes on for the time it has left.
            continue;
        }
        if (result != 0) {
            return result;
        }
        if (stopping) {
            write_trace("send_request", "stopped waiting for reply to " + request_name);
            throw Stopped("Stopped waiting for reply to request: " + request_name);
        }
        // Tested after the poll, so even a time-out of 0 looks at the socket once.
        if (Clock::now() >= end) {
            return result;
        }
    }
}

void RequestBroker::await_reply(const std::string& request_name, int polls, const StopCheck& stop_check) {
    zmq_pollitem_t item{m_socket->handle(), 0, ZMQ_POLLIN, 0};
    for (int poll = 1;; ++poll) {
        const int result = poll_once(item, request_name, stop_check);
        write_hftrace("send_request", [result, item] { return poll_result_as_string(result, item); });

        const bool has_input = (item.revents & ZMQ_POLLIN) != 0;
        const bool has_error = (item.revents & ZMQ_POLLERR) != 0;
        // All but the last poll are lenient: anything other than clean input just uses up the
        // poll. The last one decides which exception is thrown. With polls = 1 the first poll is
        // already the last.
        if (poll < polls) {
            if (result > 0 && has_input && !has_error) {
                return;
            }
            continue;
        }
        if (!has_input) {
            const std::string text = "Timeout waiting for reply to request: " + request_name;
            write_trace("send_request", text);
            throw TimeoutError(text);
        }
        if (result == 0) {
            write_trace("send_request", poll_result_as_string(0, item) +
                                                " Polling ambiguity waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {zero events}: " + request_name);
        }
        if (has_error) {
            write_trace("send_request", poll_result_as_string(result, item) +
                                                " Error on socket waiting for reply to request: " + request_name);
            throw TimeoutError("Timeout waiting for reply to request {error on socket}: " + request_name);
        }
        return;
    }
}

void RequestBroker::fetch_and_validate_reply(const std::string& request_name, Message& reply) {
    auto trace = create_hftrace("fetch_and_validate_reply");
    trace.message(request_name);

    zmq::message_t incoming;
    // Does not block, so call it once await_reply has seen input; with no reply there, EAGAIN ends
    // in std::system_error.
    while (zmq_msg_recv(incoming.handle(), m_socket->handle(), ZMQ_DONTWAIT) < 0) {
        const int error = zmq_errno();
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN) {
            write_trace("fetch_and_validate_reply", "Client zmq_msg_recv failed. " + to_string_zmq_error(error));
            throw std::system_error(error, std::system_category(), "Client zmq_msg_recv failed");
        }
        throw zmq::error_t();
    }
    // Cleared before parsing: the socket has its reply whatever the content, so after a BadReply
    // or BadRequest it can send again without a reset.
    m_reply_pending = false;

    try {
        Message received(std::move(incoming));
        // Exchanges the two: what reply held goes with `received`.
        reply = std::move(received);
        trace.message(std::function<std::string()>([&reply] { return message_type_as_string(reply.get_type()); }));
    } catch (const std::exception& error) {
        const std::string text =
                "Error parsing reply from server for request: " + request_name + ". " + error.what();
        write_trace("fetch_and_validate_reply", text);
        throw BadReply(text);
    }

    // Some unusable frames do not throw while being parsed: one of 5 bytes arrives here as an
    // empty UNSET message. `reply` already holds the refused message when a case throws.
    switch (reply.get_type()) {
        case CLIENT_NOT_RECOGNISED:
            write_trace("fetch_and_validate_reply", CLIENT_NOT_RECOGNISED_TEXT);
            ZAV_LOG_INFO << CLIENT_NOT_RECOGNISED_TEXT;
            // Same exception type as a reply that never came, so callers handle both in one place.
            throw TimeoutError(CLIENT_NOT_RECOGNISED_TEXT);
        case UNSET:
        case INVALID_PROTOCOL: {
            const std::string text = "Could not interpret message from server for request: " + request_name +
                                     ". Reply: " + message_type_as_string(reply.get_type());
            write_trace("fetch_and_validate_reply", text);
            throw BadReply(text);
        }
        case BAD_REQUEST: {
            // The server may leave the explanation out.
            const auto* content = reply.get_message_data()->content_as_SimpleReplyData();
            // content_as_SimpleReplyData gives null for any other content type, so both pointers
            // are checked; the text then ends after the request name and ". ".
            const std::string explanation =
                    content != nullptr && content->text() != nullptr ? content->text()->str() : std::string();
            const std::string text = "Bad request message: " + request_name + ". " + explanation;
            write_trace("fetch_and_validate_reply", text);
            throw BadRequest(text);
        }
        // Other kinds pass even if they do not fit the request; the caller has to check, as
        // do_ping_server does.
        default:
            return;
    }
}

void RequestBroker::do_ping_server(const std::string& client_id, const StopCheck& stop_check) {
    auto trace = create_hftrace("do_ping_server");
    Message ping(HEARTBEAT_PING, client_id, 0, std::string());
    Message reply;
    send_request(ping, reply, stop_check);
    if (reply.get_type() != HEARTBEAT_ECHO) {
        const std::string name = message_type_as_string(reply.get_type());
        write_trace("do_ping_server", "invalid response: " + name);
        throw InvalidResponse("invalid response from server, expected: HEARTBEAT_ECHO, received: " + name);
    }
}

void RequestBroker::ping_server_if_quiet(const std::string& client_id, const StopCheck& stop_check) {
    // A ping goes through send_and_await and so renews m_last_send, starting a new quiet period.
    const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - m_last_send);
    if (quiet.count() > QUIET_LIMIT_NS) {
        do_ping_server(client_id, stop_check);
    }
}

void RequestBroker::set_time_source_for_testing(TimeSource time_source) {
    m_time_source = std::move(time_source);
}

std::chrono::steady_clock::time_point RequestBroker::now() const {
    // poll_once reads the steady clock directly, so a test's time source moves the quiet period
    // but not the waits for replies.
    return m_time_source ? m_time_source() : std::chrono::steady_clock::now();
}

}  // namespace ipc_tools
