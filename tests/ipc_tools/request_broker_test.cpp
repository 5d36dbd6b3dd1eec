// The request broker against the stand-in server: time-outs, the sorting of
// replies into exceptions, heartbeats and address handling.

#include "ipc_tools/request_broker.h"
#include "common/logger_utils.h"

#include "testing/stand_in_server.h"
#include "tests/ipc_tools/wire_test_helpers.h"
#include "tests/signal_interrupter.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

namespace {

using namespace ipc_tools;
using trellum_testing::Reply;
using trellum_testing::StandInServer;
using trellum_testing::Transport;

// Per poll. Generous for every answer that does come; a silent server costs
// four of them. The time-out set with a connection also covers its ping, which
// is answered: where a request after it is left silent, a second per poll
// still gives the ping four seconds on a loaded machine.
constexpr std::uint32_t TIMEOUT_MS = 5000;
constexpr std::uint32_t SHORT_TIMEOUT_MS = 1000;

template <typename Exception>
std::string failure_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("wrong exception: ") + error.what();
    }
    return "no exception";
}

Message load_config() {
    return Message(LOAD_CONFIG, "", 0, "cfg");
}

std::vector<std::uint8_t> corrupt_reply() {
    auto bytes = trellum_testing::simple_message_bytes(SUCCESS, "", 0, "");
    // The root offset points far outside the buffer; the identifier stays.
    bytes[0] = 0xf0;
    bytes[1] = 0xff;
    return bytes;
}

TEST(RequestBroker, AddressesAreNormalisedAsDocumented) {
    struct Case {
        const char* given;
        const char* expected;
    };
    const Case cases[] = {
            {"ipc:///tmp/server", "ipc:///tmp/server"},
            {"inproc://server", "inproc://server"},
            {"server1:5555", "tcp://server1:5555"},
            {"5555", "tcp://localhost:5555"},
            {"", "tcp://localhost:"},
            {"ipc:/", "tcp://ipc:/"},
            {"tcp://server1:5555", "tcp://server1:5555"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(RequestBroker::generate_server_address(c.given), c.expected);
    }
    // The natural full form reaches the server (no second scheme in front).
    StandInServer server;
    RequestBroker broker;
    EXPECT_NO_THROW(broker.prepare_connection("tcp://" + server.address(), TIMEOUT_MS));
}

TEST(RequestBroker, ConnectsOverEveryAddressForm) {
    for (const Transport transport : {Transport::tcp_loopback, Transport::ipc}) {
        StandInServer server(transport);
        SCOPED_TRACE(server.address());
        RequestBroker broker;
        broker.prepare_connection(server.address(), TIMEOUT_MS);

        // Scripted: a script answers whether or not the server knows "conn".
        server.script(PASS_READ_BATCH, {Reply::message(NOT_READY)});
        flatbuffers::FlatBufferBuilder builder;
        const auto batch = tarpon_ipc::CreateReadBatchData(builder, 0);
        ipc_tools::finish_message_data(builder, "conn", tarpon_ipc::Content_ReadBatchData, batch.Union());
        Message request(builder);
        Message reply;
        broker.send_request(request, reply);
        // Not a failure: the caller decides what NOT_READY means.
        EXPECT_EQ(reply.get_type(), NOT_READY);
        EXPECT_TRUE(request.empty());
        EXPECT_EQ(request.get_type(), UNSET);

        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].kind, HEARTBEAT_PING);
        EXPECT_EQ(requests[0].client_id, "0");
        EXPECT_EQ(requests[1].kind, PASS_READ_BATCH);
        EXPECT_EQ(requests[1].client_id, "conn");
    }
    // A bare port reaches the loopback host.
    StandInServer server;
    const std::string port = server.address().substr(server.address().rfind(':') + 1);
    RequestBroker broker;
    EXPECT_NO_THROW(broker.prepare_connection(port, TIMEOUT_MS));
}

