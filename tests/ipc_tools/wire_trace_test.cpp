// What the request broker and the handshake records trace. Tracing is
// process-wide and each class resolves its domains once, so this executable
// enables the domains before anything of the wire is used.

#include "ipc_tools/connection_info.h"
#include "ipc_tools/request_broker.h"

#include "testing/stand_in_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace {

namespace tracing = common::diagnostics::tracing;
using namespace ipc_tools;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

// Collects trace lines through a custom writer into storage shared by the whole suite. A test runs
// its calls, then takes the lines gathered since the last take_lines and looks for the expected
// ones.
class WireTrace : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The writer goes in before the domains are switched on, so lines of these domains have
        // somewhere to go from the start.
        tracing::testability::set_custom_trace_writer([](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex());
            collected().push_back(line);
        });
        tracing::testability::set_enabled_trace_domains(
                "ipc_tools::RequestBroker, hftrace::ipc_tools::RequestBroker, ipc_tools::ConnectedInfo, "
                "ipc_tools::ConnectionInfo");
    }

    static void TearDownTestSuite() {
        // Flushed while the collecting writer is still installed, so that pending lines do not
        // reach the empty one that replaces it.
        tracing::flush();
        tracing::testability::set_custom_trace_writer({});
    }

    // Each collected line cut to what follows the thread text; collected lines
    // are consumed.
    static std::vector<std::string> take_lines() {
        // Flush before taking the lock: the writer locks the same non-recursive mutex, so a flush
        // that ran or waited for it under the lock would hang.
        tracing::flush();
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> tails;
        for (const auto& line : collected()) {
            const auto thread = line.find("thread:");
            // From "... thread:42 ipc_tools::X [TRACE]  y" this keeps "ipc_tools::X [TRACE]  y".
            // If no space follows the thread text, find gives npos, npos + 1 wraps to 0 and the
            // line stays whole.
            tails.push_back(thread == std::string::npos ? line : line.substr(line.find(' ', thread) + 1));
        }
        collected().clear();
        return tails;
    }

    // Compares whole lines, so the blank after [ENTER] and the two after [TRACE] in the expected
    // texts count.
    static bool has(const std::vector<std::string>& lines, const std::string& expected) {
        return std::find(lines.begin(), lines.end(), expected) != lines.end();
    }

private:
    // A function-local static is built on first use, so the writer cannot meet it before its
    // construction.
    static std::mutex& mutex() {
        static std::mutex the_mutex;
        return the_mutex;
    }
    static std::vector<std::string>& collected() {
        static std::vector<std::string> lines;
        return lines;
    }
};

TEST_F(WireTrace, BrokerTracesConnectionsPollsAndFailures) {
    StandInServer server;
    RequestBroker broker;
    // The answered ping and the silent LOAD_CONFIG below share this time-out:
    // four polls of a second keep the ping safe on a loaded machine.
    broker.prepare_connection(server.address(), 1000);
    auto lines = take_lines();
    const std::string address = "tcp://" + server.address();
    EXPECT_TRUE(has(lines, "ipc_tools::RequestBroker::prepare_connection [ENTER] "));
    EXPECT_TRUE(has(lines, "ipc_tools::RequestBroker::reset [TRACE]  connecting with string: " + address));
    EXPECT_TRUE(has(lines, "hftrace::ipc_tools::RequestBroker::send_request [TRACE]  HEARTBEAT_PING"));
    EXPECT_TRUE(has(lines, "hftrace::ipc_tools::RequestBroker::fetch_and_validate_reply [TRACE]  HEARTBEAT_ECHO"));
    // Only the start is compared, because the values of the poll item that follow are not fixed.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("hftrace::ipc_tools::RequestBroker::send_request [TRACE]  num events: 1. zmq::pollitem_t: ", 0) ==
               0;
    }));

    server.script(LOAD_CONFIG, {Reply::silence()});
    Message request(LOAD_CONFIG, "", 0, "cfg");
    Message reply;
    EXPECT_THROW(broker.send_request(request, reply), TimeoutError);
    lines = take_lines();
    EXPECT_TRUE(has(lines, "ipc_tools::RequestBroker::send_request [TRACE]  Timeout waiting for reply to request: "
                           "LOAD_CONFIG"));

    // From here a ping is answered with SUCCESS in place of the echo, so do_ping_server rejects
    // the answer and prepare_connection ends in a TimeoutError although the server replies.
    server.set_reply(HEARTBEAT_PING, Reply::message(SUCCESS));
    EXPECT_THROW(broker.prepare_connection(server.address(), 5000), TimeoutError);
    lines = take_lines();
    EXPECT_TRUE(has(lines, "ipc_tools::RequestBroker::do_ping_server [TRACE]  invalid response: SUCCESS"));
    EXPECT_TRUE(has(lines, "ipc_tools::RequestBroker::prepare_connection [TRACE]  Failed to establish connection "
                           "with address: " +
                                   address));
}

TEST_F(WireTrace, HandshakeRecordsTraceTheirTexts) {
    ConnectedInfo info;
    info.client_uid = "7";
    const std::string text = info.create_message_string();
    // The same text serves twice as the expected trace: create_message_string traces what it
    // returns, parse what it is given.
    ConnectedInfo::parse(text);
    std::string error;
    // The result and `error` are not looked at; the case is about the traced input alone.
    ConnectionInfo::parse("cfg:>client_name=x", error);
    const auto lines = take_lines();
    EXPECT_TRUE(has(lines, "ipc_tools::ConnectedInfo::create_message_string [TRACE]  " + text));
    EXPECT_TRUE(has(lines, "ipc_tools::ConnectedInfo::parse [TRACE]  " + text));
    EXPECT_TRUE(has(lines, "ipc_tools::ConnectionInfo::parse [TRACE]  cfg:>client_name=x"));
}

}  // namespace
