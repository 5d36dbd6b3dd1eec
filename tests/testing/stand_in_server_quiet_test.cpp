// What the stand-in server holds over time: a connection holds no more than
// its bound however fast its client passes reads, a connection whose client
// vanished is forgotten once it has been quiet for the quiet limit, with all
// it held, and a client that was only cut off gets every read back once,
// whether the server kept its connection or forgot it meanwhile. The server's
// clock is the test's, so that quiet time passes when the test says so.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/test_reads.h"
#include "tests/trellum/engine_fixture.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ipc_tools::Message;
using trellum_testing::StandInServer;

constexpr std::chrono::milliseconds QUIET_LIMIT{30000};
constexpr std::chrono::milliseconds WAIT{10000};

// A clock that stands still until the test moves it.
class TestClock {
public:
    StandInServer::Clock::time_point now() const {
        return StandInServer::Clock::time_point(std::chrono::milliseconds(m_ms.load()));
    }
    void advance(std::chrono::milliseconds by) { m_ms += by.count(); }
    void use_for(StandInServer& server) {
        server.set_clock([this] { return now(); });
    }

private:
    std::atomic<std::int64_t> m_ms{1000000};
};

// Polls until `done` or a generous bound.
template <typename Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + engine_test::GENEROUS;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A client that speaks to the server over a request socket of its own and
// can vanish without DISCONNECT.
class RawClient {
public:
    explicit RawClient(const StandInServer& server) : m_socket(m_context, zmq::socket_type::req) {
        m_socket.set(zmq::sockopt::linger, 0);
        m_socket.connect("tcp://" + server.address());
    }

    Message exchange(Message request) {
        zmq::message_t frame;
        request.transfer_to_zmq(frame);
        m_socket.send(frame, zmq::send_flags::none);
        zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, WAIT) <= 0) {
            return Message();
        }
        zmq::message_t reply;
        if (!m_socket.recv(reply)) {
            return Message();
        }
        return Message(std::move(reply));
    }

    std::string connect_session() {
        ipc_tools::ConnectionInfo info = engine_test::basic_connection_info();
        const Message reply = exchange(Message(ipc_tools::CONNECT, "", 0, info.build_connection_string()));
        if (reply.empty() || reply.get_type() != ipc_tools::CONNECTED) {
            return std::string();
        }
        const auto* simple = reply.get_message_data()->content_as_SimpleReplyData();
        const auto parsed = ipc_tools::ConnectedInfo::parse(simple->text()->str());
        return parsed ? parsed->client_uid : std::string();
    }

    // One batch of whole reads, as the engine passes short reads.
    Message batch(const std::string& id, std::uint64_t first_tag, std::uint64_t count, std::uint64_t samples) {
        std::vector<interfaces::ReadHolder> reads;
        for (std::uint64_t i = 0; i < count; ++i) {
            reads.push_back(trellum_testing::make_read(first_tag + i, samples));
        }
        flatbuffers::FlatBufferBuilder builder(count * (2 * samples + 512));
        std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> blocks;
        for (const auto& read : reads) {
            blocks.push_back(ipc_tools::append_read_block_data(builder, read, samples, 0, 1, 0));
        }
        const auto batch = tarpon_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(blocks));
        ipc_tools::finish_message_data(builder, id, tarpon_ipc::Content_ReadBatchData, batch.Union());
        return Message(builder);
    }

private:
    zmq::context_t m_context{1};
    zmq::socket_t m_socket;
};

