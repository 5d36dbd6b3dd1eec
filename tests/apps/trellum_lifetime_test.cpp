// apps::Trellum's lifetimes: handlers that call back while connect replaces
// the engine client or while the client is destroyed, several threads ending
// one connection at once, and reads that outlive the engine client that
// called them. A call that never returns fails the test (the process ends)
// rather than holding ctest until its own time-out.

#include "tests/apps/trellum_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using apps::ConnectionStatus;
using apps::Result;
using trellum_test::GENEROUS;
using trellum_test::TrellumFixture;
using trellum_testing::StandInServer;

// Runs `call` on a thread of its own and waits for it within a generous bound;
// a call that hangs ends the process with a message naming it.
template <typename Call>
void returns_within_bound(const char* what, Call call) {
    std::promise<void> returned;
    auto future = returned.get_future();
    std::thread runner([&call, &returned] {
        call();
        returned.set_value();
    });
    if (future.wait_for(GENEROUS) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: %s did not return within %lld s (hang)\n", what,
                     static_cast<long long>(GENEROUS.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    runner.join();
}

// Polls `done` within the generous bound.
template <typename Predicate>
bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Answers {
    std::mutex mutex;
    std::vector<Result> results;
    void add(Result result) {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(result);
    }
    std::vector<Result> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return results;
    }
};

class TrellumLifetimeTest : public TrellumFixture {};

// The previous engine client's last notification reaches a handler that
// reconnects while the caller's own connect is letting that client go. The
// handler's connect must answer (a connection is being made) instead of
// waiting for the connect that waits for it.
TEST_F(TrellumLifetimeTest, HandlerConnectingWhileConnectReplacesTheEngineAnswers) {
    auto client = make_client();
    apps::Trellum* raw = client.get();
    std::atomic<int> armed{0};
    std::atomic<bool> caller_connecting{false};
    Answers handler_answers;
    ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus previous, ConnectionStatus current, std::string) {
        if (previous != ConnectionStatus::connected || current != ConnectionStatus::disconnected ||
            armed.fetch_sub(1) != 1) {
            return;
        }
        eventually([&] { return caller_connecting.load(); });
        // Long enough for the caller's connect to reach the hand-over.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handler_answers.add(raw->connect());
    }), Result::success);

    ASSERT_EQ(client->connect(), Result::success);
    armed = 1;
    ASSERT_EQ(client->disconnect(), Result::success);
    caller_connecting = true;
    Result second = Result::failed;
    returns_within_bound("connect", [&] { second = client->connect(); });
    EXPECT_EQ(second, Result::success);
    ASSERT_TRUE(eventually([&] { return !handler_answers.get().empty(); }));
    EXPECT_EQ(handler_answers.get(), std::vector<Result>{Result::already_connected});
    EXPECT_EQ(client->get_status(), ConnectionStatus::connected);
    returns_within_bound("disconnect", [&] { EXPECT_EQ(client->disconnect(), Result::success); });
    returns_within_bound("destruction", [&] { client.reset(); });
    EXPECT_EQ(server.connections().size(), 2u);
}

// Destruction delivers the last notifications to a handler that calls back
// in: every call answers as without a connection, a reconnect is refused, and
// no connection is made after destruction began.
TEST_F(TrellumLifetimeTest, DestructionRefusesAHandlerThatCallsBack) {
    auto client = make_client();
    apps::Trellum* raw = client.get();
    std::atomic<bool> closing{false};
    Answers answers;
    std::atomic<ConnectionStatus> status_seen{ConnectionStatus::error};
    ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus, ConnectionStatus current, std::string) {
        if (!closing || current != ConnectionStatus::disconnected) {
            return;
        }
        status_seen = raw->get_status();
        answers.add(raw->finish(1));
        answers.add(raw->disconnect());
        answers.add(raw->connect());
    }), Result::success);
    ASSERT_EQ(client->connect(), Result::success);
    closing = true;
    returns_within_bound("destruction", [&] { client.reset(); });
    EXPECT_EQ(status_seen.load(), ConnectionStatus::disconnected);
    EXPECT_EQ(answers.get(), (std::vector<Result>{Result::no_connection, Result::no_connection, Result::failed}));
    EXPECT_EQ(server.connections().size(), 1u);
}

