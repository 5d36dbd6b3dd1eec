// Whatever the server does wrong, every read handed in comes back to the
// caller exactly once, called or uncalled, and the client ends with the status
// and error its contract names; finish reports success only when every read
// came back called.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"
#include "tests/trellum/engine_fixture.h"
#include "trellum/read_buffer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using engine_test::ClientSettings;
using engine_test::is_called;
using engine_test::make_read;
using interfaces::ReadList;
using trellum::ClientStatus;
using trellum::ConnectionError;
using trellum_testing::CalledBlockFault;
using trellum_testing::CallingOptions;
using trellum_testing::ReadCalling;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

constexpr std::uint64_t NUM_READS = 30;
constexpr std::uint64_t LONG_READ = 7;  // the one read sent in several blocks
// The reply wait of the rows whose server leaves a request unanswered on
// purpose: short, since each such request costs four of them. The client
// reconnects after any time-out, so one that a loaded machine causes by
// accident only adds a reconnection; rows whose server answers everything
// keep the fixture's long wait.
constexpr std::uint32_t SILENCE_TIMEOUT_MS = 500;

// The server, its read calling and the client of one row.
struct World {
    std::optional<StandInServer> server;
    std::optional<ReadCalling> calling;
    std::unique_ptr<trellum::Client> client;

