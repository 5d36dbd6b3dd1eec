#include "testing/stand_in_server.h"

#include "ipc_tools/request_broker.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/server_model.h"

#include <gsl/util>
#include <zmq.hpp>

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

// libzmq is not built with ThreadSanitizer: its lock-free queues hand memory
// between threads in ways the sanitizer cannot see. Every program that runs
// the stand-in server talks to it through libzmq, so the suppression lives here.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n"
           "race:libzmq.so\n";
}

namespace trellum_testing {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the polling thread sleeps in one poll, so that it notices a stop
// request promptly.
constexpr std::chrono::milliseconds MAX_POLL_WAIT{20};
// Requests taken off the socket in one go before they are handed out.
constexpr std::size_t MAX_RECEIVED_AT_ONCE = 64;

std::shared_ptr<const std::vector<std::uint8_t>> shared_bytes(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Requests that only make sense on an open connection.
bool needs_session(const RecordedRequest& recorded) {
    switch (recorded.kind) {
        case ipc_tools::DISCONNECT:
        case ipc_tools::PASS_FIRST_RAW_BLOCK:
        case ipc_tools::PASS_NEXT_RAW_BLOCK:
        case ipc_tools::PASS_READ_BATCH:
        case ipc_tools::GET_FIRST_CALLED_BLOCK:
        case ipc_tools::GET_NEXT_CALLED_BLOCK:
        case ipc_tools::NO_MORE_DATA:
            return true;
        default:
            // "0" is the id of the ping that sets a connection up.
            return !recorded.client_id.empty() && recorded.client_id != "0";
    }
}

// What the server records of a request it could read.
void record_content(const ipc_tools::Message& request, RecordedRequest& recorded) {
    const auto* data = request.get_message_data();
    if (data->client_id() != nullptr) {
        recorded.client_id = data->client_id()->str();
    }
    auto record_block = [&recorded](const tarpon_ipc::ReadBlockData* block) {
        if (block != nullptr) {
            recorded.read_tags.push_back(block->read_tag());
            recorded.block_indices.push_back(block->block_index());
        }
    };
    if (const auto* simple = data->content_as_SimpleRequestData()) {
        recorded.value = simple->value();
        if (simple->text() != nullptr) {
            recorded.text = simple->text()->str();
        }
    } else if (const auto* block = data->content_as_ReadBlockData()) {
        record_block(block);
    } else if (const auto* batch = data->content_as_ReadBatchData()) {
        if (batch->reads() != nullptr) {
            for (const auto* read : *batch->reads()) {
                record_block(read);
            }
        }
    }
}

void release_reply_bytes(void* /*data*/, void* hint) { delete static_cast<std::shared_ptr<const void>*>(hint); }

// The reply's bytes as a ZeroMQ frame, without copying them.
zmq::message_t reply_frame(const Reply& reply) {
    auto keep = std::make_unique<std::shared_ptr<const void>>(reply.owner());
    zmq::message_t frame(const_cast<std::uint8_t*>(reply.data()), reply.size(), release_reply_bytes, keep.get());
    keep.release();  // now owned by the frame
    return frame;
}

}  // namespace

std::vector<std::uint8_t> simple_message_bytes(ipc_tools::MessageType kind, const std::string& client_id,
                                               std::uint32_t value, const std::string& text) {
    ipc_tools::Message message(kind, client_id, value, text);
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    const auto* data = static_cast<const std::uint8_t*>(frame.data());
    return std::vector<std::uint8_t>(data, data + frame.size());
}

Reply Reply::message(ipc_tools::MessageType kind, std::string text, std::uint32_t value) {
    return garbage(simple_message_bytes(kind, std::string(), value, text));
}

Reply Reply::garbage(std::vector<std::uint8_t> bytes) {
    Reply reply;
    auto owner = shared_bytes(std::move(bytes));
    reply.m_data = owner->data();
    reply.m_size = owner->size();
    reply.m_owner = std::move(owner);
    return reply;
}

Reply Reply::wrong_identifier(ipc_tools::MessageType kind) {
    auto bytes = simple_message_bytes(kind, std::string(), 0, std::string());
    bytes.at(7) = '2';  // "0022"
    return garbage(std::move(bytes));
}

Reply Reply::silence() {
    Reply reply;
    reply.m_silent = true;
    return reply;
}

Reply Reply::from_builder(flatbuffers::FlatBufferBuilder& builder) {
    Reply reply;
    auto owner = std::make_shared<const flatbuffers::DetachedBuffer>(builder.Release());
    reply.m_data = owner->data();
    reply.m_size = owner->size();
    reply.m_owner = std::move(owner);
    return reply;
}

Reply Reply::from_message(ipc_tools::Message message) {
    Reply reply;
    auto owner = std::make_shared<zmq::message_t>();
    message.transfer_to_zmq(*owner);
    reply.m_data = static_cast<const std::uint8_t*>(owner->data());
    reply.m_size = owner->size();
    reply.m_owner = std::move(owner);
    return reply;
}

Reply Reply::after(std::chrono::milliseconds delay) const {
    Reply reply = *this;
    reply.m_delay = delay;
    return reply;
}

Reply Reply::then(std::function<void()> work) const {
    Reply reply = *this;
    reply.m_follow_up = std::move(work);
    return reply;
}

ipc_tools::MessageType Reply::kind() const {
    if (m_silent) {
        return ipc_tools::UNSET;
    }
    try {
        return ipc_tools::Message(zmq::message_t(m_data, m_size)).get_type();
    } catch (const std::exception&) {
        return ipc_tools::UNSET;
    }
}

// The socket, the serving threads and everything the server knows.
//
// Threads take turns at the socket (leader and followers): the one that polls
// takes the requests that arrived and answers one itself, so that no request
// waits for a hand-over between threads; idle threads take the others and,
// while several are busy, the polling. Requests of one peer socket are
// answered one at a time in the order they came.
struct StandInServer::Impl {
    // One request as it came off the socket.
    struct Job {
        std::string peer;  // the routing id, as a key
        zmq::message_t identity;
        zmq::message_t body;
    };
    struct Pending {
        Clock::time_point due;
        zmq::message_t identity;
        Reply reply;
    };
    // A session and the lock that makes its handlers take turns.
    struct SessionSlot {
        Session session;
        std::mutex mutex;
        // When its client last sent a request, under the server's mutex.
        Clock::time_point last_request;
    };