// Clients that pass reads as fast as the server takes them and never fetch
// one, then vanish mid-stream, one after another: each connection holds its
// bound and no more, and what they held is given back once they have been
// quiet for the quiet limit; the server holds nothing then.
TEST(StandInServerQuiet, VanishedClientsHoldTheirBoundUntilTheyAreForgotten) {
    StandInServer server;
    TestClock clock;
    clock.use_for(server);
    server.set_quiet_limit(QUIET_LIMIT);
    trellum_testing::ReadCalling calling(server);
    const std::uint64_t bound = calling.options().max_held_bytes;
    constexpr std::uint64_t BATCH = 100;
    constexpr std::uint64_t SAMPLES = 2000;
    const std::uint64_t batch_cost =
            BATCH * (trellum_testing::HELD_BYTES_PER_READ + trellum_testing::HELD_BYTES_PER_SAMPLE * SAMPLES);
    ASSERT_GT(bound, 4 * batch_cost);
    // Batches taken before the bound is reached.
    const std::uint64_t full = (bound + batch_cost - 1) / batch_cost;

    constexpr int ROUNDS = 3;
    constexpr int CLIENTS_PER_ROUND = 4;
    std::uint64_t next_tag = 1;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int c = 0; c < CLIENTS_PER_ROUND; ++c) {
            RawClient client(server);
            const std::string id = client.connect_session();
            ASSERT_FALSE(id.empty());
            // Refused once it holds its bound; the client vanishes then.
            std::uint64_t accepted = 0;
            for (;;) {
                const Message reply = client.exchange(client.batch(id, next_tag, BATCH, SAMPLES));
                ASSERT_FALSE(reply.empty());
                if (reply.get_type() == ipc_tools::NOT_READY) {
                    break;
                }
                ASSERT_EQ(reply.get_type(), ipc_tools::BATCH_ACCEPTED);
                next_tag += BATCH;
                // Refused no later than the batch that reaches the bound.
                ASSERT_LT(accepted++, full) << "not refused at its bound";
            }
            EXPECT_EQ(accepted, full);
        }
        const auto held = calling.totals();
        EXPECT_EQ(held.connections, static_cast<std::size_t>(CLIENTS_PER_ROUND));
        EXPECT_GE(held.held_bytes, CLIENTS_PER_ROUND * bound);
        EXPECT_LT(held.held_bytes, CLIENTS_PER_ROUND * (bound + batch_cost));

        // Quiet for the limit: still known. Quiet for longer: forgotten, and
        // what they held is given back.
        clock.advance(QUIET_LIMIT);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server.session_ids().size(), static_cast<std::size_t>(CLIENTS_PER_ROUND));
        clock.advance(1ms);
        // Let go of by the thread that forgot them, once they are out of the server's sight.
        EXPECT_TRUE(eventually([&] { return server.session_ids().empty() && calling.totals().connections == 0; }));
        const auto after = calling.totals();
        EXPECT_EQ(after.connections, 0u);
        EXPECT_EQ(after.held_bytes, 0u);
    }
}

