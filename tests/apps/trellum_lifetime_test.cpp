// apps::Trellum's lifetimes: handlers that call back while connect replaces
// the engine client or while the client is destroyed, several threads ending
// one connection at once, and reads that outlive the engine client that
// called them. A call that never returns fails the test (the process ends)
// rather than holding ctest until its own time-out.

#include "tests/apps/trellum_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using apps::ConnectionStatus;
using apps::Result;
using trellum_test::GENEROUS;
using trellum_test::TrellumFixture;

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

}  // namespace
