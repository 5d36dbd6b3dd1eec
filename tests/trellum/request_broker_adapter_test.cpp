#include "trellum/request_broker_adapter.h"

#include "testing/stand_in_server.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <cerrno>
#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace trellum {

struct RequestBrokerAdapterTestAccess {
    static bool invoke(RequestBrokerAdapter& adapter, std::function<void()>& callable) {
        return adapter.invoke(callable);
    }
};

}  // namespace trellum

namespace {

using ipc_tools::Message;
using trellum::ConnectionError;
using trellum::RequestBrokerAdapter;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

// Per poll of a reply: short where the server stays silent, long where it
// answers (so that a slow sanitizer build never times out by accident).
constexpr std::uint32_t SHORT_TIMEOUT_MS = 50;
constexpr std::uint32_t LONG_TIMEOUT_MS = 5000;

void expect_error(const trellum::ErrorState& actual, ConnectionError code, const std::string& message) {
    EXPECT_EQ(actual.code, code);
    EXPECT_EQ(actual.message, message);
}

// The six kinds the adapter turns into codes, with their exact texts; a success
// after a failure clears the error state.
TEST(RequestBrokerAdapter, MapsTheSixFailureKindsToCodesAndTexts) {
    struct Case {
        const char* name;
        std::function<void()> failure;
        ConnectionError code;
        std::string message;
    };
    std::vector<Case> cases = {
        {"BadReply", [] { throw ipc_tools::BadReply("unreadable"); }, ConnectionError::bad_reply, "unreadable"},
        {"BadRequest", [] { throw ipc_tools::BadRequest("refused"); }, ConnectionError::bad_request, "refused"},
        {"TimeoutError", [] { throw ipc_tools::TimeoutError("no reply"); }, ConnectionError::timed_out, "no reply"},
        {"InvalidResponse", [] { throw ipc_tools::InvalidResponse("odd kind"); }, ConnectionError::invalid_response,
         "odd kind"},
        {"system_error",
         [] { throw std::system_error(EAGAIN, std::system_category(), "Client zmq_msg_send failed"); },
         ConnectionError::failed,
         "std::system_error[system:" + std::to_string(EAGAIN) + "] : Client zmq_msg_send failed: " +
                 std::system_category().message(EAGAIN)},
        {"zmq::error_t", [] { throw zmq::error_t(EINVAL); }, ConnectionError::failed,
         std::string("zmq::error_t : ") + zmq_strerror(EINVAL)},
    };
    RequestBrokerAdapter adapter;
    std::function<void()> success = [] {};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(trellum::RequestBrokerAdapterTestAccess::invoke(adapter, c.failure));
        expect_error(adapter.error_state(), c.code, c.message);
        EXPECT_TRUE(trellum::RequestBrokerAdapterTestAccess::invoke(adapter, success));
        expect_error(adapter.error_state(), ConnectionError::no_error, "");
    }
}

// Exceptions outside the six pass through and leave no error behind.
TEST(RequestBrokerAdapter, OtherExceptionsPassThroughUnchanged) {
    RequestBrokerAdapter adapter;
    std::function<void()> timeout = [] { throw ipc_tools::TimeoutError("earlier"); };
    EXPECT_FALSE(trellum::RequestBrokerAdapterTestAccess::invoke(adapter, timeout));

    std::function<void()> bad_alloc = [] { throw std::bad_alloc(); };
    EXPECT_THROW(trellum::RequestBrokerAdapterTestAccess::invoke(adapter, bad_alloc), std::bad_alloc);
    expect_error(adapter.error_state(), ConnectionError::no_error, "");

    std::function<void()> runtime = [] { throw std::runtime_error("plain"); };
    EXPECT_THROW(trellum::RequestBrokerAdapterTestAccess::invoke(adapter, runtime), std::runtime_error);
    expect_error(adapter.error_state(), ConnectionError::no_error, "");
}

// The broker's real failures, as the server causes them.
TEST(RequestBrokerAdapter, BrokerFailuresAgainstTheStandInServer) {
    StandInServer server;
    RequestBrokerAdapter adapter;

    // No answer to the set-up ping.
    server.script(ipc_tools::HEARTBEAT_PING, {Reply::silence()});
    EXPECT_FALSE(adapter.prepare_connection(server.address(), SHORT_TIMEOUT_MS));
    expect_error(adapter.error_state(), ConnectionError::timed_out,
                 "Failed to establish connection with address: tcp://" + server.address());

    // Taken before the ping goes out: the adapter's quiet time counts from
    // the send, and a loaded machine may answer the ping late.
    const auto prepared = std::chrono::steady_clock::now();
    ASSERT_TRUE(adapter.prepare_connection(server.address(), LONG_TIMEOUT_MS));
    expect_error(adapter.error_state(), ConnectionError::no_error, "");
    const auto pings = server.request_count();

    // Within a second of the last send nothing goes out. A loaded machine may
    // take longer to get here; then a ping under id "0" is simply echoed.
    EXPECT_TRUE(adapter.ping_server_if_quiet("0"));
    const bool still_quiet = std::chrono::steady_clock::now() - prepared < std::chrono::milliseconds(500);
    expect_error(adapter.error_state(), ConnectionError::no_error, "");
    if (still_quiet) {
        EXPECT_EQ(server.request_count(), pings);
    }

    server.script(ipc_tools::GET_CONFIGS, {Reply::message(ipc_tools::BAD_REQUEST, "no such thing"),
                                           Reply::garbage({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})});
    Message reply;
    Message request(ipc_tools::GET_CONFIGS, "", 0, "cfg");
    EXPECT_FALSE(adapter.send_request(request, reply));
    expect_error(adapter.error_state(), ConnectionError::bad_request, "Bad request message: GET_CONFIGS. no such thing");
    EXPECT_TRUE(request.empty());

    Message second(ipc_tools::GET_CONFIGS, "", 0, "cfg");
    EXPECT_FALSE(adapter.send_request(second, reply));
    EXPECT_EQ(adapter.error_state().code, ConnectionError::bad_reply);
    EXPECT_NE(adapter.error_state().message.find("GET_CONFIGS"), std::string::npos) << adapter.error_state().message;

    // A socket that missed its reply is replaced before the next request.
    ASSERT_TRUE(adapter.prepare_connection(server.address(), LONG_TIMEOUT_MS));
    server.script(ipc_tools::LOAD_CONFIG, {Reply::message(ipc_tools::LOADING)});
    Message load(ipc_tools::LOAD_CONFIG, "", 0, "cfg");
    EXPECT_TRUE(adapter.send_request(load, reply));
    EXPECT_EQ(reply.get_type(), ipc_tools::LOADING);

    // An address ZeroMQ refuses: the broker's ZeroMQ error.
    EXPECT_FALSE(adapter.prepare_connection("tcp://", SHORT_TIMEOUT_MS));
    EXPECT_EQ(adapter.error_state().code, ConnectionError::failed);
    EXPECT_EQ(adapter.error_state().message.rfind("zmq::error_t : ", 0), 0u) << adapter.error_state().message;
}

}  // namespace
