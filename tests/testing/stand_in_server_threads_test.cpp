// The stand-in server with several peers at once: its threads answer each
// peer's requests in order, call a connection's reads before its next request,
// count the n-th request of a kind across peers, and let one session's
// handlers take turns.

#include "testing/stand_in_server.h"

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/read_calling.h"
#include "testing/test_reads.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ipc_tools;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

constexpr std::chrono::milliseconds WAIT{10000};

std::vector<std::uint8_t> bytes_of(Message message) {
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    const auto* data = static_cast<const std::uint8_t*>(frame.data());
    return std::vector<std::uint8_t>(data, data + frame.size());
}

std::vector<std::uint8_t> simple(MessageType kind, const std::string& client_id = "", std::uint32_t value = 0,
                                 const std::string& text = "") {
    return bytes_of(Message(kind, client_id, value, text));
}

// The one-block message of a read of `samples` samples.
std::vector<std::uint8_t> block_of(std::uint64_t tag, std::uint64_t samples, const std::string& client_id) {
    const auto read = trellum_testing::make_read(tag, samples);
    flatbuffers::FlatBufferBuilder builder(samples * sizeof(std::int16_t) + 1024);
    const auto block = append_read_block_data(builder, read, samples, 0, 1, 0);
    finish_message_data(builder, client_id, tarpon_ipc::Content_ReadBlockData, block.Union());
    return bytes_of(Message(builder));
}

// A socket of its own context, so that each test thread owns everything it uses.
class Peer {
public:
    Peer(const StandInServer& server, zmq::socket_type type) : m_socket(m_context, type) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.connect("tcp://" + server.address());
    }

    // A request socket's exchange; an empty message when no reply came.
    Message exchange(const std::vector<std::uint8_t>& request) {
        m_socket.send(zmq::buffer(request), zmq::send_flags::none);
        return receive_last_frame();
    }

    // A dealer socket's send: the empty delimiter a request socket would add.
    void send_as_dealer(const std::vector<std::uint8_t>& request) {
        m_socket.send(zmq::message_t(), zmq::send_flags::sndmore);
        m_socket.send(zmq::buffer(request), zmq::send_flags::none);
    }

    Message receive_last_frame() {
        zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, WAIT) <= 0) {
            return Message();
        }
        zmq::message_t frame;
        do {
            if (!m_socket.recv(frame, zmq::recv_flags::dontwait)) {
                return Message();
            }
        } while (frame.more());
        return Message(std::move(frame));
    }

    // Opens a connection and returns its id.
    std::string connect_session() {
        ConnectionInfo info;
        info.config_name = "stand_in_fast";
        info.client_name = "threads-test";
        const Message reply = exchange(simple(CONNECT, "", 0, info.build_connection_string()));
        if (reply.get_type() != CONNECTED) {
            return std::string();
        }
        const auto parsed = ConnectedInfo::parse(reply.get_message_data()->content_as_SimpleReplyData()->text()->str());
        return parsed ? parsed->client_uid : std::string();
    }

private:
    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
};

std::uint32_t simple_value(const Message& message) {
    const auto* reply = message.get_message_data()->content_as_SimpleReplyData();
    return reply != nullptr ? reply->value() : 0;
}

std::string simple_text(const Message& message) {
    const auto* reply = message.get_message_data()->content_as_SimpleReplyData();
    return reply != nullptr && reply->text() != nullptr ? reply->text()->str() : std::string();
}

