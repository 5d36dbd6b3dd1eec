#pragma once

// An engine client against a stand-in server that calls reads: connecting,
// streaming reads with retries while the input queue is full, and collecting
// what comes back, with generous bounds instead of timed expectations.

#include "ipc_tools/connection_info.h"
#include "testing/read_calling.h"
#include "testing/stand_in_server.h"
#include "tests/trellum/engine_test_reads.h"
#include "trellum/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace engine_test {

// The reply wait of a client whose server answers (each request may take four
// of them): long enough that a loaded machine or a sanitizer build never
// times out a request by accident and reconnects in the middle of a test.
// Rows that leave a request unanswered on purpose set a short one of their own.
constexpr std::uint32_t REQUEST_TIMEOUT_MS = 5000;
constexpr std::chrono::seconds GENEROUS{60};

inline ipc_tools::ConnectionInfo basic_connection_info(const std::string& config = "stand_in_fast") {
    ipc_tools::ConnectionInfo info;
    info.config_name = config;
    info.client_name = "engine-test";
    return info;
}

struct ClientSettings {
    std::uint64_t block_size = 256000;
    std::uint64_t max_queue = 50;
    std::uint64_t max_read_failures = 10;
    bool moves = false;
    std::int64_t reconnect_timeout_s = 5;
    std::uint32_t request_timeout_ms = REQUEST_TIMEOUT_MS;
};

inline std::unique_ptr<trellum::Client> connected_client(const trellum_testing::StandInServer& server,
                                                         const ClientSettings& settings = ClientSettings(),
                                                         ipc_tools::ConnectionInfo info = basic_connection_info()) {
    auto client = std::make_unique<trellum::Client>(settings.block_size, settings.max_queue,
                                                    settings.max_read_failures, settings.moves, nullptr);
    client->set_reconnect_timeout(settings.reconnect_timeout_s);
    client->connect(server.address(), settings.request_timeout_ms, 5, std::move(info));
    return client;
}

// Passes every read, a hundred at a time (so that short reads travel in
// batches), waiting while the queue is full; false when the client stops
// accepting them.
inline bool pass_all(trellum::Client& client, interfaces::ReadList& reads) {
    const auto deadline = std::chrono::steady_clock::now() + GENEROUS;
    while (!reads.empty()) {
        interfaces::ReadList chunk;
        auto end = reads.begin();
        std::advance(end, std::min<std::size_t>(100, reads.size()));
        chunk.splice(chunk.end(), reads, reads.begin(), end);
        const auto result = client.pass_reads(chunk, 100);
        if (result == trellum::ClientQueueReadsResult::success) {
            continue;
        }
        reads.splice(reads.begin(), chunk);
        if (result == trellum::ClientQueueReadsResult::not_accepting_reads ||
            std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
    return true;
}

// Takes completed reads until `count` have come back or the bound has passed.
inline interfaces::ReadList collect(trellum::Client& client, std::size_t count,
                                    std::chrono::seconds bound = GENEROUS) {
    interfaces::ReadList reads;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (reads.size() < count && std::chrono::steady_clock::now() < deadline) {
        client.get_completed_reads(reads, interfaces::ReadPriority::medium);
        if (reads.size() < count) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return reads;
}

// How often each (tag, sub-tag) came back.
inline std::map<std::pair<std::uint64_t, std::uint64_t>, int> tally(const interfaces::ReadList& reads) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> counts;
    for (const auto& read : reads) {
        ++counts[{read.read_tag, read.sub_tag}];
    }
    return counts;
}

}  // namespace engine_test