    explicit Impl(int io_threads) : context(io_threads), socket(context, zmq::socket_type::router) {}

    ~Impl() {
        if (wake_fd >= 0) {
            ::close(wake_fd);
        }
    }

    // Replies due now move to `due`; returns how long the poll may sleep.
    std::chrono::milliseconds take_due_replies(std::vector<Pending>& due);
    // Sends the due replies, then takes in the requests that arrived, waiting
    // up to `wait` for some; none when woken or when the wait ends.
    std::vector<Job> poll_socket(std::vector<Pending>& due, std::chrono::milliseconds wait);
    // Both under socket_mutex.
    void receive_request(std::vector<Job>& received);
    void send_reply(zmq::message_t& identity, const Reply& reply);

    // Interrupts the poll of the polling thread.
    void wake() const {
        const std::uint64_t one = 1;
        // A full counter already wakes the poller: nothing to do when this fails.
        (void)!::write(wake_fd, &one, sizeof(one));
    }

    zmq::context_t context;
    // Used by one thread at a time, under socket_mutex.
    zmq::socket_t socket;
    std::mutex socket_mutex;
    zmq::fd_t socket_fd{};
    int wake_fd{-1};
    // A thread sleeps on the socket's descriptor, or is about to.
    bool poller_asleep{false};

    // Who does what, under queue_mutex.
    std::mutex queue_mutex;
    std::condition_variable work_ready;
    bool stop{false};
    bool polling{false};
    std::size_t idle{0};
    std::size_t serving{0};
    std::deque<Job> runnable;
    // Peers with a request being answered, and their requests that wait for it.
    std::unordered_map<std::string, std::deque<Job>> busy_peers;
    std::vector<Pending> pending;
    std::vector<std::thread> threads;