TEST(RequestBroker, SilentServerTimesOutAfterFourPolls) {
    StandInServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), SHORT_TIMEOUT_MS);
    server.script(LOAD_CONFIG, {Reply::silence()});

    const auto start = std::chrono::steady_clock::now();
    Message request = load_config();
    Message reply;
    EXPECT_EQ(failure_text<TimeoutError>([&] { broker.send_request(request, reply); }),
              "Timeout waiting for reply to request: LOAD_CONFIG");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Four full waits; ZeroMQ's poll never returns early without an event.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4 * SHORT_TIMEOUT_MS - 4));

    // The socket still waits for that reply: the next send fails until the
    // connection is prepared again.
    Message next = load_config();
    EXPECT_THROW(broker.send_request(next, reply), zmq::error_t);
    broker.prepare_connection(server.address(), TIMEOUT_MS);
    server.set_reply(LOAD_CONFIG, Reply::message(SUCCESS));
    Message again = load_config();
    broker.send_request(again, reply);
    EXPECT_EQ(reply.get_type(), SUCCESS);
}

void ignore_signal(int) {}

TEST(RequestBroker, InterruptedPollsDoNotCount) {
    StandInServer server;
    RequestBroker broker;
    constexpr std::uint32_t POLL_MS = SHORT_TIMEOUT_MS;
    broker.prepare_connection(server.address(), TIMEOUT_MS);
    server.script(LOAD_CONFIG, {Reply::silence()});
    broker.prepare_connection(server.address(), POLL_MS);

    // Three interruptions well inside what four counted polls would last;
    // the handler's lack of SA_RESTART makes each one interrupt the poll.
    const pid_t waiting = signal_test::this_thread_id();
    signal_test::SignalInterrupter interrupter(SIGUSR1, ignore_signal, std::chrono::milliseconds(POLL_MS / 3),
                                               [waiting] { return waiting; }, 3);
    ASSERT_TRUE(interrupter.installed());
    const auto start = std::chrono::steady_clock::now();
    Message request = load_config();
    Message reply;
    EXPECT_EQ(failure_text<TimeoutError>([&] { broker.send_request(request, reply); }),
              "Timeout waiting for reply to request: LOAD_CONFIG");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Counting an interrupted poll would end the wait before four full polls.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4 * POLL_MS - 4));
}

TEST(RequestBroker, SignalsMoreFrequentThanThePollDoNotProlongTheWait) {
    StandInServer server;
    RequestBroker broker;
    constexpr std::uint32_t POLL_MS = SHORT_TIMEOUT_MS;
    broker.prepare_connection(server.address(), POLL_MS);
    server.script(LOAD_CONFIG, {Reply::silence()});

    // A profiler's timer: a signal every 50 ms, for up to 20 s. An interrupted
    // poll that started afresh would wait until the signals stop.
    const pid_t waiting = signal_test::this_thread_id();
    signal_test::SignalInterrupter interrupter(SIGUSR1, ignore_signal, std::chrono::milliseconds(50),
                                               [waiting] { return waiting; }, 400);
    ASSERT_TRUE(interrupter.installed());
    const auto start = std::chrono::steady_clock::now();
    Message request = load_config();
    Message reply;
    EXPECT_EQ(failure_text<TimeoutError>([&] { broker.send_request(request, reply); }),
              "Timeout waiting for reply to request: LOAD_CONFIG");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(4 * POLL_MS - 4));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
}

