#pragma once

// A stand-in basecall server for tests and the demo: a ZeroMQ ROUTER socket on
// a free loopback port, a given endpoint or an ipc:// path in a fresh
// temporary folder, served by a few threads (each peer socket's requests are
// answered one at a time, in order; different peers' at once). It records
// every request and answers each, in this order of precedence, by:
//   1. a fault set for the n-th request of its kind;
//   2. the kind's script (answers for the next requests, in order);
//   3. CLIENT_NOT_RECOGNISED when the request needs a connection (it carries a
//      client id other than "" and "0", or it is DISCONNECT or a read request)
//      and names none that the server knows;
//   4. the kind's handler (a session handler gets the connection's session);
//   5. the server model (testing/server_model.h): the set-up requests and the
//      one-shot queries; CONNECT opens a session with a fresh connection id
//      "client-<n>" unless the model refuses what it asks for; DISCONNECT
//      closes it;
//   6. BAD_REQUEST naming the kind.
// A reply is a given message, a built table, a delay, silence, garbage bytes
// or a wrong file identifier. restart() forgets every session on the same
// endpoint, as a restarted server would; a session whose client has sent
// nothing for longer than the quiet limit is forgotten the same way, so that
// clients that vanish without DISCONNECT leave nothing behind.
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

namespace flatbuffers {
class FlatBufferBuilder;
}

namespace trellum_testing {

struct ServerModel;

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

// One answer to a request. Copies share the reply's bytes, which are never
// changed and are handed to ZeroMQ without a copy.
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
    // The finished buffer of a builder, taken over without a copy.
    static Reply from_builder(flatbuffers::FlatBufferBuilder& builder);
    // The payload of a built message, taken over without a copy.
    static Reply from_message(ipc_tools::Message message);

    // The same answer, sent this long after the request arrived.
    Reply after(std::chrono::milliseconds delay) const;
    // The same answer; `work` runs once it is sent (or set aside for its
    // delay), while the request is still held and before the next request of
    // the same connection is answered: work that the answer does not wait for.
    Reply then(std::function<void()> work) const;

    bool is_silent() const { return m_silent; }
    std::chrono::milliseconds delay() const { return m_delay; }
    // The reply frame.
    const std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    // The kind of message the reply frame holds (UNSET when unreadable).
    ipc_tools::MessageType kind() const;

    // Keeps the bytes alive, for whoever hands them on without copying.
    const std::shared_ptr<const void>& owner() const { return m_owner; }
    const std::function<void()>& follow_up() const { return m_follow_up; }

private:
    Reply() = default;

    std::shared_ptr<const void> m_owner;
    const std::uint8_t* m_data{nullptr};
    std::size_t m_size{0};
    bool m_silent{false};
    std::chrono::milliseconds m_delay{0};
    std::function<void()> m_follow_up;
};

// Bytes of a finished simple message, for building replies by hand.
std::vector<std::uint8_t> simple_message_bytes(ipc_tools::MessageType kind, const std::string& client_id,
                                               std::uint32_t value, const std::string& text);

// One connection the server knows, from CONNECT until DISCONNECT or restart().
struct Session {
    std::string connection_id;
    // What CONNECT asked for, and the value it carried (the mapped priority).
    ipc_tools::ConnectionInfo info;
    std::uint32_t connect_value{0};
    // State that the handlers of this connection keep (for example the read
    // caller's); the server never looks inside.
    std::shared_ptr<void> extension;
};

enum class Transport { tcp_loopback, ipc };

// Longer than a live client is ever quiet (the engine pings after a second
// without a request), short enough that a vanished client's reads are soon
// given back.
constexpr std::chrono::milliseconds DEFAULT_QUIET_LIMIT{30000};
// Keep every recorded request.
constexpr std::size_t UNLIMITED_REQUEST_LOG = static_cast<std::size_t>(-1);

