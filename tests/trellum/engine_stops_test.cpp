// Stopping an engine client: any mix of disconnect, finish_by and destruction
// from any number of threads returns once the worker has ended; a stop ends
// the reconnect loop and a set-up in progress (the LOADING wait included)
// without an error; every read handed in comes back exactly once.

#include "common/logger_utils.h"
#include "testing/read_calling.h"
#include "testing/server_model.h"
#include "testing/stand_in_server.h"
#include "tests/common/logging_capture.h"
#include "tests/signal_interrupter.h"
#include "tests/trellum/engine_fixture.h"
#include "trellum/read_buffer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_test::GENEROUS;
using engine_test::is_called;
using engine_test::make_read;
using interfaces::ReadList;
using trellum::Client;
using trellum::ClientStatus;
using trellum::ConnectionError;
using trellum_testing::ReadCalling;
using trellum_testing::Reply;
using trellum_testing::StandInServer;

using Clock = std::chrono::steady_clock;

// Short reply waits, so that a stop that waits out the 60 s reconnect window
// stands out against one that ends within a reply wait (four polls).
constexpr std::uint32_t SHORT_TIMEOUT_MS = 200;
constexpr std::int64_t LONG_WINDOW_S = 60;
// Well under the window, and generous for sanitizer builds.
constexpr std::chrono::seconds STOP_BOUND{20};
constexpr std::uint64_t NUM_READS = 6;
// A stop still blocked after this long is taken as hanging for good.
constexpr std::chrono::seconds HANG_BOUND{30};

enum class Stop { disconnect, finish, destroy };

const char* name_of(Stop stop) {
    switch (stop) {
        case Stop::disconnect:
            return "disconnect";
        case Stop::finish:
            return "finish_by";
        case Stop::destroy:
            return "destructor";
    }
    return "?";
}