TEST(RequestBroker, AStopCheckEndsTheWaitAndTheLastRequestStillGoesOut) {
    StandInServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), TIMEOUT_MS);
    server.script(LOAD_CONFIG, {Reply::silence()});
    std::atomic<bool> stop{false};
    const RequestBroker::StopCheck stop_check = [&stop] { return stop.load(); };

    // Four polls of 5 s; the stop comes once the request has arrived.
    std::thread stopper([&] {
        server.wait_for_requests(2, std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    Message request = load_config();
    Message reply;
    EXPECT_EQ(failure_text<Stopped>([&] { broker.send_request(request, reply, stop_check); }),
              "Stopped waiting for reply to request: LOAD_CONFIG");
    stopper.join();
    // Well under the 20 s of four polls.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Once stopped, nothing more goes out.
    Message next = load_config();
    EXPECT_EQ(failure_text<Stopped>([&] { broker.send_request(next, reply, stop_check); }),
              "Stopped before sending request: LOAD_CONFIG");
    EXPECT_EQ(failure_text<Stopped>([&] { broker.do_ping_server("conn", stop_check); }),
              "Stopped before sending request: HEARTBEAT_PING");
    EXPECT_EQ(failure_text<Stopped>([&] { broker.prepare_connection(server.address(), TIMEOUT_MS, stop_check); }),
              "Stopped before sending request: HEARTBEAT_PING");
    EXPECT_EQ(server.request_count(), 2u);

    // The last request replaces the socket that still waits for LOAD_CONFIG's
    // reply, whatever the stop says.
    broker.prepare_connection(server.address(), TIMEOUT_MS);
    server.script(LOAD_CONFIG, {Reply::silence()});
    Message stuck = load_config();
    stop = false;
    std::thread stopper_again([&] {
        server.wait_for_requests(4, std::chrono::seconds(60));
        stop = true;
    });
    EXPECT_THROW(broker.send_request(stuck, reply, stop_check), Stopped);
    stopper_again.join();
    server.script(DISCONNECT, {Reply::message(DISCONNECTED)});
    Message disconnect(DISCONNECT, "conn", 0, "");
    broker.send_last_request(disconnect, reply);
    EXPECT_EQ(reply.get_type(), DISCONNECTED);

    // One reply wait, not four, for a silent server.
    constexpr std::uint32_t LONG_MS = 2000;
    broker.prepare_connection(server.address(), LONG_MS);
    server.script(DISCONNECT, {Reply::silence()});
    const auto silent_start = std::chrono::steady_clock::now();
    Message unanswered(DISCONNECT, "conn", 0, "");
    EXPECT_EQ(failure_text<TimeoutError>([&] { broker.send_last_request(unanswered, reply); }),
              "Timeout waiting for reply to request: DISCONNECT");
    const auto silent_took = std::chrono::steady_clock::now() - silent_start;
    EXPECT_GE(silent_took, std::chrono::milliseconds(LONG_MS - 4));
    // Four would take 8 s.
    EXPECT_LT(silent_took, std::chrono::milliseconds(3 * LONG_MS));
}

TEST(RequestBroker, UnusableRepliesBecomeExceptions) {
    StandInServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), TIMEOUT_MS);
    server.script(LOAD_CONFIG, {
                                       Reply::message(BAD_REQUEST, "no such configuration"),
                                       Reply::message(BAD_REQUEST),
                                       Reply::garbage({1, 2, 3, 4, 5}),
                                       Reply::wrong_identifier(SUCCESS),
                                       Reply::garbage(corrupt_reply()),
                                       Reply::message(CLIENT_NOT_RECOGNISED),
                                       // A reply without content is no valid reply either.
                                       Reply::garbage(wire_test::content_type_without_value(2)),
                               });
    Message reply;
    auto send = [&] {
        Message request = load_config();
        broker.send_request(request, reply);
    };
    EXPECT_EQ(failure_text<BadRequest>(send), "Bad request message: LOAD_CONFIG. no such configuration");
    EXPECT_EQ(failure_text<BadRequest>(send), "Bad request message: LOAD_CONFIG. ");
    EXPECT_EQ(failure_text<BadReply>(send), "Could not interpret message from server for request: LOAD_CONFIG. Reply: UNSET");
    EXPECT_EQ(failure_text<BadReply>(send),
              "Could not interpret message from server for request: LOAD_CONFIG. Reply: INVALID_PROTOCOL");
    EXPECT_EQ(failure_text<BadReply>(send),
              "Error parsing reply from server for request: LOAD_CONFIG. Invalid MessageData in Message.");
    EXPECT_EQ(failure_text<TimeoutError>(send),
              "Received CLIENT_NOT_RECOGNISED from server. Treating as a server restart.");
    EXPECT_EQ(failure_text<BadReply>(send), "Could not interpret message from server for request: LOAD_CONFIG. Reply: UNSET");

    // Each of those replies was received, so the socket sends again without a
    // new connection.
    server.set_reply(LOAD_CONFIG, Reply::message(SUCCESS));
    send();
    EXPECT_EQ(reply.get_type(), SUCCESS);
}

