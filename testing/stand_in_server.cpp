#include "testing/stand_in_server.h"

#include "ipc_tools/tarpon_ipc_generated.h"

#include <zmq.hpp>
#include <zmq_addon.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <thread>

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
    Reply reply;
    reply.m_bytes = simple_message_bytes(kind, std::string(), value, text);
    return reply;
}

Reply Reply::garbage(std::vector<std::uint8_t> bytes) {
    Reply reply;
    reply.m_bytes = std::move(bytes);
    return reply;
}

Reply Reply::wrong_identifier(ipc_tools::MessageType kind) {
    Reply reply = message(kind);
    reply.m_bytes.at(7) = '2';  // "0022"
    return reply;
}

Reply Reply::silence() {
    Reply reply;
    reply.m_silent = true;
    return reply;
}

Reply Reply::after(std::chrono::milliseconds delay) const {
    Reply reply = *this;
    reply.m_delay = delay;
    return reply;
}

// The socket and the serving thread.
struct StandInServer::Impl {
    struct Pending {
        Clock::time_point due;
        zmq::message_t identity;
        std::vector<std::uint8_t> bytes;
    };

    zmq::context_t context{1};
    zmq::socket_t socket{context, zmq::socket_type::router};
    std::atomic<bool> stop{false};
    std::vector<Pending> pending;
    std::thread thread;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    auto& queue = m_scripts[kind];
    for (auto& reply : replies) {
        queue.push_back(std::move(reply));
    }
}

void StandInServer::set_handler(ipc_tools::MessageType kind, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handlers[kind] = std::move(handler);
}

void StandInServer::set_reply(ipc_tools::MessageType kind, Reply reply) {
    set_handler(kind, [reply](const ipc_tools::Message&, const RecordedRequest&) { return reply; });
}

void StandInServer::set_versions(std::string server_version, std::string minimap_version) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_server_version = std::move(server_version);
    m_minimap_version = std::move(minimap_version);
}

std::vector<RecordedRequest> StandInServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<ipc_tools::ConnectionInfo> StandInServer::connections() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::size_t StandInServer::request_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

bool StandInServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_requests_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

namespace {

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

}  // namespace

Reply StandInServer::answer(const std::vector<std::uint8_t>& frame, RecordedRequest& recorded) {
    std::optional<ipc_tools::Message> request;
    try {
        request.emplace(zmq::message_t(frame.data(), frame.size()));
        recorded.kind = request->get_type();
        if (!request->empty()) {
            record_content(*request, recorded);
        }
    } catch (const std::exception&) {
        // Recorded as UNSET and answered BAD_REQUEST below.
        recorded.kind = ipc_tools::UNSET;
        request.reset();
    }

    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(recorded);
        m_requests_changed.notify_all();
        if (!request || request->empty()) {
            return Reply::message(ipc_tools::BAD_REQUEST, "Could not parse request");
        }
        auto script = m_scripts.find(recorded.kind);
        if (script != m_scripts.end() && !script->second.empty()) {
            Reply reply = std::move(script->second.front());
            script->second.pop_front();
            return reply;
        }
        auto found = m_handlers.find(recorded.kind);
        if (found != m_handlers.end()) {
            handler = found->second;
        }
    }
    // A failing handler answers at once, so that its test does not wait for
    // a time-out to learn of it.
    try {
        return handler ? handler(*request, recorded) : default_answer(*request, recorded);
    } catch (const std::exception& error) {
        return Reply::message(ipc_tools::BAD_REQUEST, std::string("The stand-in server failed: ") + error.what());
    }
}

Reply StandInServer::default_answer(const ipc_tools::Message& /*request*/, const RecordedRequest& recorded) {
    if (recorded.kind == ipc_tools::HEARTBEAT_PING) {
        return Reply::message(ipc_tools::HEARTBEAT_ECHO);
    }
    if (recorded.kind == ipc_tools::CONNECT) {
        std::string error;
        auto info = ipc_tools::ConnectionInfo::parse(recorded.text, error);
        if (!info) {
            return Reply::message(ipc_tools::BAD_REQUEST, error);
        }
        ipc_tools::ConnectedInfo connected;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.push_back(std::move(*info));
            connected.client_uid = "client-" + std::to_string(m_next_client_uid++);
            connected.server_version = m_server_version;
            connected.minimap_version = m_minimap_version;
        }
        return Reply::message(ipc_tools::CONNECTED, connected.create_message_string());
    }
    return Reply::message(ipc_tools::BAD_REQUEST,
                          "The stand-in server has no answer for " + ipc_tools::message_type_as_string(recorded.kind));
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
                if (zmq::recv_multipart(impl.socket, std::back_inserter(parts), zmq::recv_flags::dontwait)) {
                    if (parts.size() == 3 && parts[1].size() == 0) {
                        const auto* body = static_cast<const std::uint8_t*>(parts[2].data());
                        RecordedRequest recorded;
                        Reply reply = answer(std::vector<std::uint8_t>(body, body + parts[2].size()), recorded);
                        if (!reply.is_silent()) {
                            impl.pending.push_back({Clock::now() + reply.delay(), std::move(parts[0]), reply.bytes()});
                        }
                    }
                }
            }

            const auto due_now = Clock::now();
            for (auto it = impl.pending.begin(); it != impl.pending.end();) {
                if (it->due > due_now) {
                    ++it;
                    continue;
                }
                std::vector<zmq::message_t> parts;
                parts.push_back(std::move(it->identity));
                parts.emplace_back();
                parts.emplace_back(it->bytes.data(), it->bytes.size());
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