// Runs the actions on threads of their own, released together. A thread stuck
// for good cannot be reclaimed, so a hang past the bound ends the process as
// a failure rather than holding up the run.
void run_together(std::vector<std::function<void()>> actions, std::chrono::seconds bound = GENEROUS) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t done = 0;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& action : actions) {
        threads.emplace_back([&, action] {
            while (!go) {
                std::this_thread::yield();
            }
            action();
            std::lock_guard<std::mutex> lock(mutex);
            ++done;
            changed.notify_all();
        });
    }
    go = true;
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, bound, [&] { return done == threads.size(); })) {
        std::fprintf(stderr, "FAILURE: %zu of %zu stopping threads still blocked after %lld s\n",
                     threads.size() - done, threads.size(), static_cast<long long>(bound.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    lock.unlock();
    for (auto& thread : threads) {
        thread.join();
    }
}

std::size_t count_of(const StandInServer& server, ipc_tools::MessageType kind) {
    std::size_t count = 0;
    for (const auto seen : server.request_kinds()) {
        count += seen == kind ? 1 : 0;
    }
    return count;
}

bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + GENEROUS;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<std::string> connection_errors(logging_test::CapturedRecords& captured) {
    std::vector<std::string> errors;
    for (const auto& record : captured.records()) {
        if (record.channel == "error") {
            errors.push_back(record.message);
        }
    }
    return errors;
}

// Every read handed in (tags 1 to num_reads) came back once, uncalled (the
// server held them all).
void expect_each_back_once_uncalled(const ReadList& back, std::uint64_t num_reads = NUM_READS) {
    EXPECT_EQ(back.size(), num_reads);
    const auto counts = engine_test::tally(back);
    for (std::uint64_t tag = 1; tag <= num_reads; ++tag) {
        const auto found = counts.find({tag, 0});
        EXPECT_TRUE(found != counts.end() && found->second == 1) << "read " << tag;
    }
    for (const auto& read : back) {
        EXPECT_FALSE(is_called(read)) << read.read_tag;
    }
}

ReadList some_reads() {
    ReadList reads;
    for (std::uint64_t tag = 1; tag <= NUM_READS; ++tag) {
        reads.push_back(make_read(tag, 3000));
    }
    return reads;
}

// Joins a thread however the test leaves its scope.
struct Joining {
    std::thread thread;
    ~Joining() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

std::shared_ptr<Client> new_client(std::int64_t reconnect_s = LONG_WINDOW_S) {
    auto client = std::make_shared<Client>(256000, 50, 10, false, nullptr);
    client->set_reconnect_timeout(reconnect_s);
    return client;
}

TEST(EngineStops, ConcurrentStopsAllReturnOnceTheWorkerHasEnded) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    const std::vector<std::vector<Stop>> rows = {
        {Stop::disconnect, Stop::disconnect},
        {Stop::finish, Stop::finish},
        {Stop::disconnect, Stop::finish},
        {Stop::disconnect, Stop::destroy},
        {Stop::finish, Stop::destroy},
        {Stop::disconnect, Stop::disconnect, Stop::disconnect},
        {Stop::finish, Stop::finish, Stop::disconnect},
        {Stop::disconnect, Stop::finish, Stop::destroy},
    };
    for (const auto& stops : rows) {
        std::string name;
        for (const Stop stop : stops) {
            name += std::string(name.empty() ? "" : " + ") + name_of(stop);
        }
        SCOPED_TRACE(name);
        StandInServer server;
        trellum_testing::CallingOptions options;
        options.hold_reads = true;  // the reads are still out when the stops land
        ReadCalling calling(server, options);
        auto client = new_client();
        client->connect(server.address(), engine_test::REQUEST_TIMEOUT_MS, 5, engine_test::basic_connection_info());
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
        ReadList reads = some_reads();
        ASSERT_TRUE(engine_test::pass_all(*client, reads));
        ASSERT_TRUE(wait_until([&] { return calling.totals().reads_accepted >= NUM_READS; }));

        std::mutex back_mutex;
        ReadList back;
        std::atomic<int> ended_early{0};
        std::vector<std::function<void()>> actions;
        for (const Stop stop : stops) {
            actions.emplace_back([&, stop, copy = client]() mutable {
                if (stop == Stop::disconnect) {
                    copy->disconnect();
                } else if (stop == Stop::finish) {
                    EXPECT_FALSE(copy->finish_by(1));
                }
                if (stop != Stop::destroy) {
                    // Returned only once the worker has ended: the final
                    // status is in place and every read is back.
                    if (copy->get_connection_state().get_status() != ClientStatus::disconnected) {
                        ++ended_early;
                    }
                    ReadList mine;
                    copy->get_completed_reads(mine, interfaces::ReadPriority::medium);
                    std::lock_guard<std::mutex> lock(back_mutex);
                    back.splice(back.end(), mine);
                }
                copy.reset();  // the last of these destroys the client
            });
        }
        std::weak_ptr<Client> watch = client;
        client.reset();
        run_together(std::move(actions));
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(ended_early, 0);
        expect_each_back_once_uncalled(back);
        EXPECT_EQ(count_of(server, ipc_tools::DISCONNECT), 1u);
    }
}

// Where the worker is when the stop lands: reconnecting against a server that
// is down or silent, with a 60 s window.
enum class Outage {
    down_before_connect,    // nothing listens at the address
    silent_ping,            // the set-up heartbeat is never answered
    silent_load,            // the heartbeat is, the configuration load is not
    down_after_connect,     // connected, then the server goes away
    silent_after_connect,   // connected, then the server answers nothing
};

TEST(EngineStops, AStopEndsTheReconnectLoopWithinAReplyWait) {
    struct Row {
        std::string name;
        Outage outage;
        Stop stop;
    };
    const std::vector<Row> rows = {
        {"server down, disconnect", Outage::down_before_connect, Stop::disconnect},
        {"server down, finish", Outage::down_before_connect, Stop::finish},
        {"silent heartbeat, disconnect", Outage::silent_ping, Stop::disconnect},
        {"silent heartbeat, finish", Outage::silent_ping, Stop::finish},
        {"silent load, disconnect", Outage::silent_load, Stop::disconnect},
        {"down after connecting, disconnect", Outage::down_after_connect, Stop::disconnect},
        {"down after connecting, finish", Outage::down_after_connect, Stop::finish},
        {"down after connecting, destructor", Outage::down_after_connect, Stop::destroy},
        {"silent after connecting, disconnect", Outage::silent_after_connect, Stop::disconnect},
        {"silent after connecting, destructor", Outage::silent_after_connect, Stop::destroy},
    };
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logging_test::CapturedRecords captured;
        // An ipc:// path in a folder of its own: once the server is gone,
        // nobody else can start listening there, as on a reused port.
        std::optional<StandInServer> server;
        server.emplace(trellum_testing::Transport::ipc);
        trellum_testing::CallingOptions options;
        options.hold_reads = true;
        std::optional<ReadCalling> calling;
        calling.emplace(*server, options);
        const std::string address = server->address();
        const bool connects_first =
                row.outage == Outage::down_after_connect || row.outage == Outage::silent_after_connect;
        if (row.outage == Outage::down_before_connect) {
            server.reset();
            calling.reset();
        } else if (row.outage == Outage::silent_ping) {
            server->set_reply(ipc_tools::HEARTBEAT_PING, Reply::silence());
        } else if (row.outage == Outage::silent_load) {
            server->set_reply(ipc_tools::LOAD_CONFIG, Reply::silence());
        }

        auto client = new_client();
        std::weak_ptr<Client> watch = client;
        Joining connecting;
        if (connects_first) {
            client->connect(address, SHORT_TIMEOUT_MS, 5, engine_test::basic_connection_info());
            ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
        } else {
            connecting.thread = std::thread([copy = client, address]() mutable {
                copy->connect(address, SHORT_TIMEOUT_MS, 5, engine_test::basic_connection_info());
            });
            ASSERT_TRUE(wait_until([&] {
                return client->get_connection_state().get_status() != ClientStatus::disconnected;
            }));
        }
        // Reads handed in while the worker connects or is connected.
        ReadList reads = some_reads();
        ASSERT_EQ(client->pass_reads(reads, 1000), trellum::ClientQueueReadsResult::success);
        if (connects_first) {
            ASSERT_TRUE(wait_until([&] { return calling->totals().reads_accepted >= NUM_READS; }));
            if (row.outage == Outage::down_after_connect) {
                // One step: the server goes away with its read calling. The
                // other way round a request could reach a server that calls
                // no reads any more and end the connection with bad_request.
                server.reset();
                calling.reset();
            } else {
                // Scripts come before the read calling's handlers.
                for (const auto kind : {ipc_tools::HEARTBEAT_PING, ipc_tools::GET_FIRST_CALLED_BLOCK,
                                        ipc_tools::PASS_READ_BATCH, ipc_tools::PASS_FIRST_RAW_BLOCK,
                                        ipc_tools::DISCONNECT}) {
                    server->script(kind, std::vector<Reply>(1000, Reply::silence()));
                }
            }
        }
        // The worker is retrying: a failed attempt has come and gone.
        if (server) {
            const std::size_t pings = count_of(*server, ipc_tools::HEARTBEAT_PING);
            ASSERT_TRUE(wait_until([&] { return count_of(*server, ipc_tools::HEARTBEAT_PING) >= pings + 2; }));
        } else {
            ASSERT_TRUE(wait_until([&] {
                return client->get_connection_state().get_status() == ClientStatus::preparing_connection;
            }));
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * SHORT_TIMEOUT_MS));
        }

        const auto start = Clock::now();
        ReadList back;
        if (row.stop == Stop::destroy) {
            client.reset();
            EXPECT_TRUE(watch.expired());
        } else {
            if (row.stop == Stop::disconnect) {
                client->disconnect();
            } else {
                // Reads are out: with no limit it would wait through the reconnections.
                EXPECT_FALSE(client->finish_by(1));
            }
            if (connecting.thread.joinable()) {
                connecting.thread.join();
            }
            EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
            EXPECT_EQ(client->get_connection_state().get_error_state().code, ConnectionError::no_error);
            back = engine_test::collect(*client, NUM_READS, std::chrono::seconds(1));
        }
        const auto took = Clock::now() - start;
        EXPECT_LT(took, STOP_BOUND) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        if (row.stop != Stop::destroy) {
            expect_each_back_once_uncalled(back);
        }
        EXPECT_EQ(connection_errors(captured), std::vector<std::string>{});
        if (server) {
            // No attempt after the stop. A ping sent just before it may still
            // be on its way to a server thread that a loaded machine runs
            // late: let it land before counting.
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            const std::size_t pings = count_of(*server, ipc_tools::HEARTBEAT_PING);
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * SHORT_TIMEOUT_MS));
            EXPECT_EQ(count_of(*server, ipc_tools::HEARTBEAT_PING), pings);
        }
        client.reset();
    }
}