    // Under mutex.
    Clock::time_point clock_now() const { return now ? now() : Clock::now(); }
    bool is_quiet(const SessionSlot& slot, Clock::time_point at) const {
        return quiet_limit > std::chrono::milliseconds(0) && at - slot.last_request > quiet_limit;
    }
    template <typename T>
    void log(std::deque<T>& entries, T entry) {
        if (log_limit == 0) {
            return;
        }
        if (entries.size() >= log_limit) {
            entries.pop_front();
        }
        entries.push_back(std::move(entry));
    }

    // What the server knows, under mutex.
    mutable std::mutex mutex;
    mutable std::condition_variable requests_changed;
    std::deque<RecordedRequest> requests;
    // Requests since the start or the last clear, kept or not.
    std::size_t request_total{0};
    std::deque<ipc_tools::ConnectionInfo> connections;
    std::size_t log_limit{UNLIMITED_REQUEST_LOG};
    std::chrono::milliseconds quiet_limit{DEFAULT_QUIET_LIMIT};
    std::function<Clock::time_point()> now;
    Clock::time_point next_quiet_look{};
    std::map<ipc_tools::MessageType, std::deque<Reply>> scripts;
    std::map<ipc_tools::MessageType, std::size_t> counts;
    std::map<std::pair<ipc_tools::MessageType, std::size_t>, Reply> faults;
    std::map<ipc_tools::MessageType, std::shared_ptr<const Handler>> handlers;
    std::map<ipc_tools::MessageType, std::shared_ptr<const SessionHandler>> session_handlers;
    std::map<std::string, std::shared_ptr<SessionSlot>> sessions;
    ServerModel model;
    std::uint64_t next_client_uid{1};
    // Plain handlers take turns: tests write them for one caller at a time.
    std::mutex handler_mutex;
};

namespace {

// Threads that answer requests, and ZeroMQ I/O threads that move the bytes:
// enough for a handful of clients at once, within what the machine has.
std::size_t serving_thread_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cores, 2, 8);
}

int io_thread_count() {
    return static_cast<int>(std::clamp<std::size_t>(serving_thread_count() / 2, 1, 4));
}

}  // namespace

StandInServer::StandInServer(Transport transport) : m_impl(std::make_unique<Impl>(io_thread_count())) {
    m_impl->socket.set(zmq::sockopt::linger, 0);
    if (transport == Transport::tcp_loopback) {
        m_impl->socket.bind("tcp://127.0.0.1:*");
        const std::string endpoint = m_impl->socket.get(zmq::sockopt::last_endpoint);
        const std::string scheme = "tcp://";
        m_address = endpoint.substr(endpoint.rfind(scheme) == 0 ? scheme.size() : 0);
    } else {
        std::string folder = (std::filesystem::temp_directory_path() / "trellum-server-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) {
            throw std::system_error(errno, std::system_category(), "cannot make a folder for the ipc endpoint");
        }
        m_ipc_folder = folder;
        m_address = "ipc://" + folder + "/server";
        m_impl->socket.bind(m_address);
    }
    start();
}

StandInServer::StandInServer(const std::string& endpoint) : m_impl(std::make_unique<Impl>(io_thread_count())) {
    m_impl->socket.set(zmq::sockopt::linger, 0);
    if (ipc_tools::is_ipv6_endpoint(endpoint)) {
        m_impl->socket.set(zmq::sockopt::ipv6, 1);
    }
    m_impl->socket.bind(endpoint);
    const std::string bound = m_impl->socket.get(zmq::sockopt::last_endpoint);
    const std::string scheme = "tcp://";
    m_address = bound.rfind(scheme) == 0 ? bound.substr(scheme.size()) : bound;
    start();
}

void StandInServer::start() {
    auto& impl = *m_impl;
    impl.socket_fd = impl.socket.get(zmq::sockopt::fd);
    impl.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl.wake_fd < 0) {
        throw std::system_error(errno, std::system_category(), "cannot make the stand-in server's wake-up event");
    }
    // Thread creation orders the set-up above before the threads' first use of it.
    const std::size_t count = serving_thread_count();
    impl.threads.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            impl.threads.emplace_back([this] { work(); });
        }
    } catch (...) {
        stop_threads();
        throw;
    }
}

