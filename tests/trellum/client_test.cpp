#include "trellum/client.h"

#include "common/logger_utils.h"
#include "common/state_logger.h"
#include "tests/common/logging_capture.h"
#include "testing/server_model.h"
#include "tests/trellum/engine_fixture.h"
#include "trellum/read_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_test::ClientSettings;
using engine_test::collect;
using engine_test::connected_client;
using engine_test::is_called;
using engine_test::make_read;
using engine_test::pass_all;
using engine_test::tally;
using interfaces::ReadList;
using trellum::ClientQueueReadsResult;
using trellum::ClientStatus;
using trellum::ConnectionError;
using trellum_testing::ReadCalling;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

// Counts over the server's whole request history, set-up included, so a count of 1 also proves
// that a request was not repeated later.
std::size_t count_of(const StandInServer& server, ipc_tools::MessageType kind) {
    std::size_t count = 0;
    for (const auto kind_seen : server.request_kinds()) {
        count += kind_seen == kind ? 1 : 0;
    }
    return count;
}

// Sends reads on both sides of each size limit through one client, then checks the results, the
// final requests and the state report. The results are collected after finish_by has disconnected
// the client, so they must outlive the connection.
TEST(Client, StreamsReadsOfEveryShapeAndReportsItsState) {
    StandInServer server;
    ReadCalling calling(server);
    ClientSettings settings;
    // Set low so that the lengths below fall around it: 1000 just fits one block, 1001 is the
    // first to need a second, and 2500 needs three.
    settings.block_size = 1000;
    auto client = connected_client(server, settings);
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    EXPECT_EQ(client->get_connected_info().client_uid, "client-1");

    // Short reads go straight back, reads under the block size travel in
    // batches, longer ones alone in several blocks.
    ReadList reads;
    const std::uint64_t lengths[] = {50, 99, 100, 400, 700, 1000, 1001, 2500, 300, 300};
    for (std::uint64_t tag = 1; tag <= 200; ++tag) {
        // The tag picks the length: tag 1 takes 99, tag 9 takes 300 and tag 10 wraps round to 50.
        // Over 200 tags each of the ten positions is used 20 times.
        reads.push_back(make_read(tag, lengths[tag % 10]));
    }
    ASSERT_EQ(client->pass_reads(reads, 10000), ClientQueueReadsResult::success);
    // On success the client has taken the reads out of the caller's list, which is why the list
    // can be used again at the end of the test.
    EXPECT_TRUE(reads.empty());
    EXPECT_TRUE(client->finish_by(20));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    EXPECT_EQ(count_of(server, ipc_tools::DISCONNECT), 1u);
    EXPECT_EQ(count_of(server, ipc_tools::NO_MORE_DATA), 1u);

    const ReadList back = collect(*client, 200);
    ASSERT_EQ(back.size(), 200u);
    // 200 results alone could hide one read lost and another returned twice; a count of 1 for each
    // key rules that out.
    for (const auto& [tags, count] : tally(back)) {
        EXPECT_EQ(count, 1) << tags.first;
    }
    for (const auto& read : back) {
        const std::uint64_t duration = read.metadata.get<read_data::duration>();
        // The limit is exact: a read of 99 comes back uncalled, one of 100 called.
        EXPECT_EQ(is_called(read), duration >= 100) << read.read_tag;
    }

    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::StateLogger logger(records);
    client->report_state(logger);
    std::vector<std::string> names;
    for (const auto& record : records) {
        names.push_back(record.name);
    }
    // Vectors compare element by element, so the order of the report counts as well as the names,
    // down to the trailing space in "m_block_size ". ReadBuffer is expected twice, the second time
    // at the very end.
    EXPECT_EQ(names, (std::vector<std::string>{"m_client_connection_state", "m_accept_data", "m_max_read_failures",
                                               "ReadBuffer", "m_queued_reads (awaiting pushing to server)",
                                               "m_num_samples_in_queued_reads",
                                               "m_message_queue_in (awaiting sending to server)",
                                               "m_submitted_reads (pushed to server not yet pulled)",
                                               "m_reads_out (output queue of reads from server)",
                                               "m_max_input_queue_size", "m_block_size ", "m_connection_id ",
                                               "ReadBuffer"}));
    // pass_read needs a named holder to work on, and emplace_back returns a reference to the
    // element it has just added. The client has finished by now, so even a valid read is turned
    // away.
    EXPECT_EQ(client->pass_read(reads.emplace_back(make_read(500, 200)), 0), ClientQueueReadsResult::not_accepting_reads);
}