TEST(EngineStops, AStopDuringLoadingEndsDisconnectedWithoutError) {
    struct Row {
        std::string name;
        ipc_tools::MessageType loading;
        Stop stop;
    };
    const std::vector<Row> rows = {
        {"configuration, disconnect", ipc_tools::LOAD_CONFIG, Stop::disconnect},
        {"configuration, finish", ipc_tools::LOAD_CONFIG, Stop::finish},
        {"alignment index, disconnect", ipc_tools::LOAD_INDEX, Stop::disconnect},
        {"BED file, finish", ipc_tools::LOAD_BED, Stop::finish},
    };
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logging_test::CapturedRecords captured;
        StandInServer server;
        server.set_loading(row.loading, trellum_testing::LOADING_FOR_EVER);
        auto info = engine_test::basic_connection_info();
        info.align_ref = "/stand-in/reference.mmi";
        info.bed_file = "/stand-in/regions.bed";
        auto client = new_client();
        std::mutex mutex;
        std::vector<ClientStatus> seen;
        client->get_connection_state().register_change_handler(
                [&](ClientStatus, std::shared_ptr<trellum::ClientConnectionStateSnapshot> snapshot) {
                    std::lock_guard<std::mutex> lock(mutex);
                    seen.push_back(snapshot->get_status());
                });
        Joining connecting{std::thread([&] { client->connect(server.address(), SHORT_TIMEOUT_MS, 3600, info); })};
        ASSERT_TRUE(wait_until([&] { return count_of(server, row.loading) >= 2; }));
        ReadList reads = some_reads();
        ASSERT_EQ(client->pass_reads(reads, 1000), trellum::ClientQueueReadsResult::success);

        const auto start = Clock::now();
        if (row.stop == Stop::disconnect) {
            client->disconnect();
        } else {
            EXPECT_FALSE(client->finish_by(1));
        }
        connecting.thread.join();
        EXPECT_LT(Clock::now() - start, STOP_BOUND);
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
        EXPECT_EQ(client->get_connection_state().get_error_state().code, ConnectionError::no_error);
        EXPECT_EQ(connection_errors(captured), std::vector<std::string>{});
        EXPECT_EQ(count_of(server, ipc_tools::CONNECT), 0u);
        expect_each_back_once_uncalled(engine_test::collect(*client, NUM_READS, std::chrono::seconds(1)));
        client.reset();  // delivers the last notifications
        for (const ClientStatus status : seen) {
            EXPECT_NE(status, ClientStatus::error);
        }
    }
}