class StandInServer {
public:
    // Answers one request; gets the request as received (verified) and what
    // was recorded of it. An exception it throws is answered with BAD_REQUEST
    // "The stand-in server failed: <what>". Handlers run one at a time.
    using Handler = std::function<Reply(const ipc_tools::Message& request, const RecordedRequest& recorded)>;
    // As Handler, for requests of a connection: gets that connection's session.
    // The handlers of one session run one at a time; those of different
    // sessions may run at once.
    using SessionHandler = std::function<Reply(const ipc_tools::Message& request, const RecordedRequest& recorded,
                                               Session& session)>;

    // Binds and starts serving before returning. Throws zmq::error_t or
    // std::system_error when it cannot bind.
    explicit StandInServer(Transport transport = Transport::tcp_loopback);
    // Binds to this ZeroMQ endpoint ("tcp://127.0.0.1:5555", "tcp://[::1]:*",
    // "ipc:///tmp/s", ...).
    explicit StandInServer(const std::string& endpoint);
    ~StandInServer();

    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    // The address as a client passes it to the request broker:
    // "127.0.0.1:<port>" or "ipc://<folder>/server".
    const std::string& address() const { return m_address; }

    // Answers for the next requests of this kind, in order; the kind's handler
    // or default answers once they are used up.
    void script(ipc_tools::MessageType kind, std::vector<Reply> replies);
    // The answer to the n-th request of this kind (counted from 1 since the
    // server started), whatever else is set up.
    void fault(ipc_tools::MessageType kind, std::size_t n, Reply reply);
    // Answers every request of this kind that no fault or script entry answers.
    void set_handler(ipc_tools::MessageType kind, Handler handler);
    void set_session_handler(ipc_tools::MessageType kind, SessionHandler handler);
    void set_reply(ipc_tools::MessageType kind, Reply reply);

    // The model behind the default answers: a copy, or changed in place.
    ServerModel model() const;
    void edit_model(const std::function<void(ServerModel&)>& edit);
    // Shorthands for the model's versions and LOADING answers.
    void set_versions(std::string server_version, std::string minimap_version);
    void set_loading(ipc_tools::MessageType load_kind, std::size_t times);

    // Forgets every session, as a restarted server on the same endpoint would.
    void restart();
    std::vector<std::string> session_ids() const;

    // A session whose client has sent no request for longer than this is
    // forgotten as restart() forgets it; 0: sessions are kept until DISCONNECT
    // or restart(). DEFAULT_QUIET_LIMIT unless set.
    void set_quiet_limit(std::chrono::milliseconds limit);
    // The clock that quiet times are measured by (the steady clock unless set),
    // so that a test can let time pass at once.
    using Clock = std::chrono::steady_clock;
    void set_clock(std::function<Clock::time_point()> now);

    // Only the last `limit` requests and accepted CONNECTs are kept for
    // requests() and connections(); request_count() still counts them all.
    // For a server that runs for long (UNLIMITED_REQUEST_LOG unless set).
    void set_request_log_limit(std::size_t limit);

    std::vector<RecordedRequest> requests() const;
    // The kinds of the recorded requests, in order.
    std::vector<ipc_tools::MessageType> request_kinds() const;
    // What each accepted CONNECT asked for, in order.
    std::vector<ipc_tools::ConnectionInfo> connections() const;
    // Requests received since the start or the last clear_requests().
    std::size_t request_count() const;
    void clear_requests();
    // Waits until at least `count` requests have arrived or the time-out has
    // passed; true when they have.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Impl;

    void start();
    void stop_threads() noexcept;
    // The loop of each serving thread.
    void work() noexcept;
    // Answers one request; sends the reply or schedules it.
    void serve_request(zmq::message_t& identity, zmq::message_t& body) noexcept;
    // Holds `turn` (the handler's lock) until the caller has sent the reply
    // and run its follow-up.
    Reply answer(ipc_tools::Message& request, RecordedRequest& recorded, std::unique_lock<std::mutex>& turn,
                 std::shared_ptr<void>& session);
    Reply default_answer(const RecordedRequest& recorded);
    Reply open_session(const RecordedRequest& recorded);
    // Forgets the sessions that have been quiet too long, when a look is due.
    void forget_quiet_sessions() noexcept;

    std::string m_address;
    std::string m_ipc_folder;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace trellum_testing