TEST(RequestBroker, PingsAnsweredWronglyFail) {
    StandInServer server;
    server.script(HEARTBEAT_PING, {Reply::message(SUCCESS)});
    RequestBroker broker;
    EXPECT_EQ(failure_text<TimeoutError>([&] { broker.prepare_connection(server.address(), TIMEOUT_MS); }),
              "Failed to establish connection with address: tcp://" + server.address());

    // Once connected, a wrong answer to a heartbeat is an invalid response.
    server.script(HEARTBEAT_PING, {Reply::message(HEARTBEAT_ECHO), Reply::message(SUCCESS)});
    broker.prepare_connection(server.address(), TIMEOUT_MS);
    EXPECT_EQ(failure_text<InvalidResponse>([&] { broker.do_ping_server("conn-7"); }),
              "invalid response from server, expected: HEARTBEAT_ECHO, received: SUCCESS");
}

TEST(RequestBroker, PingsOnlyAfterASecondOfQuiet) {
    StandInServer server;
    RequestBroker broker;
    auto clock = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    broker.set_time_source_for_testing([&clock] { return clock; });
    // Scripted echoes: the server knows no connection "conn-1".
    server.script(HEARTBEAT_PING, {Reply::message(HEARTBEAT_ECHO), Reply::message(HEARTBEAT_ECHO)});
    broker.prepare_connection(server.address(), TIMEOUT_MS);  // sends at `clock`
    ASSERT_EQ(server.request_count(), 1u);

    clock += std::chrono::nanoseconds(999'999'999);
    broker.ping_server_if_quiet("conn-1");
    EXPECT_EQ(server.request_count(), 1u);

    clock += std::chrono::nanoseconds(1);
    broker.ping_server_if_quiet("conn-1");
    ASSERT_EQ(server.request_count(), 2u);
    EXPECT_EQ(server.requests()[1].kind, HEARTBEAT_PING);
    EXPECT_EQ(server.requests()[1].client_id, "conn-1");

    // That ping was a send too.
    broker.ping_server_if_quiet("conn-1");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(RequestBrokerDeathTest, RequestsNeedASocketAndAPayload) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // The server and ZeroMQ run threads: re-run the binary instead of forking.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RequestBroker unconnected;
    Message request = load_config();
    Message reply;
    EXPECT_DEATH(unconnected.send_request(request, reply),
                 "Contract violation\\. null socket\n(\\.\\./)*ipc_tools/request_broker\\.cpp:[0-9]+ "
                 "\"m_socket.get\\(\\) != nullptr\"");

    StandInServer server;
    RequestBroker broker;
    broker.prepare_connection(server.address(), TIMEOUT_MS);
    Message empty;
    EXPECT_DEATH(broker.send_request(empty, reply),
                 "Contract violation\\. invalid request\n(\\.\\./)*ipc_tools/request_broker\\.cpp:[0-9]+ "
                 "\"!request.empty\\(\\) && request.get_type\\(\\) != UNSET\"");
}

TEST(RequestBroker, PollResultText) {
    zmq_pollitem_t item{nullptr, 7, ZMQ_POLLIN, ZMQ_POLLIN};
    std::ostringstream pointer;
    pointer << item.socket;
    EXPECT_EQ(poll_result_as_string(1, item),
              "num events: 1. zmq::pollitem_t: socket[" + pointer.str() + "], fd[7], events[1], revents[1]");
}

}  // namespace