// The worker's own thread stops its client (from the thread-start callback):
// no self-join, no connection attempt, and connect returns.
std::atomic<Client*> g_self_stopping{nullptr};
std::atomic<bool> g_stop_by_finish{false};

TEST(EngineStops, TheWorkerThreadMayStopItsOwnClient) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    for (const bool by_finish : {false, true}) {
        SCOPED_TRACE(by_finish ? "finish_by" : "disconnect");
        g_stop_by_finish = by_finish;
        StandInServer server;
        Client client(256000, 50, 10, false, [] {
            if (g_stop_by_finish) {
                g_self_stopping.load()->finish_by(0);
            } else {
                g_self_stopping.load()->disconnect();
            }
        });
        g_self_stopping = &client;
        client.set_reconnect_timeout(LONG_WINDOW_S);
        run_together({[&] {
            client.connect(server.address(), SHORT_TIMEOUT_MS, 5, engine_test::basic_connection_info());
        }});
        EXPECT_EQ(client.get_connection_state().get_status(), ClientStatus::disconnected);
        EXPECT_EQ(client.get_connection_state().get_error_state().code, ConnectionError::no_error);
        EXPECT_EQ(server.request_count(), 0u);
        client.disconnect();
    }
}

// The kernel id of the worker thread of the client made last with
// record_worker_thread.
std::atomic<pid_t> g_worker_tid{0};
void record_worker_thread() { g_worker_tid = signal_test::this_thread_id(); }
std::atomic<int> g_signals_handled{0};
void count_signal(int) { ++g_signals_handled; }

