#pragma once

// A stand-in basecall server for tests and the demo: a ZeroMQ ROUTER socket on
// a free loopback port or an ipc:// path in a fresh temporary folder, served by
// one thread. It records every request and answers per request kind by a
// script (a given reply, a delay, silence, garbage bytes, a reply with a wrong
// file identifier), then by a handler, then by its built-in defaults:
// HEARTBEAT_PING is echoed, CONNECT gets the server side of the handshake (its
// text read back, CONNECTED with a fresh client uid "client-<n>", or
// BAD_REQUEST with the reason), and any other kind gets BAD_REQUEST naming the
// kind.
//
// Test infrastructure: not part of libtrellum.

#include "ipc_tools/connection_info.h"
#include "ipc_tools/ipc_tools.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace trellum_testing {

// One request as the server received it.
struct RecordedRequest {
    ipc_tools::MessageType kind{ipc_tools::UNSET};
    std::string client_id;
    // value and text of a simple request
    std::uint32_t value{0};
    std::string text;
    // read tag and block index of each ReadBlockData (one for a block, one per
    // read of a batch)
    std::vector<std::uint32_t> read_tags;
    std::vector<std::uint32_t> block_indices;
};

// One scripted answer to a request.
class Reply {
public:
    // A simple reply of the given kind.
    static Reply message(ipc_tools::MessageType kind, std::string text = std::string(), std::uint32_t value = 0);
    // These bytes as the reply frame (a finished buffer built by the caller,
    // or garbage).
    static Reply garbage(std::vector<std::uint8_t> bytes);
    // A simple reply of the given kind whose file identifier is not "0023".
    static Reply wrong_identifier(ipc_tools::MessageType kind);
    // No reply at all; the client's request socket is then stuck until it
    // replaces the socket.
    static Reply silence();

    // The same answer, sent this long after the request arrived.
    Reply after(std::chrono::milliseconds delay) const;

    bool is_silent() const { return m_silent; }
    std::chrono::milliseconds delay() const { return m_delay; }
    // The reply frame's bytes.
    const std::vector<std::uint8_t>& bytes() const { return m_bytes; }

private:
    Reply() = default;

    std::vector<std::uint8_t> m_bytes;
    bool m_silent{false};
    std::chrono::milliseconds m_delay{0};
};

// Bytes of a finished simple message, for building replies by hand.
std::vector<std::uint8_t> simple_message_bytes(ipc_tools::MessageType kind, const std::string& client_id,
                                               std::uint32_t value, const std::string& text);

enum class Transport { tcp_loopback, ipc };

class StandInServer {
public:
    // Answers one request; gets the request as received (verified) and what
    // was recorded of it. An exception it throws is answered with BAD_REQUEST
    // "The stand-in server failed: <what>".
    using Handler = std::function<Reply(const ipc_tools::Message& request, const RecordedRequest& recorded)>;

    // Binds and starts serving before returning. Throws zmq::error_t or
    // std::system_error when it cannot bind.
    explicit StandInServer(Transport transport = Transport::tcp_loopback);
    ~StandInServer();

    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // The address as a client passes it to the request broker:
    // "127.0.0.1:<port>" or "ipc://<folder>/server".
    const std::string& address() const { return m_address; }

    // Answers for the next requests of this kind, in order; the kind's handler
    // or default answers once they are used up.
    void script(ipc_tools::MessageType kind, std::vector<Reply> replies);
    // Answers every request of this kind that no script entry answers.
    void set_handler(ipc_tools::MessageType kind, Handler handler);
    void set_reply(ipc_tools::MessageType kind, Reply reply);

    // The versions the CONNECTED reply carries.
    void set_versions(std::string server_version, std::string minimap_version);

    std::vector<RecordedRequest> requests() const;
    // What each accepted CONNECT asked for, in order.
    std::vector<ipc_tools::ConnectionInfo> connections() const;
    std::size_t request_count() const;
    // Waits until at least `count` requests have arrived or the time-out has
    // passed; true when they have.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void serve() noexcept;
    Reply answer(const std::vector<std::uint8_t>& frame, RecordedRequest& recorded);
    Reply default_answer(const ipc_tools::Message& request, const RecordedRequest& recorded);

    std::string m_address;
    std::string m_ipc_folder;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_requests_changed;
    std::vector<RecordedRequest> m_requests;
    std::vector<ipc_tools::ConnectionInfo> m_connections;
    std::map<ipc_tools::MessageType, std::deque<Reply>> m_scripts;
    std::map<ipc_tools::MessageType, Handler> m_handlers;
    std::string m_server_version{"0.0.0-stand-in"};
    std::string m_minimap_version{"0.0-stand-in"};
    std::uint64_t m_next_client_uid{1};

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace trellum_testing
