// A calling program may end while its client streams: main returns while a
// leaked, connected client and a detached thread passing reads and taking
// them back still run (tests/apps/exit_streamer). Whatever moment main returns
// at, the process must end with status 0: no library thread may touch an
// object that exit has already destroyed.

#include "testing/read_calling.h"
#include "testing/stand_in_server.h"
#include "tests/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

// A child that has not ended after this long hangs, is killed and fails the
// test. Generous: a run lasts well under a second on an idle machine.
constexpr std::chrono::seconds CHILD_LIMIT{120};

// "status <n>", "signal <n> (<name>)" or "hung".
std::string ending_of(const command_test::Outcome& outcome) {
    if (outcome.timed_out) {
        return "hung";
    }
    if (outcome.signal != 0) {
        return "signal " + std::to_string(outcome.signal) + " (" + strsignal(outcome.signal) + ")";
    }
    return "status " + std::to_string(outcome.exit_code);
}

// A run's clients vanish without DISCONNECT when it ends; while it lasts
// (under a second) they are never quiet for a second. The server forgets them
// this soon after, so that it holds only the last few runs' reads.
constexpr std::chrono::seconds VANISHED_CLIENT_QUIET_LIMIT{3};

TEST(TrellumExitTest, ProgramEndsCleanlyWhileItsLeakedClientStreams) {
    trellum_testing::StandInServer server;
    server.set_quiet_limit(VANISHED_CLIENT_QUIET_LIMIT);
    // Nothing here reads the requests back.
    server.set_request_log_limit(0);
    trellum_testing::ReadCalling calling{server};
    // The leaked client is meant to stay: the leak checker would turn each run
    // into a failure.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);

    constexpr int RUNS = 80;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    // From before the first batch is passed to well into the streaming.
    std::uniform_int_distribution<int> delay_ms(0, 400);
    int clean = 0;
    for (int run_index = 0; run_index < RUNS; ++run_index) {
        const int delay = delay_ms(random);
        const command_test::Outcome outcome =
                command_test::run({TRELLUM_EXIT_STREAMER, server.address(), std::to_string(delay)}, CHILD_LIMIT);
        const std::string ending = ending_of(outcome);
        if (ending == "status 0") {
            ++clean;
        } else {
            ADD_FAILURE() << "run " << run_index << " (main returned after " << delay << " ms, seed " << seed
                          << ") ended with " << ending << ":\n"
                          << outcome.out << outcome.err;
        }
    }
    EXPECT_EQ(clean, RUNS) << "seed " << seed;
}

}  // namespace