void StandInServer::stop_threads() noexcept {
    {
        std::lock_guard<std::mutex> lock(m_impl->queue_mutex);
        m_impl->stop = true;
    }
    m_impl->work_ready.notify_all();
    m_impl->wake();
    for (auto& thread : m_impl->threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

StandInServer::~StandInServer() {
    stop_threads();
    m_impl.reset();
    if (!m_ipc_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_ipc_folder, ignored);
    }
}

void StandInServer::script(ipc_tools::MessageType kind, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto& queue = m_impl->scripts[kind];
    for (auto& reply : replies) {
        queue.push_back(std::move(reply));
    }
}

void StandInServer::fault(ipc_tools::MessageType kind, std::size_t n, Reply reply) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->faults.insert_or_assign({kind, n}, std::move(reply));
}

void StandInServer::set_handler(ipc_tools::MessageType kind, Handler handler) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->handlers[kind] = std::move(shared);
}

void StandInServer::set_session_handler(ipc_tools::MessageType kind, SessionHandler handler) {
    auto shared = std::make_shared<const SessionHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->session_handlers[kind] = std::move(shared);
}

void StandInServer::set_reply(ipc_tools::MessageType kind, Reply reply) {
    set_handler(kind, [reply](const ipc_tools::Message&, const RecordedRequest&) { return reply; });
}

ServerModel StandInServer::model() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->model;
}

void StandInServer::edit_model(const std::function<void(ServerModel&)>& edit) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    edit(m_impl->model);
}

void StandInServer::set_versions(std::string server_version, std::string minimap_version) {
    edit_model([&](ServerModel& model) {
        model.server_version = std::move(server_version);
        model.minimap_version = std::move(minimap_version);
    });
}

void StandInServer::set_loading(ipc_tools::MessageType load_kind, std::size_t times) {
    edit_model([&](ServerModel& model) { model.loading[load_kind] = times; });
}

void StandInServer::restart() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->sessions.clear();
}

std::vector<std::string> StandInServer::session_ids() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<std::string> ids;
    for (const auto& entry : m_impl->sessions) {
        ids.push_back(entry.first);
    }
    return ids;
}

void StandInServer::set_quiet_limit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->quiet_limit = limit;
    m_impl->next_quiet_look = Clock::time_point();
}

void StandInServer::set_clock(std::function<Clock::time_point()> now) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->now = std::move(now);
    m_impl->next_quiet_look = Clock::time_point();
    // Sessions opened before count as active now.
    const auto at = m_impl->clock_now();
    for (auto& entry : m_impl->sessions) {
        entry.second->last_request = at;
    }
}

void StandInServer::set_request_log_limit(std::size_t limit) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->log_limit = limit;
    while (m_impl->requests.size() > limit) {
        m_impl->requests.pop_front();
    }
    while (m_impl->connections.size() > limit) {
        m_impl->connections.pop_front();
    }
}

void StandInServer::forget_quiet_sessions() noexcept {
    // Destroyed after the lock is let go: a session may hold many reads.
    std::vector<std::shared_ptr<Impl::SessionSlot>> forgotten;
    try {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        auto& impl = *m_impl;
        if (impl.quiet_limit <= std::chrono::milliseconds(0)) {
            return;
        }
        const auto now = impl.clock_now();
        if (now < impl.next_quiet_look) {
            return;
        }
        // No session can be quiet before the one heard from longest ago; a
        // session opened or heard from later becomes quiet later still.
        Clock::time_point earliest = now;
        for (auto it = impl.sessions.begin(); it != impl.sessions.end();) {
            if (impl.is_quiet(*it->second, now)) {
                forgotten.push_back(std::move(it->second));
                it = impl.sessions.erase(it);
            } else {
                earliest = std::min(earliest, it->second->last_request);
                ++it;
            }
        }
        impl.next_quiet_look = earliest + impl.quiet_limit + Clock::duration(1);
    } catch (const std::exception& error) {
        std::cerr << "stand-in server: " << error.what() << std::endl;
    }
    if (!forgotten.empty()) {
        forgotten.clear();
        // What they held goes back to the system, not only to the allocator,
        // so that a server whose clients come and go stays small.
        ::malloc_trim(0);
    }
}

