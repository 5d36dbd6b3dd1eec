// The queries share nothing: several threads ask one server at once, each with
// connections of its own, and every answer is whole.

#include "apps/trellum.h"

#include "testing/server_model.h"
#include "testing/stand_in_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ServerQueryThreads, QueriesFromSeveralThreadsAtOnceGetWholeAnswers) {
    trellum_testing::StandInServer server(trellum_testing::Transport::ipc);
    const std::string expected_state = server.model().state_json;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                std::string state;
                std::vector<apps::server_query::BarcodeKitDefinition> kits;
                apps::server_query::ServerStatistics statistics;
                // Generous: four threads share the server's one serving thread.
                if (apps::server_query::get_server_internal_state(state, server.address(), 5000) !=
                            apps::Result::success ||
                    state != expected_state ||
                    apps::server_query::get_barcode_kits(kits, server.address(), 5000) != apps::Result::success ||
                    kits.size() != 2 ||
                    apps::server_query::get_server_statistics(statistics, server.address(), 5000) !=
                            apps::Result::success ||
                    statistics.client_statistics.size() != 2) {
                    // The || chain stops at the first wrong answer, so a round adds at most 1 and
                    // the total lies between 0 and 20.
                    ++failures;
                }
            }
        });
    }
    // The threads hold this function's locals by reference, so they must end before it returns.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