// Any number of threads may end the same connection at once, each returning
// once the connection has ended.
TEST_F(TrellumLifetimeTest, ConcurrentDisconnectsAndFinishesAllReturn) {
    auto client = make_client();
    constexpr int ROUNDS = 3;
    constexpr int THREADS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(client->connect(), Result::success);
        std::atomic<int> ready{0};
        Answers answers;
        returns_within_bound("concurrent disconnect and finish", [&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < THREADS; ++t) {
                threads.emplace_back([&, t] {
                    ++ready;
                    while (ready < THREADS) {
                        std::this_thread::yield();
                    }
                    answers.add(t % 2 == 0 ? client->disconnect() : client->finish(5));
                    // Each returns only once the connection has ended.
                    EXPECT_EQ(client->get_status(), ConnectionStatus::disconnected);
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
        });
        for (const Result result : answers.get()) {
            EXPECT_TRUE(result == Result::success || result == Result::no_connection) << to_string(result);
        }
        EXPECT_EQ(client->get_status(), ConnectionStatus::disconnected);
    }
    returns_within_bound("destruction", [&] { client.reset(); });
}

// Called reads not yet taken when connect replaces the engine client come
// back from the next get_completed_reads, and are counted until then.
TEST_F(TrellumLifetimeTest, UncollectedReadsSurviveTheNextConnect) {
    auto client = make_client();
    ASSERT_EQ(client->connect(), Result::success);
    auto reads = trellum_test::make_reads(1, 5, 3000);
    ASSERT_EQ(client->pass_reads(reads, 5000), apps::PassReadResult::success);
    ASSERT_TRUE(eventually([&] { return client->num_completed_reads() == 5; }));
    ASSERT_EQ(client->disconnect(), Result::success);
    ASSERT_EQ(client->connect(), Result::success);
    EXPECT_EQ(client->num_completed_reads(), 5u);

    std::vector<std::vector<apps::Read>> groups;
    client->get_completed_reads(groups);
    std::vector<std::uint64_t> tags;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            tags.push_back(read.get_read_tag());
            EXPECT_EQ(read.get_datasets().count(dataset::sequence), 1u) << read.get_read_tag();
        }
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(client->num_completed_reads(), 0u);
    groups.clear();
    client->get_completed_reads(groups);
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(client->disconnect(), Result::success);
}

// What a handler that reconnects leaves behind, shared with the handler so
// that a call outliving the test's own frame still finds it.
struct Reconnecting {
    std::atomic<bool> armed{false};
    std::atomic<bool> touches_client{false};
    std::atomic<bool> connecting{false};
    std::atomic<bool> connect_returned{false};
    std::atomic<int> in_handler{0};
    std::atomic<Result> answer{Result::success};
    std::atomic<ConnectionStatus> status_after{ConnectionStatus::error};
    // Set once the client is gone; a handler call that sees it outlived the client.
    std::atomic<bool> destroyed{false};
    std::atomic<bool> ran_after_destruction{false};
    // Runs in the handler before its connect (set before it is armed).
    std::function<void(apps::Trellum&)> before_connect;
};

// A handler that, on the first end of a connection once armed, connects again
// from the library's thread, then lingers and (in some rows) asks its client
// for its status and state report.
apps::Trellum::StateChangeHandler reconnecting_handler(const std::shared_ptr<Reconnecting>& state,
                                                       apps::Trellum* raw) {
    return [state, raw](ConnectionStatus, ConnectionStatus current, std::string) {
        if (current != ConnectionStatus::disconnected || !state->armed.exchange(false)) {
            return;
        }
        ++state->in_handler;
        if (state->before_connect) {
            state->before_connect(*raw);
        }
        state->connecting = true;
        state->answer = raw->connect();
        state->connect_returned = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (state->destroyed) {
            state->ran_after_destruction = true;
        }
        if (state->touches_client) {
            state->status_after = raw->get_status();
            raw->get_internal_state();
        }
        --state->in_handler;
    };
}