void run_all(std::size_t count, const std::function<void(std::size_t)>& body) {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        threads.emplace_back(body, i);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// Each client's read is accepted, called once its acceptance is sent, and
// found by that client's next request, while the others stream theirs.
TEST(StandInServerThreads, ClientsStreamReadsAtOnce) {
    constexpr std::size_t CLIENTS = 6;
    constexpr std::uint64_t READS = 12;
    StandInServer server;
    trellum_testing::ReadCalling calling(server);
    std::vector<std::string> failures(CLIENTS);
    run_all(CLIENTS, [&](std::size_t c) {
        Peer peer(server, zmq::socket_type::req);
        const std::string id = peer.connect_session();
        if (id.empty()) {
            failures[c] = "no connection";
            return;
        }
        for (std::uint64_t r = 0; r < READS; ++r) {
            const std::uint64_t tag = 1000 * (c + 1) + r;
            const Message accepted = peer.exchange(block_of(tag, 4000 + 100 * r, id));
            const Message called = peer.exchange(simple(GET_FIRST_CALLED_BLOCK, id));
            const auto* block = called.get_type() == RETURN_FIRST_CALLED_BLOCK
                                        ? called.get_message_data()->content_as_ReadBlockData()
                                        : nullptr;
            if (accepted.get_type() != RAW_BLOCK_ACCEPTED || block == nullptr || block->read_tag() != tag ||
                called.get_message_data()->client_id()->str() != id) {
                failures[c] = "read " + std::to_string(tag) + ": " + message_type_as_string(accepted.get_type()) +
                              ", " + message_type_as_string(called.get_type());
                return;
            }
        }
    });
    for (std::size_t c = 0; c < CLIENTS; ++c) {
        EXPECT_EQ(failures[c], "") << "client " << c;
    }
    const auto totals = calling.totals();
    EXPECT_EQ(totals.reads_accepted, CLIENTS * READS);
    EXPECT_EQ(totals.reads_returned, CLIENTS * READS);
    EXPECT_EQ(totals.reads_outstanding, 0u);
}

// A peer that sends several requests without waiting gets its replies in
// the order it sent them, however many threads serve.
TEST(StandInServerThreads, EachPeersRepliesKeepItsOrder) {
    constexpr std::size_t PEERS = 3;
    constexpr std::uint32_t REQUESTS = 40;
    StandInServer server;
    server.set_handler(QUERY, [](const Message&, const trellum_testing::RecordedRequest& recorded) {
        return Reply::message(RESPONSE, "", recorded.value);
    });
    std::vector<std::vector<std::uint32_t>> answered(PEERS);
    run_all(PEERS, [&](std::size_t p) {
        Peer peer(server, zmq::socket_type::dealer);
        for (std::uint32_t i = 1; i <= REQUESTS; ++i) {
            peer.send_as_dealer(simple(QUERY, "", i));
        }
        for (std::uint32_t i = 1; i <= REQUESTS; ++i) {
            const Message reply = peer.receive_last_frame();
            answered[p].push_back(reply.empty() ? 0 : simple_value(reply));
        }
    });
    std::vector<std::uint32_t> in_order;
    for (std::uint32_t i = 1; i <= REQUESTS; ++i) {
        in_order.push_back(i);
    }
    for (std::size_t p = 0; p < PEERS; ++p) {
        EXPECT_EQ(answered[p], in_order) << "peer " << p;
    }
}

// The n-th request of a kind is counted over every peer: exactly one of
// them meets the fault.
TEST(StandInServerThreads, FaultMeetsExactlyTheNthRequestOfItsKind) {
    constexpr std::size_t PEERS = 4;
    constexpr std::size_t PINGS = 10;
    StandInServer server;
    server.fault(HEARTBEAT_PING, 17, Reply::message(NOT_READY));
    std::atomic<std::size_t> echoes{0};
    std::atomic<std::size_t> not_ready{0};
    run_all(PEERS, [&](std::size_t) {
        Peer peer(server, zmq::socket_type::req);
        for (std::size_t i = 0; i < PINGS; ++i) {
            const MessageType kind = peer.exchange(simple(HEARTBEAT_PING, "0")).get_type();
            ++(kind == HEARTBEAT_ECHO ? echoes : not_ready);
        }
    });
    EXPECT_EQ(not_ready.load(), 1u);
    EXPECT_EQ(echoes.load(), PEERS * PINGS - 1);
    EXPECT_EQ(server.request_count(), PEERS * PINGS);
}

// Several sockets of one connection: its session's handlers take turns, so
// state they keep in the session needs no lock of its own.
TEST(StandInServerThreads, OneSessionsHandlersTakeTurns) {
    constexpr std::size_t SOCKETS = 3;
    constexpr std::size_t REQUESTS = 30;
    StandInServer server;
    server.set_session_handler(NO_MORE_DATA, [](const Message&, const trellum_testing::RecordedRequest&,
                                                trellum_testing::Session& session) {
        if (!session.extension) {
            session.extension = std::make_shared<std::size_t>(0);
        }
        auto& calls = *std::static_pointer_cast<std::size_t>(session.extension);
        ++calls;
        return Reply::message(SUCCESS, std::to_string(calls));
    });
    const std::string id = Peer(server, zmq::socket_type::req).connect_session();
    ASSERT_FALSE(id.empty());
    std::vector<std::size_t> highest(SOCKETS, 0);
    run_all(SOCKETS, [&](std::size_t s) {
        Peer peer(server, zmq::socket_type::req);
        for (std::size_t i = 0; i < REQUESTS; ++i) {
            const Message reply = peer.exchange(simple(NO_MORE_DATA, id));
            if (reply.get_type() == SUCCESS) {
                highest[s] = std::max<std::size_t>(highest[s], std::stoul(simple_text(reply)));
            }
        }
    });
    EXPECT_EQ(*std::max_element(highest.begin(), highest.end()), SOCKETS * REQUESTS);
}

}  // namespace