std::vector<RecordedRequest> StandInServer::requests() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return std::vector<RecordedRequest>(m_impl->requests.begin(), m_impl->requests.end());
}

std::vector<ipc_tools::MessageType> StandInServer::request_kinds() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<ipc_tools::MessageType> kinds;
    kinds.reserve(m_impl->requests.size());
    for (const auto& request : m_impl->requests) {
        kinds.push_back(request.kind);
    }
    return kinds;
}

std::vector<ipc_tools::ConnectionInfo> StandInServer::connections() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return std::vector<ipc_tools::ConnectionInfo>(m_impl->connections.begin(), m_impl->connections.end());
}

std::size_t StandInServer::request_count() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->request_total;
}

void StandInServer::clear_requests() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->requests.clear();
    m_impl->request_total = 0;
}

bool StandInServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->requests_changed.wait_for(lock, timeout, [&] { return m_impl->request_total >= count; });
}

Reply StandInServer::answer(ipc_tools::Message& request, RecordedRequest& recorded,
                            std::unique_lock<std::mutex>& turn, std::shared_ptr<void>& kept_session) {
    auto& impl = *m_impl;
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const SessionHandler> session_handler;
    std::shared_ptr<Impl::SessionSlot> session;
    // Destroyed once the lock is let go.
    std::shared_ptr<Impl::SessionSlot> forgotten;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.log(impl.requests, recorded);
        ++impl.request_total;
        impl.requests_changed.notify_all();
        if (request.empty()) {
            return Reply::message(ipc_tools::BAD_REQUEST, "Could not parse request");
        }
        const std::size_t n = ++impl.counts[recorded.kind];
        auto fault = impl.faults.find({recorded.kind, n});
        if (fault != impl.faults.end()) {
            Reply reply = std::move(fault->second);
            impl.faults.erase(fault);
            return reply;
        }
        auto script = impl.scripts.find(recorded.kind);
        if (script != impl.scripts.end() && !script->second.empty()) {
            Reply reply = std::move(script->second.front());
            script->second.pop_front();
            return reply;
        }
        if (needs_session(recorded)) {
            auto found = impl.sessions.find(recorded.client_id);
            const auto now = impl.clock_now();
            if (found != impl.sessions.end() && impl.is_quiet(*found->second, now)) {
                // Quiet too long: forgotten, whether or not a look has come by.
                forgotten = std::move(found->second);
                impl.sessions.erase(found);
                found = impl.sessions.end();
            }
            if (found == impl.sessions.end()) {
                return Reply::message(ipc_tools::CLIENT_NOT_RECOGNISED);
            }
            found->second->last_request = now;
            session = found->second;
            auto with_session = impl.session_handlers.find(recorded.kind);
            if (with_session != impl.session_handlers.end()) {
                session_handler = with_session->second;
            }
        }
        auto found = impl.handlers.find(recorded.kind);
        if (found != impl.handlers.end()) {
            handler = found->second;
        }
    }
    // A failing handler answers at once, so that its test does not wait for
    // a time-out to learn of it.
    try {
        if (session_handler) {
            // The session stays alive and locked until the follow-up is done,
            // even when a restart forgets it meanwhile.
            kept_session = session;
            turn = std::unique_lock<std::mutex>(session->mutex);
            return (*session_handler)(request, recorded, session->session);
        }
        if (handler) {
            turn = std::unique_lock<std::mutex>(impl.handler_mutex);
            return (*handler)(request, recorded);
        }
        return default_answer(recorded);
    } catch (const std::exception& error) {
        return Reply::message(ipc_tools::BAD_REQUEST, std::string("The stand-in server failed: ") + error.what());
    }
}