// Reads may be handed over before connect has returned. They must be accepted while the
// configuration is still loading and sent once the connection stands.
TEST(Client, ReadsPassedWhileConnectIsRunningAreStreamed) {
    StandInServer server;
    ReadCalling calling(server);
    // The first LOAD_CONFIG is answered with LOADING, which holds the set-up open long enough to
    // pass reads in the middle of it.
    server.set_loading(ipc_tools::LOAD_CONFIG, 1);
    trellum::Client client(256000, 10, 10, false, nullptr);
    client.set_reconnect_timeout(5);
    // connect blocks until the set-up is over, so it gets a thread of its own. The thread uses
    // client and server by reference and is joined before either goes away.
    std::thread connecting([&] {
        client.connect(server.address(), engine_test::REQUEST_TIMEOUT_MS, 5, engine_test::basic_connection_info());
    });
    // The worker is up and waiting for the configuration to load.
    ASSERT_TRUE(server.wait_for_requests(2, engine_test::GENEROUS));
    interfaces::ReadHolder short_read = make_read(1, 40);
    interfaces::ReadHolder long_read = make_read(2, 4000);
    EXPECT_EQ(client.pass_read(short_read, 1000), ClientQueueReadsResult::success);
    EXPECT_EQ(client.pass_read(long_read, 1000), ClientQueueReadsResult::success);
    connecting.join();
    ASSERT_EQ(client.get_connection_state().get_status(), ClientStatus::connected);
    EXPECT_TRUE(client.finish_by(20));
    const ReadList back = collect(client, 2);
    ASSERT_EQ(back.size(), 2u);
    // The two results may come back in either order, so both ends of the list are looked at.
    EXPECT_TRUE(is_called(back.back()) || is_called(back.front()));
}

// The tag 2^32 + 5 keeps only 5 in its low 32 bits. Cut short, it would be taken for the first
// read, so the client has to throw instead.
TEST(Client, TagsBeyondThirtyTwoBitsAreRefusedNotCutShort) {
    StandInServer server;
    ReadCalling calling(server);
    auto client = connected_client(server);
    interfaces::ReadHolder first = make_read(5, 500);
    interfaces::ReadHolder wide = make_read((std::uint64_t{1} << 32) + 5, 500);
    ASSERT_EQ(client->pass_read(first, 1000), ClientQueueReadsResult::success);
    EXPECT_THROW(client->pass_read(wide, 1000), trellum::ReadRefusedError);
    // A refused read stays whole in the caller's hands: its metadata must not have been moved out
    // before the tag was checked.
    EXPECT_TRUE(wide.metadata.exists("read_id"));
    EXPECT_TRUE(client->finish_by(20));
    const ReadList back = collect(*client, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.front().metadata.get_as_string("read_id"), "read-5");
}

// A refusal by the server is final: the worker reports one error, stops accepting reads and leaves
// the client in the error status until disconnect is called.
TEST(Client, ARefusedConfigurationEndsTheWorkerAtOnce) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // Must exist before the client connects, since the record looked for is written during the
    // set-up.
    logging_test::CapturedRecords captured;
    StandInServer server;
    auto client = connected_client(server, ClientSettings(), engine_test::basic_connection_info("no_such_config"));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::error);
    const trellum::ErrorState error = client->get_connection_state().get_error_state();
    EXPECT_EQ(error.code, ConnectionError::basecall_config_unavailable);
    std::vector<logging_test::Record> errors;
    for (const auto& record : captured.records()) {
        if (record.channel == "error") {
            errors.push_back(record);
        }
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "Connection error. " + trellum::to_string(error));
    // The full signature is compared, so renaming worker_loop or changing its parameters means
    // changing this text too.
    EXPECT_EQ(errors[0].function, "void trellum::Client::worker_loop()");
    interfaces::ReadHolder read = make_read(1, 500);
    EXPECT_EQ(client->pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_TRUE(read.metadata.exists("read_id"));
    // The set-up failed before CONNECT, so there is no registration to take back. disconnect still
    // has to move the status from error to disconnected.
    EXPECT_EQ(count_of(server, ipc_tools::DISCONNECT), 0u);
    client->disconnect();
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
}

