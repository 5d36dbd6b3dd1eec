#pragma once

// What the engine benchmarks share: the reads they stream and the way a
// caller streams them through one engine client.

#include "interfaces/read_holder.h"
#include "tests/trellum/engine_test_reads.h"
#include "trellum/client.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>

namespace engine_streaming {

// Reads are made before timing starts: the caller's own work is not the engine's.
inline interfaces::ReadList make_reads(std::uint64_t first_tag, std::uint64_t count, std::uint64_t num_samples) {
    interfaces::ReadList reads;
    for (std::uint64_t i = 0; i < count; ++i) {
        reads.push_back(engine_test::make_read(first_tag + i, num_samples));
    }
    return reads;
}

// Streams the reads through the client, a few at a time as a caller that
// keeps the queue fed would, and waits for all of them to come back.
inline void stream_reads(trellum::Client& client, interfaces::ReadList reads) {
    constexpr std::size_t READS_PER_CALL = 2;
    const std::size_t count = reads.size();
    interfaces::ReadList back;
    while (!reads.empty()) {
        interfaces::ReadList chunk;
        auto end = reads.begin();
        std::advance(end, std::min(READS_PER_CALL, reads.size()));
        chunk.splice(chunk.end(), reads, reads.begin(), end);
        while (!chunk.empty()) {
            if (client.pass_reads(chunk, 1000) == trellum::ClientQueueReadsResult::not_accepting_reads) {
                throw std::runtime_error("the benchmark client stopped accepting reads");
            }
        }
        client.get_completed_reads(back, interfaces::ReadPriority::medium);
    }
    while (back.size() < count) {
        client.get_completed_reads(back, interfaces::ReadPriority::medium);
        if (back.size() < count) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace engine_streaming