Reply StandInServer::default_answer(const RecordedRequest& recorded) {
    if (recorded.kind == ipc_tools::CONNECT) {
        return open_session(recorded);
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (recorded.kind == ipc_tools::DISCONNECT) {
        m_impl->sessions.erase(recorded.client_id);
        return Reply::message(ipc_tools::DISCONNECTED);
    }
    if (auto reply = model_answer(m_impl->model, recorded)) {
        return std::move(*reply);
    }
    return Reply::message(ipc_tools::BAD_REQUEST,
                          "The stand-in server has no answer for " + ipc_tools::message_type_as_string(recorded.kind));
}

Reply StandInServer::open_session(const RecordedRequest& recorded) {
    std::string error;
    auto info = ipc_tools::ConnectionInfo::parse(recorded.text, error);
    if (!info) {
        return Reply::message(ipc_tools::BAD_REQUEST, error);
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (auto refusal = refuse_connection(m_impl->model, *info)) {
        return std::move(*refusal);
    }
    auto slot = std::make_shared<Impl::SessionSlot>();
    Session& session = slot->session;
    session.connection_id = "client-" + std::to_string(m_impl->next_client_uid++);
    session.info = *info;
    session.connect_value = recorded.value;
    slot->last_request = m_impl->clock_now();
    m_impl->log(m_impl->connections, std::move(*info));

    ipc_tools::ConnectedInfo connected;
    connected.client_uid = session.connection_id;
    connected.server_version = m_impl->model.server_version;
    connected.minimap_version = m_impl->model.minimap_version;
    m_impl->sessions.emplace(session.connection_id, std::move(slot));
    return Reply::message(ipc_tools::CONNECTED, connected.create_message_string());
}

void StandInServer::work() noexcept {
    auto& impl = *m_impl;
    std::unique_lock<std::mutex> lock(impl.queue_mutex);
    while (!impl.stop) {
        if (!impl.runnable.empty()) {
            Impl::Job job = std::move(impl.runnable.front());
            impl.runnable.pop_front();
            ++impl.serving;
            lock.unlock();
            serve_request(job.identity, job.body);
            lock.lock();
            --impl.serving;
            // The peer's next request, in the order it sent them.
            const auto peer = impl.busy_peers.find(job.peer);
            if (peer != impl.busy_peers.end()) {
                if (peer->second.empty()) {
                    impl.busy_peers.erase(peer);
                } else {
                    impl.runnable.push_front(std::move(peer->second.front()));
                    peer->second.pop_front();
                }
            }
            continue;
        }
        if (!impl.polling) {
            impl.polling = true;
            std::vector<Impl::Pending> due;
            const auto wait = impl.take_due_replies(due);
            lock.unlock();
            std::vector<Impl::Job> received = impl.poll_socket(due, wait);
            forget_quiet_sessions();
            lock.lock();
            impl.polling = false;
            std::size_t ready = 0;
            for (auto& job : received) {
                const auto [peer, idle_peer] = impl.busy_peers.try_emplace(job.peer);
                if (idle_peer) {
                    impl.runnable.push_back(std::move(job));
                    ++ready;
                } else {
                    peer->second.push_back(std::move(job));
                }
            }
            // This thread answers one; idle threads take the others, and one
            // takes over the polling while others are busy too. Otherwise
            // this thread polls again once it is done: waking a second thread
            // for each request costs a client more than the short wait of a
            // request that comes meanwhile.
            const bool busy = ready > 1 || impl.serving > 0;
            const std::size_t helpers = (ready > 0 ? ready - 1 : 0) + (ready > 0 && busy ? 1 : 0);
            for (std::size_t i = 0; i < std::min(helpers, impl.idle); ++i) {
                impl.work_ready.notify_one();
            }
            continue;
        }
        ++impl.idle;
        impl.work_ready.wait(lock);
        --impl.idle;
    }
}

std::chrono::milliseconds StandInServer::Impl::take_due_replies(std::vector<Pending>& due) {
    auto& impl = *this;
    auto wait = MAX_POLL_WAIT;
    const auto now = Clock::now();
    for (auto it = impl.pending.begin(); it != impl.pending.end();) {
        if (it->due <= now) {
            due.push_back(std::move(*it));
            it = impl.pending.erase(it);
            continue;
        }
        // Rounded up, so that the poll does not end just before the reply is due.
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(it->due - now);
        wait = std::min(wait, until);
        ++it;
    }
    return wait;
}

std::vector<StandInServer::Impl::Job> StandInServer::Impl::poll_socket(std::vector<Pending>& due,
                                                                      std::chrono::milliseconds wait) {
    auto& impl = *this;
    std::vector<Job> received;
    try {
        for (bool waited = false;; waited = true) {
            {
                std::lock_guard<std::mutex> lock(impl.socket_mutex);
                for (auto& pending : due) {
                    send_reply(pending.identity, pending.reply);
                }
                due.clear();
                while (received.size() < MAX_RECEIVED_AT_ONCE &&
                       (impl.socket.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
                    receive_request(received);
                }
                // Told before the lock goes, so that a sender after it checks
                // what its send may have taken in.
                impl.poller_asleep = received.empty() && !waited;
            }
            if (!received.empty() || waited) {
                return received;
            }
            // The socket's descriptor only tells that its state may have
            // changed: the events are read again above once it does.
            pollfd fds[2] = {{impl.socket_fd, POLLIN, 0}, {impl.wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, static_cast<int>(wait.count())) > 0 && (fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(impl.wake_fd, &count, sizeof(count));
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "stand-in server: " << error.what() << std::endl;
    }
    return received;
}

void StandInServer::Impl::receive_request(std::vector<Job>& received) {
    // A request socket's envelope: identity, empty delimiter, body. Anything
    // else is dropped whole.
    Job job;
    std::size_t parts = 0;
    bool well_formed = true;
    zmq::message_t part;
    do {
        if (!socket.recv(part, zmq::recv_flags::dontwait)) {
            return;
        }
        switch (parts++) {
            case 0: job.identity.move(part); break;
            case 1: well_formed = part.size() == 0; break;
            case 2: job.body.move(part); break;
            default: well_formed = false; break;
        }
    } while (socket.get(zmq::sockopt::rcvmore) != 0);
    if (!well_formed || parts != 3) {
        return;
    }
    job.peer.assign(static_cast<const char*>(job.identity.data()), job.identity.size());
    received.push_back(std::move(job));
}

void StandInServer::Impl::send_reply(zmq::message_t& identity, const Reply& reply) {
    // A client that went away is dropped by the ROUTER socket.
    if (!socket.send(identity, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        return;
    }
    socket.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
    socket.send(reply_frame(reply), zmq::send_flags::dontwait);
}

void StandInServer::serve_request(zmq::message_t& identity, zmq::message_t& body) noexcept {
    auto& impl = *m_impl;
    try {
        RecordedRequest recorded;
        ipc_tools::Message request;
        try {
            // Takes the frame over: no copy of the body.
            ipc_tools::Message received(std::move(body));
            recorded.kind = received.get_type();
            if (!received.empty()) {
                record_content(received, recorded);
            }
            request = std::move(received);
        } catch (const std::exception&) {
            // Recorded as UNSET and answered BAD_REQUEST.
            recorded.kind = ipc_tools::UNSET;
        }
        // The session outlives the lock on it.
        std::shared_ptr<void> session;
        std::unique_lock<std::mutex> turn;
        Reply reply = answer(request, recorded, turn, session);
        // Runs once the reply is on its way, whatever becomes of it.
        const std::function<void()> follow_up = reply.follow_up();
        const auto run_follow_up = gsl::finally([&follow_up] {
            if (follow_up) {
                try {
                    follow_up();
                } catch (const std::exception& error) {
                    std::cerr << "stand-in server: " << error.what() << std::endl;
                }
            }
        });
        if (reply.is_silent()) {
            return;
        }
        if (reply.delay() > std::chrono::milliseconds(0)) {
            {
                std::lock_guard<std::mutex> lock(impl.queue_mutex);
                impl.pending.push_back({Clock::now() + reply.delay(), std::move(identity), std::move(reply)});
            }
            // The poller sleeps for at most the wait it computed before.
            impl.wake();
            return;
        }
        std::lock_guard<std::mutex> lock(impl.socket_mutex);
        impl.send_reply(identity, reply);
        // Sending may have taken in the news of a request, which a polling
        // thread would then not see on the descriptor. Without one, the next
        // poller looks at the socket's events before it sleeps.
        if (impl.poller_asleep && (impl.socket.get(zmq::sockopt::events) & ZMQ_POLLIN) != 0) {
            impl.wake();
        }
    } catch (const std::exception& error) {
        std::cerr << "stand-in server: " << error.what() << std::endl;
    }
}

}  // namespace trellum_testing