// A handler that reconnects when its connection ends runs on the library's
// thread of the connection it replaces. Destruction waits for that call as
// for any other, whether or not the handler uses its client after connect.
TEST_F(TrellumLifetimeTest, DestructionWaitsForAHandlerThatReconnected) {
    for (const bool touches : {false, true}) {
        SCOPED_TRACE(touches ? "handler asks its client for its status afterwards" : "handler returns after connect");
        auto client = make_client();
        auto state = std::make_shared<Reconnecting>();
        state->touches_client = touches;
        ASSERT_EQ(client->set_state_change_handler(reconnecting_handler(state, client.get())), Result::success);
        ASSERT_EQ(client->connect(), Result::success);
        state->armed = true;
        ASSERT_EQ(client->disconnect(), Result::success);
        ASSERT_TRUE(eventually([&] { return state->connect_returned.load(); }));
        EXPECT_EQ(state->answer.load(), Result::success);
        returns_within_bound("destruction", [&] { client.reset(); });
        state->destroyed = true;
        EXPECT_EQ(state->in_handler.load(), 0) << "a handler call outlived its client";
        // Whatever a late call would do, it happens before the verdict.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(state->ran_after_destruction.load());
        EXPECT_EQ(server.connections().size(), 2u * (touches ? 2u : 1u));
    }
}