    std::size_t seen(ipc_tools::MessageType kind) const {
        std::size_t count = 0;
        for (const auto k : server->request_kinds()) {
            count += k == kind ? 1 : 0;
        }
        return count;
    }
    bool wait_for(ipc_tools::MessageType kind, std::size_t count) const {
        const auto deadline = std::chrono::steady_clock::now() + engine_test::GENEROUS;
        while (seen(kind) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Row {
    std::string name;
    // Before the client connects: faults, scripts, options.
    std::function<void(World&)> arrange = [](World&) {};
    // After the reads are passed, before finish.
    std::function<void(World&)> during = [](World&) {};
    CallingOptions options = [] {
        CallingOptions o;
        o.called_block_bases = 100;  // every read comes back in several blocks
        return o;
    }();
    // Long enough for every reconnection a row expects to succeed.
    std::int64_t reconnect_timeout_s = 30;
    std::uint32_t request_timeout_ms = engine_test::REQUEST_TIMEOUT_MS;
    std::uint64_t max_read_failures = 10;
    std::uint64_t finish_timeout_s = 20;
    // What the run ends with.
    ClientStatus status = ClientStatus::disconnected;
    ConnectionError code = ConnectionError::no_error;
    std::string message_prefix;  // the error text begins with it; empty: no text
    bool finished = true;        // finish_by's answer
    bool all_called = true;      // else at least one read came back uncalled
};

Row malformed(CalledBlockFault fault, ConnectionError code = ConnectionError::invalid_response,
              std::string prefix = "Malformed called block for read ") {
    Row row;
    row.name = std::string("called block: ") + trellum_testing::to_string(fault);
    row.arrange = [fault](World& w) { w.calling->inject_fault(fault); };
    row.status = ClientStatus::error;
    row.code = code;
    row.message_prefix = std::move(prefix);
    row.finished = false;
    row.all_called = false;
    return row;
}

Row failing(std::string name, std::function<void(World&)> arrange, ConnectionError code, std::string prefix) {
    Row row;
    row.name = std::move(name);
    row.arrange = std::move(arrange);
    row.status = ClientStatus::error;
    row.code = code;
    row.message_prefix = std::move(prefix);
    row.finished = false;
    row.all_called = false;
    return row;
}

Row recovering(std::string name, std::function<void(World&)> arrange) {
    Row row;
    row.name = std::move(name);
    row.arrange = std::move(arrange);
    return row;
}

// A row whose server leaves requests unanswered: the short reply wait.
Row unanswered(Row row) {
    row.request_timeout_ms = SILENCE_TIMEOUT_MS;
    return row;
}

std::vector<Row> rows() {
    using ipc_tools::MessageType;
    std::vector<Row> rows;
    // Recoverable: a time-out reconnects, the reads in flight are sent again.
    rows.push_back(unanswered(recovering("silence mid-stream", [](World& w) {
        w.server->fault(ipc_tools::GET_FIRST_CALLED_BLOCK, 4, Reply::silence());
        // The first attempt to reconnect is not answered either.
        w.server->fault(ipc_tools::HEARTBEAT_PING, 2, Reply::silence());
    })));
    rows.push_back(unanswered(recovering("a dropped reply to a batch", [](World& w) {
        w.server->fault(ipc_tools::PASS_READ_BATCH, 2, Reply::silence());
    })));
    {
        Row row = recovering("a server restart", [](World&) {});
        row.during = [](World& w) {
            ASSERT_TRUE(w.wait_for(ipc_tools::GET_FIRST_CALLED_BLOCK, 3));
            w.server->restart();
        };
        rows.push_back(row);
    }
    rows.push_back(recovering("NOT_READY on a first block", [](World& w) {
        w.server->fault(ipc_tools::PASS_READ_BATCH, 2, Reply::message(ipc_tools::NOT_READY));
        w.server->fault(ipc_tools::PASS_FIRST_RAW_BLOCK, 1, Reply::message(ipc_tools::NOT_READY));
    }));
    rows.push_back(failing(
            "NOT_READY on a later block",
            [](World& w) { w.server->fault(ipc_tools::PASS_NEXT_RAW_BLOCK, 1, Reply::message(ipc_tools::NOT_READY)); },
            ConnectionError::bad_reply,
            "Server accepted first block of read, but then rejected subsequent block for read: " +
                    std::to_string(LONG_READ)));
    {
        Row row = recovering("NONE_PENDING 1: the server lost every read", [](World&) {});
        row.options.lose_reads = true;
        row.finished = false;
        row.all_called = false;
        rows.push_back(row);
    }
    rows.push_back(failing(
            "garbage reply",
            [](World& w) {
                w.server->fault(ipc_tools::GET_FIRST_CALLED_BLOCK, 2,
                                Reply::garbage(std::vector<std::uint8_t>(64, 0x5a)));
            },
            ConnectionError::bad_reply, ""));
    rows.push_back(failing(
            "reply with a wrong file identifier",
            [](World& w) {
                w.server->fault(ipc_tools::GET_FIRST_CALLED_BLOCK, 2, Reply::wrong_identifier(ipc_tools::NONE_PENDING));
            },
            ConnectionError::bad_reply, ""));

    for (const auto fault : {CalledBlockFault::missing_called_block, CalledBlockFault::missing_strand_id,
                             CalledBlockFault::missing_sequence, CalledBlockFault::missing_qstring,
                             CalledBlockFault::missing_basecall_type, CalledBlockFault::missing_model_version_id,
                             CalledBlockFault::zero_stride, CalledBlockFault::bad_orientation,
                             CalledBlockFault::trimmed_above_duration,
                             CalledBlockFault::next_block_without_called_block,
                             CalledBlockFault::next_block_without_sequence}) {
        rows.push_back(malformed(fault));
    }
    for (const auto fault : {CalledBlockFault::sequence_length_beyond_message, CalledBlockFault::modbase_too_few_bytes,
                             CalledBlockFault::modbase_too_many_bytes, CalledBlockFault::modbase_without_probabilities,
                             CalledBlockFault::modbase_without_alphabet}) {
        Row row = malformed(fault);
        row.options.modified_bases = true;
        rows.push_back(row);
    }
    rows.push_back(malformed(CalledBlockFault::unknown_tag, ConnectionError::bad_reply,
                             "Returned read does not belong to this client: "));
    rows.push_back(malformed(CalledBlockFault::zero_duration, ConnectionError::failed,
                             "Duration metadata missing for submitted read: "));
    rows.push_back(malformed(CalledBlockFault::extra_block_claimed, ConnectionError::bad_request,
                             "Bad request message: "));
    for (const auto fault : {CalledBlockFault::duplicate_in_batch, CalledBlockFault::batch_without_reads}) {
        Row row = malformed(fault, ConnectionError::invalid_response,
                            "Failed to pull from server, incorrectly formed read batch.");
        row.options.called_block_bases = 0;
        row.options.reads_per_completed_batch = 4;
        rows.push_back(row);
    }
    {
        Row row = malformed(CalledBlockFault::batch_not_completed, ConnectionError::invalid_response,
                            "Failed to pull from server, invalid reply: PASS_READ_BATCH");
        row.options.called_block_bases = 0;
        row.options.reads_per_completed_batch = 4;
        rows.push_back(row);
    }
    {
        // Claimed counts far beyond the message decide no allocation.
        Row row = recovering("called block: num_moves beyond the message",
                             [](World& w) { w.calling->inject_fault(CalledBlockFault::num_moves_beyond_message); });
        rows.push_back(row);
    }
    {
        Row row = recovering("reads held for ever, finish times out", [](World&) {});
        row.options.hold_reads = true;
        row.finish_timeout_s = 1;
        row.finished = false;
        row.all_called = false;
        rows.push_back(row);
    }
    rows.push_back(failing(
            "GET_NEXT_CALLED_BLOCK answered wrongly",
            [](World& w) {
                w.server->fault(ipc_tools::GET_NEXT_CALLED_BLOCK, 1, Reply::message(ipc_tools::NONE_PENDING));
            },
            ConnectionError::invalid_response, "Failed to get next block from server, invalid reply: NONE_PENDING"));
    rows.push_back(unanswered(recovering("GET_NEXT_CALLED_BLOCK not answered", [](World& w) {
        w.server->fault(ipc_tools::GET_NEXT_CALLED_BLOCK, 1, Reply::silence());
    })));
    {
        // The exchange sends a heartbeat only after a quiet second: all reads
        // are back by then, so finish still reports success.
        Row row = failing(
                "heartbeat answered wrongly",
                [](World& w) {
                    w.server->fault(ipc_tools::HEARTBEAT_PING, 2, Reply::message(ipc_tools::NONE_PENDING));
                },
                ConnectionError::invalid_response,
                "invalid response from server, expected: HEARTBEAT_ECHO, received: NONE_PENDING");
        row.during = [](World& w) {
            ASSERT_TRUE(w.wait_for(ipc_tools::HEARTBEAT_PING, 2));
            // The worker has taken the wrong answer in before finish stops it:
            // a stop that lands while it still waits for that reply (a loaded
            // machine) ends the connection without the error.
            const auto deadline = std::chrono::steady_clock::now() + engine_test::GENEROUS;
            while (w.client->get_connection_state().get_status() != ClientStatus::error &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        row.finished = true;
        row.all_called = true;
        rows.push_back(row);
    }
    rows.push_back(unanswered(recovering("DISCONNECT not answered", [](World& w) {
        w.server->fault(ipc_tools::DISCONNECT, 1, Reply::silence());
    })));
    {
        Row row = unanswered(recovering("resubmission bound exceeded", [](World& w) {
            w.server->fault(ipc_tools::GET_FIRST_CALLED_BLOCK, 2, Reply::silence());
        }));
        row.max_read_failures = 0;
        row.finished = false;
        row.all_called = false;
        rows.push_back(row);
    }
    {
        Row row = unanswered(failing("server down for the whole reconnect window", [](World&) {},
                                     ConnectionError::timed_out, "Failed to establish connection with address: "));
        row.reconnect_timeout_s = 1;
        row.options.hold_reads = true;
        row.during = [](World& w) {
            ASSERT_TRUE(w.wait_for(ipc_tools::GET_FIRST_CALLED_BLOCK, 2));
            w.server.reset();
            w.calling.reset();
            // Waiting for replies that never come costs no CPU to speak of.
            const double cpu_before = cpu_seconds();
            while (w.client->get_connection_state().get_status() != ClientStatus::error) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_LT(cpu_seconds() - cpu_before, 1.0);
        };
        rows.push_back(row);
    }
    return rows;
}

TEST(EngineFaultMatrix, EveryReadComesBackOnceWhateverTheServerDoes) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        World world;
        world.server.emplace();
        world.calling.emplace(*world.server, row.options);
        row.arrange(world);

        ClientSettings settings;
        settings.block_size = 4000;
        settings.request_timeout_ms = row.request_timeout_ms;
        settings.reconnect_timeout_s = row.reconnect_timeout_s;
        settings.max_read_failures = row.max_read_failures;
        world.client = engine_test::connected_client(*world.server, settings);
        ASSERT_EQ(world.client->get_connection_state().get_status(), ClientStatus::connected);

        ReadList reads;
        for (std::uint64_t tag = 1; tag <= NUM_READS; ++tag) {
            reads.push_back(make_read(tag, tag == LONG_READ ? 9000 : 1500));
        }
        // Reads refused once the client has stopped accepting stay with us.
        engine_test::pass_all(*world.client, reads);
        ReadList kept = std::move(reads);
        row.during(world);

        const bool finished = world.client->finish_by(row.finish_timeout_s);
        EXPECT_EQ(finished, row.finished);
        const auto& state = world.client->get_connection_state();
        EXPECT_EQ(state.get_status(), row.status);
        const trellum::ErrorState error = state.get_error_state();
        EXPECT_EQ(error.code, row.code);
        if (row.message_prefix.empty() && row.code == ConnectionError::no_error) {
            EXPECT_EQ(error.message, "");
        } else {
            EXPECT_EQ(error.message.rfind(row.message_prefix, 0), 0u) << error.message;
            EXPECT_FALSE(error.message.empty());
        }

        ReadList back;
        world.client->get_completed_reads(back, interfaces::ReadPriority::medium);
        std::map<std::uint64_t, int> times;
        bool all_called = true;
        for (const auto& read : back) {
            ASSERT_EQ(read.sub_tag, 0u);
            ++times[read.read_tag];
            all_called = all_called && is_called(read);
        }
        for (const auto& read : kept) {
            ++times[read.read_tag];
            all_called = false;
        }
        ASSERT_EQ(times.size(), NUM_READS);
        for (const auto& [tag, count] : times) {
            EXPECT_EQ(count, 1) << "read " << tag;
        }
        EXPECT_EQ(all_called, row.all_called);
        world.client.reset();
    }
}

}  // namespace