// A server that refuses at once for the whole window: the attempts are paced,
// not spun, and the worker ends with timed_out and no DISCONNECT.
TEST(Client, FastFailuresArePacedThroughTheReconnectWindow) {
    StandInServer server;
    server.set_reply(ipc_tools::HEARTBEAT_PING, Reply::message(ipc_tools::CLIENT_NOT_RECOGNISED));
    ClientSettings settings;
    settings.reconnect_timeout_s = 1;
    auto client = connected_client(server, settings);
    // The status is read without any waiting, so the test relies on connected_client returning
    // only after the window has run out.
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::error);
    EXPECT_EQ(client->get_connection_state().get_error_state().code, ConnectionError::timed_out);
    // One attempt per pause at most (100 ms) in a one-second window.
    const std::size_t attempts = count_of(server, ipc_tools::HEARTBEAT_PING);
    // At least two attempts prove that there was a retry. A pause of 100 ms in a window of 1000 ms
    // gives about ten, and the upper bound leaves some room above that; a loop without pauses
    // would go far beyond it.
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, 15u);
    EXPECT_EQ(count_of(server, ipc_tools::DISCONNECT), 0u);
}

// The server takes the reads but does not return them, so finish_by runs into its limit. It then
// returns false, yet still disconnects and hands every read back uncalled.
TEST(Client, FinishGivesUpOnHeldReadsAndHandsThemBackUncalled) {
    StandInServer server;
    trellum_testing::CallingOptions options;
    options.hold_reads = true;
    ReadCalling calling(server, options);
    auto client = connected_client(server);
    ReadList reads;
    for (std::uint64_t tag = 1; tag <= 5; ++tag) {
        reads.push_back(make_read(tag, 3000));
    }
    ASSERT_TRUE(pass_all(*client, reads));
    EXPECT_FALSE(client->finish_by(1));
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    const ReadList back = collect(*client, 5);
    ASSERT_EQ(back.size(), 5u);
    for (const auto& read : back) {
        EXPECT_FALSE(is_called(read));
    }
}

// The callback below captures nothing, so its findings leave through these variables. The first
// two are atomic because the worker writes them while the test thread reads them.
std::atomic<int> g_callback_runs{0};
std::atomic<bool> g_callback_on_other_thread{false};
// Needs no atomic: it is set before the client is created, and so before the worker that reads it
// can start.
std::thread::id g_test_thread;

TEST(Client, TheThreadStartCallbackRunsOnceOnTheWorker) {
    StandInServer server;
    g_test_thread = std::this_thread::get_id();
    trellum::Client client(256000, 10, 10, false, [] {
        ++g_callback_runs;
        g_callback_on_other_thread = std::this_thread::get_id() != g_test_thread;
    });
    client.connect(server.address(), engine_test::REQUEST_TIMEOUT_MS, 5, engine_test::basic_connection_info());
    client.disconnect();
    EXPECT_EQ(g_callback_runs, 1);
    EXPECT_TRUE(g_callback_on_other_thread);
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::disconnected);
    EXPECT_EQ(count_of(server, ipc_tools::DISCONNECT), 1u);
}

// Each size is checked in the constructor, and the exact text tells which one was at fault. The
// row with two zeros fixes the order: the queue size is reported before the block size.
TEST(Client, ZeroSizesAreRefusedWhereTheyAreGiven) {
    struct Case {
        std::uint64_t block_size;
        std::uint64_t max_queue;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, 10, "The block size must be at least 1."},
        {256000, 0, "The maximum input queue size must be at least 1."},
        {0, 0, "The maximum input queue size must be at least 1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            trellum::Client client(c.block_size, c.max_queue, 10, false, nullptr);
            // Reached only if the constructor accepted the sizes; without it a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << "constructed";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    // The smallest sizes, and no resubmissions at all, are fine.
    trellum::Client smallest(1, 1, 0, false, nullptr);
    EXPECT_EQ(smallest.get_connection_state().get_status(), ClientStatus::disconnected);
}

// Without a worker there is nothing to wait for, so finish_by succeeds even with a limit of 0, and
// disconnect leaves the status as it was.
TEST(Client, BeforeConnectNothingIsAccepted) {
    trellum::Client client(256000, 10, 10, false, nullptr);
    interfaces::ReadHolder read = make_read(1, 500);
    EXPECT_EQ(client.pass_read(read, 0), ClientQueueReadsResult::not_accepting_reads);
    EXPECT_EQ(client.num_completed_reads(), 0u);
    EXPECT_TRUE(client.finish_by(0));
    client.disconnect();
    EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::disconnected);
}

}  // namespace