// Destruction stops the connect of a handler that reconnects to a server that
// has gone, instead of waiting for the reconnect window to pass; it returns
// within a reply wait, and the handler's call has returned by then.
TEST_F(TrellumLifetimeTest, DestructionStopsAHandlersConnectToAServerThatHasGone) {
    for (const bool touches : {false, true}) {
        SCOPED_TRACE(touches ? "handler asks its client for its status afterwards" : "handler returns after connect");
        auto gone = std::make_unique<StandInServer>();
        auto client = std::make_unique<apps::Trellum>(gone->address(), "stand_in_fast", "", false);
        ASSERT_EQ(client->set_params(trellum_test::steady_params()), Result::success);
        auto state = std::make_shared<Reconnecting>();
        state->touches_client = touches;
        auto server_gone = std::make_shared<std::atomic<bool>>(false);
        state->before_connect = [server_gone](apps::Trellum& reconnecting) {
            eventually([&] { return server_gone->load(); });
            trellum_test::dw::Metadata params;
            // The reconnect's reply wait (up to four polls of query_timeout)
            // stays far below the bound checked, its window far above it.
            params.insert("query_timeout", std::uint32_t{500});
            params.insert("reconnect_timeout", std::uint32_t{20});
            EXPECT_EQ(reconnecting.set_params(params), Result::success);
        };
        ASSERT_EQ(client->set_state_change_handler(reconnecting_handler(state, client.get())), Result::success);
        ASSERT_EQ(client->connect(), Result::success);
        state->armed = true;
        returns_within_bound("disconnect", [&] { client->disconnect(); });
        gone.reset();
        *server_gone = true;
        ASSERT_TRUE(eventually([&] { return state->connecting.load(); }));
        // Well into the handler's connect, which would retry for 20 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ASSERT_FALSE(state->connect_returned.load());
        const auto start = std::chrono::steady_clock::now();
        returns_within_bound("destruction", [&] { client.reset(); });
        const auto took = std::chrono::steady_clock::now() - start;
        state->destroyed = true;
        EXPECT_LT(took, std::chrono::seconds(5))
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(state->connect_returned.load());
        EXPECT_EQ(state->answer.load(), Result::failed);
        EXPECT_EQ(state->in_handler.load(), 0) << "a handler call outlived its client";
        if (touches) {
            EXPECT_EQ(state->status_after.load(), ConnectionStatus::disconnected);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(state->ran_after_destruction.load());
    }
}

// Where a disconnect on another thread meets a connect in progress whose new
// engine client is in place but has not changed its status yet.
std::atomic<bool> g_hold_worker_start{false};
std::atomic<bool> g_worker_started{false};
std::atomic<bool> g_disconnect_called{false};
void hold_worker_start() {
    if (!g_hold_worker_start) {
        return;
    }
    // The worker has started and the status is still disconnected: hold it
    // there until the disconnect has been called and has had time to answer.
    g_worker_started = true;
    eventually([] { return g_disconnect_called.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// A disconnect while a connect is in progress stops it, also in the moment
// when the new engine client is in place but still disconnected: the connect
// answers failed at once instead of retrying a silent server for its whole
// reconnect window, and the disconnect answers success.
TEST_F(TrellumLifetimeTest, DisconnectStopsAConnectInProgress) {
    struct Case {
        const char* name;
        // Holds the connect in the moment named, then calls `disconnect`.
        bool from_worker_start;
    };
    const Case cases[] = {{"the new connection's worker is starting", true},
                          {"the previous connection's last notification is being delivered", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandInServer silent_later;
        auto client = std::make_unique<apps::Trellum>(silent_later.address(), "stand_in_fast", "", false);
        ASSERT_EQ(client->set_params(trellum_test::steady_params()), Result::success);
        std::atomic<bool> caller_connecting{false};
        std::atomic<bool> hold_notification{false};
        std::atomic<bool> notification_held{false};
        std::atomic<bool> disconnect_returned{false};
        if (c.from_worker_start) {
            ASSERT_EQ(client->set_callback_function(hold_worker_start), Result::success);
        } else {
            ASSERT_EQ(client->set_state_change_handler([&](ConnectionStatus, ConnectionStatus current, std::string) {
                if (current != ConnectionStatus::disconnected || !hold_notification.exchange(false)) {
                    return;
                }
                // The caller's connect waits for this call before it connects.
                eventually([&] { return caller_connecting.load(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                notification_held = true;
                eventually([&] { return disconnect_returned.load(); });
            }), Result::success);
        }
        ASSERT_EQ(client->connect(), Result::success);
        hold_notification = true;
        ASSERT_EQ(client->disconnect(), Result::success);
        // For the connect to be stopped: a reply wait far below the bound
        // checked, a window far above it.
        trellum_test::dw::Metadata params;
        params.insert("query_timeout", std::uint32_t{300});
        params.insert("reconnect_timeout", std::uint32_t{30});
        ASSERT_EQ(client->set_params(params), Result::success);
        const std::size_t connections = silent_later.connections().size();
        for (const auto kind : {ipc_tools::LOAD_CONFIG, ipc_tools::GET_CONFIGS, ipc_tools::CONNECT}) {
            silent_later.set_reply(kind, trellum_testing::Reply::silence());
        }
        g_worker_started = false;
        g_disconnect_called = false;
        g_hold_worker_start = c.from_worker_start;

        Result disconnect_answer = Result::failed;
        std::thread disconnecter([&] {
            eventually([&] { return c.from_worker_start ? g_worker_started.load() : notification_held.load(); });
            g_disconnect_called = true;
            disconnect_answer = client->disconnect();
            disconnect_returned = true;
        });
        const auto start = std::chrono::steady_clock::now();
        Result connect_answer = Result::success;
        caller_connecting = true;
        returns_within_bound("connect", [&] { connect_answer = client->connect(); });
        const auto took = std::chrono::steady_clock::now() - start;
        disconnecter.join();
        g_hold_worker_start = false;
        EXPECT_LT(took, std::chrono::seconds(5))
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_EQ(connect_answer, Result::failed);
        EXPECT_EQ(disconnect_answer, Result::success);
        EXPECT_EQ(client->get_status(), ConnectionStatus::disconnected);
        EXPECT_EQ(silent_later.connections().size(), connections);
        returns_within_bound("destruction", [&] { client.reset(); });
    }
}

}  // namespace