// A request log of bounded length keeps the last requests and counts them all.
TEST(StandInServerQuiet, ABoundedRequestLogKeepsTheLastRequests) {
    StandInServer server;
    server.set_request_log_limit(3);
    RawClient client(server);
    for (std::uint32_t i = 0; i < 5; ++i) {
        ASSERT_EQ(client.exchange(Message(ipc_tools::HEARTBEAT_PING, "", i, "")).get_type(),
                  ipc_tools::HEARTBEAT_ECHO);
    }
    EXPECT_EQ(server.request_count(), 5u);
    std::vector<std::uint32_t> values;
    for (const auto& request : server.requests()) {
        values.push_back(request.value);
    }
    EXPECT_EQ(values, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_TRUE(server.wait_for_requests(5, 0ms));

    server.set_request_log_limit(0);
    ASSERT_FALSE(client.connect_session().empty());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(server.connections().empty());
    EXPECT_EQ(server.request_count(), 6u);
}

// Forwards one client's requests to the server and the replies back, and
// holds both while cut, as a broken network would.
class CuttableLink {
public:
    explicit CuttableLink(const StandInServer& server)
            : m_front(m_context, zmq::socket_type::router), m_back(m_context, zmq::socket_type::dealer) {
        m_front.set(zmq::sockopt::linger, 0);
        m_back.set(zmq::sockopt::linger, 0);
        m_front.bind("tcp://127.0.0.1:*");
        const std::string endpoint = m_front.get(zmq::sockopt::last_endpoint);
        m_address = endpoint.substr(std::string("tcp://").size());
        m_back.connect("tcp://" + server.address());
        m_thread = std::thread([this] { forward(); });
    }

    ~CuttableLink() {
        m_stop = true;
        m_thread.join();
    }

    const std::string& address() const { return m_address; }
    void cut() { m_cut = true; }
    void mend() { m_cut = false; }

private:
    void forward() {
        // A request socket's envelope: its identity, an empty frame, the body.
        // The reply goes to whoever sent the last request: a request socket
        // waits for its reply before it sends again.
        zmq::message_t last_identity;
        while (!m_stop) {
            if (m_cut) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            zmq::pollitem_t items[] = {{m_front.handle(), 0, ZMQ_POLLIN, 0}, {m_back.handle(), 0, ZMQ_POLLIN, 0}};
            zmq::poll(items, 2, 5ms);
            std::vector<zmq::message_t> parts;
            if ((items[0].revents & ZMQ_POLLIN) != 0 && receive_all(m_front, parts) && parts.size() == 3) {
                last_identity.copy(parts[0]);
                m_back.send(parts[1], zmq::send_flags::sndmore);
                m_back.send(parts[2], zmq::send_flags::none);
            }
            parts.clear();
            if ((items[1].revents & ZMQ_POLLIN) != 0 && receive_all(m_back, parts) && parts.size() == 2) {
                zmq::message_t identity;
                identity.copy(last_identity);
                m_front.send(identity, zmq::send_flags::sndmore);
                m_front.send(parts[0], zmq::send_flags::sndmore);
                m_front.send(parts[1], zmq::send_flags::none);
            }
        }
    }

    static bool receive_all(zmq::socket_t& socket, std::vector<zmq::message_t>& parts) {
        do {
            zmq::message_t part;
            if (!socket.recv(part, zmq::recv_flags::dontwait)) {
                return false;
            }
            parts.push_back(std::move(part));
        } while (parts.back().more());
        return true;
    }

    zmq::context_t m_context{1};
    zmq::socket_t m_front;
    zmq::socket_t m_back;
    std::string m_address;
    std::atomic<bool> m_cut{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A client cut off mid-stream, for as long as the server keeps its
// connection or for longer: either it goes on where it was, or it finds
// itself forgotten, connects again and passes again what the server had not
// given back; every read comes back, none twice.
TEST(StandInServerQuiet, AClientCutOffGetsEveryReadBackOnce) {
    struct Row {
        const char* name;
        std::chrono::milliseconds quiet;
        std::size_t connections;
    };
    const Row rows[] = {
            {"kept", QUIET_LIMIT, 1},
            {"forgotten", QUIET_LIMIT + 1ms, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StandInServer server;
        TestClock clock;
        clock.use_for(server);
        server.set_quiet_limit(QUIET_LIMIT);
        trellum_testing::CallingOptions options;
        // Small enough that the client meets the bound as well.
        options.max_held_bytes = 200 * trellum_testing::HELD_BYTES_PER_READ;
        trellum_testing::ReadCalling calling(server, options);
        CuttableLink link(server);

        constexpr std::uint64_t READS = 3000;
        interfaces::ReadList reads;
        for (std::uint64_t tag = 1; tag <= READS; ++tag) {
            reads.push_back(engine_test::make_read(tag, 400 + tag % 700));
        }
        engine_test::ClientSettings settings;
        settings.block_size = 20000;
        settings.request_timeout_ms = 20000;  // the cut ends long before the client would give up
        auto client = std::make_unique<trellum::Client>(settings.block_size, settings.max_queue,
                                                        settings.max_read_failures, settings.moves, nullptr);
        client->set_reconnect_timeout(30);
        client->connect(link.address(), settings.request_timeout_ms, 5, engine_test::basic_connection_info());
        ASSERT_EQ(client->get_connection_state().get_status(), trellum::ClientStatus::connected);
        bool passed = false;
        std::thread passing([&] { passed = engine_test::pass_all(*client, reads); });

        // Mid-stream: some reads back, others held, more to pass.
        interfaces::ReadList back;
        EXPECT_TRUE(eventually([&] {
            client->get_completed_reads(back, interfaces::ReadPriority::medium);
            return back.size() >= READS / 3 && calling.totals().held_bytes > 0;
        }));
        link.cut();
        clock.advance(row.quiet);
        if (row.connections > 1) {
            EXPECT_TRUE(eventually([&] { return server.session_ids().empty(); }));
        } else {
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(server.session_ids().size(), 1u);
        }
        link.mend();

        passing.join();
        EXPECT_TRUE(passed);
        client->set_no_more_data();
        interfaces::ReadList rest = engine_test::collect(*client, READS - back.size());
        back.splice(back.end(), rest);
        EXPECT_TRUE(client->finish_by(30));
        client->get_completed_reads(back, interfaces::ReadPriority::medium);

        std::map<std::uint64_t, int> times;
        for (const auto& read : back) {
            EXPECT_TRUE(engine_test::is_called(read)) << read.read_tag;
            ++times[read.read_tag];
        }
        EXPECT_EQ(times.size(), READS);
        EXPECT_TRUE(std::all_of(times.begin(), times.end(), [](const auto& entry) { return entry.second == 1; }));
        EXPECT_EQ(server.connections().size(), row.connections);
    }
}

}  // namespace