// A stop ends whatever reply wait the worker is in within about 100 ms, plus
// one reply wait for DISCONNECT.
TEST(EngineStops, AStopEndsAnyReplyWaitPromptly) {
    enum class Wait {
        slow_push,        // one read of 40 raw blocks, each accepted 600 ms after it came
        signalled,        // a silent server, and a handled signal every 100 ms at the worker
        silent,           // a silent server (DISCONNECT included) and a long time-out
        refused,          // a server at its bound: every new read answered NOT_READY
    };
    struct Row {
        std::string name;
        Wait wait;
        std::uint32_t timeout_ms;
        // What the old wait took: 24 s, for ever, 8 s.
        std::chrono::milliseconds bound;
    };
    const std::vector<Row> rows = {
        // About 100 ms for the stop and 2 s for the unanswered DISCONNECT.
        {"silent server", Wait::silent, 2000, std::chrono::milliseconds(5000)},
        // Nothing needs to time out here: the long reply wait keeps a loaded
        // machine from timing out a slow block by accident.
        {"40-block push to a slow server", Wait::slow_push, engine_test::REQUEST_TIMEOUT_MS,
         std::chrono::milliseconds(3000)},
        {"handled signal every 100 ms", Wait::signalled, engine_test::REQUEST_TIMEOUT_MS,
         std::chrono::milliseconds(3000)},
        // The worker waits between offers of the refused reads, not for a reply.
        {"server at its bound", Wait::refused, engine_test::REQUEST_TIMEOUT_MS, std::chrono::milliseconds(3000)},
    };
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    constexpr std::uint64_t BLOCK_SIZE = 1000;
    constexpr std::uint64_t BLOCKS = 40;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logging_test::CapturedRecords captured;
        std::atomic<int> silenced{0};  // outlives the server's handlers
        StandInServer server;
        trellum_testing::CallingOptions options;
        options.hold_reads = true;
        ReadCalling calling(server, options);
        g_worker_tid = 0;
        auto client = std::make_shared<Client>(BLOCK_SIZE, 50, 10, false, record_worker_thread);
        client->set_reconnect_timeout(LONG_WINDOW_S);
        client->connect(server.address(), row.timeout_ms, 5, engine_test::basic_connection_info());
        ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);

        std::optional<signal_test::SignalInterrupter> interrupter;
        std::size_t expected = NUM_READS;
        std::function<std::size_t()> waiting_requests;
        if (row.wait == Wait::slow_push) {
            const auto accepted = Reply::message(ipc_tools::RAW_BLOCK_ACCEPTED).after(std::chrono::milliseconds(600));
            server.script(ipc_tools::PASS_FIRST_RAW_BLOCK, {accepted});
            server.script(ipc_tools::PASS_NEXT_RAW_BLOCK, std::vector<Reply>(BLOCKS, accepted));
            ReadList reads;
            reads.push_back(make_read(1, BLOCK_SIZE * BLOCKS));
            ASSERT_EQ(client->pass_reads(reads, 1000), trellum::ClientQueueReadsResult::success);
            expected = 1;
            waiting_requests = [&] { return count_of(server, ipc_tools::PASS_NEXT_RAW_BLOCK); };
        } else if (row.wait == Wait::refused) {
            server.set_reply(ipc_tools::PASS_READ_BATCH, Reply::message(ipc_tools::NOT_READY));
            server.set_reply(ipc_tools::PASS_FIRST_RAW_BLOCK, Reply::message(ipc_tools::NOT_READY));
            ReadList reads = some_reads();
            ASSERT_EQ(client->pass_reads(reads, 1000), trellum::ClientQueueReadsResult::success);
            waiting_requests = [&] {
                return count_of(server, ipc_tools::PASS_READ_BATCH) + count_of(server, ipc_tools::PASS_FIRST_RAW_BLOCK);
            };
        } else {
            ReadList reads = some_reads();
            ASSERT_EQ(client->pass_reads(reads, 1000), trellum::ClientQueueReadsResult::success);
            ASSERT_TRUE(wait_until([&] { return calling.totals().reads_accepted >= NUM_READS; }));
            // Silence from now on; the handlers count the requests left
            // unanswered, so the stop lands while the worker waits for sure.
            const auto silence = [&silenced] {
                ++silenced;
                return Reply::silence();
            };
            server.set_session_handler(ipc_tools::GET_FIRST_CALLED_BLOCK,
                                       [silence](const ipc_tools::Message&, const trellum_testing::RecordedRequest&,
                                                 trellum_testing::Session&) { return silence(); });
            server.set_handler(ipc_tools::HEARTBEAT_PING,
                               [silence](const ipc_tools::Message&, const trellum_testing::RecordedRequest&) {
                                   return silence();
                               });
            if (row.wait == Wait::silent) {
                server.set_reply(ipc_tools::DISCONNECT, Reply::silence());
            }
            waiting_requests = [&silenced] { return static_cast<std::size_t>(silenced.load()); };
            if (row.wait == Wait::signalled) {
                // SIGUSR1 at the recorded worker every 100 ms.
                interrupter.emplace(SIGUSR1, count_signal, std::chrono::milliseconds(100),
                                    [] { return g_worker_tid.load(); });
            }
        }
        // The worker waits for a reply: mid-push, or at the first silent
        // request; or, refused three times, for its next offer.
        const std::size_t more = row.wait == Wait::slow_push ? 2 : row.wait == Wait::refused ? 3 : 1;
        ASSERT_TRUE(wait_until([&] { return waiting_requests() >= more; }));
        if (row.wait == Wait::signalled) {
            // Several signals have reached the worker while it waited.
            const int handled = g_signals_handled;
            ASSERT_TRUE(wait_until([&] { return g_signals_handled >= handled + 3; }));
        }

        const auto start = Clock::now();
        run_together({[&] { client->disconnect(); }}, HANG_BOUND);
        const auto took = Clock::now() - start;
        interrupter.reset();
        EXPECT_LT(took, row.bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        std::printf("[ stop took ] %s: %lld ms\n", row.name.c_str(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
        EXPECT_EQ(client->get_connection_state().get_error_state().code, ConnectionError::no_error);
        EXPECT_EQ(connection_errors(captured), std::vector<std::string>{});
        // DISCONNECT went out once, even to the silent server.
        EXPECT_EQ(count_of(server, ipc_tools::DISCONNECT), 1u);
        if (row.wait == Wait::slow_push) {
            // The push ended with the stop: the server got no block after it.
            const std::size_t blocks = count_of(server, ipc_tools::PASS_NEXT_RAW_BLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            EXPECT_EQ(count_of(server, ipc_tools::PASS_NEXT_RAW_BLOCK), blocks);
            EXPECT_LT(blocks, BLOCKS - 1);
        }
        const ReadList back = engine_test::collect(*client, expected, std::chrono::seconds(1));
        EXPECT_EQ(back.size(), expected);
        const auto counts = engine_test::tally(back);
        for (std::uint64_t tag = 1; tag <= expected; ++tag) {
            const auto found = counts.find({tag, 0});
            EXPECT_TRUE(found != counts.end() && found->second == 1) << "read " << tag;
        }
        for (const auto& read : back) {
            EXPECT_FALSE(is_called(read)) << read.read_tag;
        }
        client.reset();
    }
}

// After a server restart the worker reconnects and takes over every read in
// flight, writing its block messages again under the new connection id: a
// stop that lands in the middle ends that at once (no further read gets
// messages), nothing but DISCONNECT goes out under the new id, and every read
// comes back once, uncalled. The stop is asked for from the take-over itself,
// so where it lands does not depend on timing.
TEST(EngineStops, AStopEndsTheTakeOverOfReadsAfterAReconnection) {
    constexpr std::uint64_t READS = 200;
    constexpr std::uint64_t SAMPLES = 20000;
    constexpr std::size_t STOP_AFTER = 3;
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    logging_test::CapturedRecords captured;
    StandInServer server;
    trellum_testing::CallingOptions options;
    options.hold_reads = true;
    ReadCalling calling(server, options);
    auto client = new_client();
    client->connect(server.address(), engine_test::REQUEST_TIMEOUT_MS, 5, engine_test::basic_connection_info());
    ASSERT_EQ(client->get_connection_state().get_status(), ClientStatus::connected);
    ReadList reads;
    for (std::uint64_t tag = 1; tag <= READS; ++tag) {
        reads.push_back(make_read(tag, SAMPLES));
    }
    ASSERT_TRUE(engine_test::pass_all(*client, reads));
    ASSERT_TRUE(wait_until([&] { return calling.totals().reads_accepted >= READS; }));

    std::atomic<bool> stop_asked{false};
    std::atomic<std::size_t> built_after_stop{0};
    client->get_read_buffer()->set_take_over_observer([&stop_asked, &built_after_stop,
                                                       raw = client.get()](std::size_t built) {
        if (stop_asked) {
            ++built_after_stop;
        } else if (built == STOP_AFTER) {
            stop_asked = true;
            raw->disconnect();  // on the worker: it only asks it to stop
        }
    });
    server.restart();
    ASSERT_TRUE(wait_until([&] { return stop_asked.load(); }));
    run_together({[&] { client->disconnect(); }}, HANG_BOUND);

    EXPECT_EQ(built_after_stop, 0u) << "reads given new messages after the stop";
    EXPECT_EQ(client->get_connection_state().get_status(), ClientStatus::disconnected);
    EXPECT_EQ(client->get_connection_state().get_error_state().code, ConnectionError::no_error);
    EXPECT_EQ(connection_errors(captured), std::vector<std::string>{});
    // Under the new id only DISCONNECT went out.
    const auto kinds = server.request_kinds();
    const auto last_connect = std::find(kinds.rbegin(), kinds.rend(), ipc_tools::CONNECT);
    ASSERT_GE(count_of(server, ipc_tools::CONNECT), 2u);
    EXPECT_EQ(std::vector<ipc_tools::MessageType>(last_connect.base(), kinds.end()),
              (std::vector<ipc_tools::MessageType>{ipc_tools::QUERY, ipc_tools::DISCONNECT}));

    ReadList back = engine_test::collect(*client, READS);
    client->get_completed_reads(back, interfaces::ReadPriority::medium);
    expect_each_back_once_uncalled(back, READS);
}

// The thread-start callback runs while connect waits inside the same client:
// destroying the client there is refused with a clear message.
std::atomic<Client*> g_destroyed_on_worker{nullptr};

TEST(EngineStopsDeathTest, DestroyingTheClientOnItsOwnWorkerIsRefused) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
            {
                // A deadlock ends the child too, with another message.
                alarm(30);
                StandInServer server;
                auto* client = new Client(256000, 50, 10, false, [] { delete g_destroyed_on_worker.load(); });
                g_destroyed_on_worker = client;
                client->connect(server.address(), SHORT_TIMEOUT_MS, 5, engine_test::basic_connection_info());
            },
            "An engine client cannot be destroyed on its own worker thread");
}

}  // namespace
