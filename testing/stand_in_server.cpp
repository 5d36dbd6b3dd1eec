#include "testing/stand_in_server.h"

#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/server_model.h"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>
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

// The longest the serving thread sleeps in one poll, so that it notices a stop
// request promptly.
constexpr std::chrono::milliseconds MAX_POLL_WAIT{20};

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

// The socket, the serving thread and everything the server knows, guarded by
// one mutex (the serving thread and the test's threads both use it).
struct StandInServer::Impl {
    struct Pending {
        Clock::time_point due;
        zmq::message_t identity;
        Reply reply;
    };

    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::router};
    std::atomic<bool> stop{false};
    std::vector<Pending> pending;  // serving thread only
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable requests_changed;
    std::vector<RecordedRequest> requests;
    std::vector<ipc_tools::ConnectionInfo> connections;
    std::map<ipc_tools::MessageType, std::deque<Reply>> scripts;
    std::map<ipc_tools::MessageType, std::size_t> counts;
    std::map<std::pair<ipc_tools::MessageType, std::size_t>, Reply> faults;
    std::map<ipc_tools::MessageType, Handler> handlers;
    std::map<ipc_tools::MessageType, SessionHandler> session_handlers;
    std::map<std::string, std::shared_ptr<Session>> sessions;
    ServerModel model;
    std::uint64_t next_client_uid{1};
};

StandInServer::StandInServer(Transport transport) : m_impl(std::make_unique<Impl>()) {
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
    // The socket moves to the serving thread; thread creation orders the
    // set-up above before its first use there.
    m_impl->thread = std::thread([this] { serve(); });
}

StandInServer::StandInServer(const std::string& endpoint) : m_impl(std::make_unique<Impl>()) {
    m_impl->socket.set(zmq::sockopt::linger, 0);
    m_impl->socket.bind(endpoint);
    const std::string bound = m_impl->socket.get(zmq::sockopt::last_endpoint);
    const std::string scheme = "tcp://";
    m_address = bound.rfind(scheme) == 0 ? bound.substr(scheme.size()) : bound;
    m_impl->thread = std::thread([this] { serve(); });
}

StandInServer::~StandInServer() {
    m_impl->stop = true;
    if (m_impl->thread.joinable()) {
        m_impl->thread.join();
    }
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
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->handlers[kind] = std::move(handler);
}

void StandInServer::set_session_handler(ipc_tools::MessageType kind, SessionHandler handler) {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->session_handlers[kind] = std::move(handler);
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

std::vector<RecordedRequest> StandInServer::requests() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->requests;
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
    return m_impl->connections;
}

std::size_t StandInServer::request_count() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->requests.size();
}

void StandInServer::clear_requests() {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->requests.clear();
}

bool StandInServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    return m_impl->requests_changed.wait_for(lock, timeout, [&] { return m_impl->requests.size() >= count; });
}

Reply StandInServer::answer(ipc_tools::Message& request, RecordedRequest& recorded) {
    auto& impl = *m_impl;
    Handler handler;
    SessionHandler session_handler;
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.requests.push_back(recorded);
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
            if (found == impl.sessions.end()) {
                return Reply::message(ipc_tools::CLIENT_NOT_RECOGNISED);
            }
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
            return session_handler(request, recorded, *session);
        }
        return handler ? handler(request, recorded) : default_answer(recorded);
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
    auto session = std::make_shared<Session>();
    session->connection_id = "client-" + std::to_string(m_impl->next_client_uid++);
    session->info = *info;
    session->connect_value = recorded.value;
    m_impl->connections.push_back(std::move(*info));

    ipc_tools::ConnectedInfo connected;
    connected.client_uid = session->connection_id;
    connected.server_version = m_impl->model.server_version;
    connected.minimap_version = m_impl->model.minimap_version;
    m_impl->sessions.emplace(session->connection_id, std::move(session));
    return Reply::message(ipc_tools::CONNECTED, connected.create_message_string());
}

void StandInServer::serve() noexcept {
    auto& impl = *m_impl;
    while (!impl.stop) {
        try {
            auto wait = MAX_POLL_WAIT;
            const auto now = Clock::now();
            for (const auto& pending : impl.pending) {
                const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(pending.due - now);
                wait = std::max(std::chrono::milliseconds(0), std::min(wait, until));
            }
            zmq::pollitem_t item{impl.socket.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, wait);

            if ((item.revents & ZMQ_POLLIN) != 0) {
                // A request socket's envelope: identity, empty delimiter, body.
                std::vector<zmq::message_t> parts;
                if (zmq::recv_multipart(impl.socket, std::back_inserter(parts), zmq::recv_flags::dontwait) &&
                    parts.size() == 3 && parts[1].size() == 0) {
                    RecordedRequest recorded;
                    ipc_tools::Message request;
                    try {
                        // Takes the frame over: no copy of the body.
                        ipc_tools::Message received(std::move(parts[2]));
                        recorded.kind = received.get_type();
                        if (!received.empty()) {
                            record_content(received, recorded);
                        }
                        request = std::move(received);
                    } catch (const std::exception&) {
                        // Recorded as UNSET and answered BAD_REQUEST.
                        recorded.kind = ipc_tools::UNSET;
                    }
                    Reply reply = answer(request, recorded);
                    if (!reply.is_silent()) {
                        impl.pending.push_back({Clock::now() + reply.delay(), std::move(parts[0]), std::move(reply)});
                    }
                }
            }

            const auto due_now = Clock::now();
            for (auto it = impl.pending.begin(); it != impl.pending.end();) {
                if (it->due > due_now) {
                    ++it;
                    continue;
                }
                std::array<zmq::message_t, 3> parts{std::move(it->identity), zmq::message_t(),
                                                    reply_frame(it->reply)};
                // A client that went away is dropped by the ROUTER socket.
                (void)zmq::send_multipart(impl.socket, parts, zmq::send_flags::dontwait);
                it = impl.pending.erase(it);
            }
        } catch (const std::exception& error) {
            if (impl.stop) {
                break;
            }
            std::cerr << "stand-in server: " << error.what() << std::endl;
        }
    }
}

}  // namespace trellum_testing
