// apps::Trellum against the engine client it drives, on the same reads: 400
// reads of mixed lengths (mostly short enough to travel in batches, some
// alone in blocks) passed fifty at a time and taken back through the
// stand-in server. The interface adds validation, stamping, moving reads
// between its handles and the engine's list, and grouping by tag; the goal is
// at most 1.05 times the engine's time.
//
// On a shared machine the two separate runs drift with the load; the
// interleaved benchmark times both on alternating turns (each with its own
// server) and reports the median of the paired ratios, which is the figure
// to read.

#include "bench/engine_streaming.h"
#include "bench/ratio_reporter.h"

#include "apps/trellum.h"
#include "testing/read_calling.h"
#include "testing/stand_in_server.h"
#include "tests/trellum/engine_test_reads.h"
#include "trellum/client.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t BLOCK_SIZE = 256000;
constexpr std::uint64_t MAX_QUEUED = 64;
constexpr std::size_t READS_PER_ITERATION = 400;
constexpr std::size_t READS_PER_CALL = 50;
constexpr std::uint32_t REQUEST_TIMEOUT_MS = 5000;

// The same lengths for both, drawn once.
const std::vector<std::uint64_t>& read_lengths() {
    static const std::vector<std::uint64_t> lengths = [] {
        std::mt19937_64 random(7);
        std::uniform_int_distribution<int> kind(0, 9);
        std::uniform_int_distribution<std::uint64_t> common(500, 12000);
        std::uniform_int_distribution<std::uint64_t> long_read(40000, 300000);
        std::vector<std::uint64_t> result;
        for (std::size_t i = 0; i < READS_PER_ITERATION; ++i) {
            result.push_back(kind(random) == 0 ? long_read(random) : common(random));
        }
        return result;
    }();
    return lengths;
}

// Reads are made before timing starts: the caller's own work is neither's.
interfaces::ReadList make_holders(std::uint64_t first_tag) {
    interfaces::ReadList reads;
    const auto& lengths = read_lengths();
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        reads.push_back(engine_test::make_read(first_tag + i, lengths[i]));
    }
    return reads;
}

// A connected engine client and interface client, each against a server of its own.
void connect_engine(trellum::Client& engine, const trellum_testing::StandInServer& server) {
    ipc_tools::ConnectionInfo info;
    info.config_name = "stand_in_fast";
    info.client_name = "trellum-bench";
    engine.connect(server.address(), REQUEST_TIMEOUT_MS, 5, info);
    if (engine.get_connection_state().get_status() != trellum::ClientStatus::connected) {
        throw std::runtime_error("the engine client could not connect");
    }
}

void connect_interface(apps::Trellum& client) {
    quarl::data_wrappers::v2::Metadata params;
    params.insert("client_name", std::string("trellum-bench"));
    params.insert("query_timeout", REQUEST_TIMEOUT_MS);
    params.insert("max_message_size", BLOCK_SIZE);
    params.insert("max_reads_queued", MAX_QUEUED);
    client.set_params(params);
    if (client.connect() != apps::Result::success) {
        throw std::runtime_error("the interface could not connect");
    }
}

// One turn: pass the reads of one iteration and take them all back; returns
// the seconds it took, making the reads not counted.
double engine_turn(trellum::Client& client, std::uint64_t tag) {
    interfaces::ReadList reads = make_holders(tag);
    const auto start = std::chrono::steady_clock::now();
    engine_streaming::pass_in_calls(client, reads, READS_PER_CALL);
    interfaces::ReadList back;
    while (back.size() < READS_PER_ITERATION) {
        client.get_completed_reads(back, interfaces::ReadPriority::medium);
        std::this_thread::yield();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double interface_turn(apps::Trellum& client, std::uint64_t tag) {
    std::vector<std::vector<apps::Read>> slices;
    {
        interfaces::ReadList holders = make_holders(tag);
        for (auto& holder : holders) {
            if (slices.empty() || slices.back().size() == READS_PER_CALL) {
                slices.emplace_back();
            }
            slices.back().emplace_back();
            slices.back().back().set_readholder(std::move(holder));
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& slice : slices) {
        while (!slice.empty()) {
            if (client.pass_reads(slice, 1000) == apps::PassReadResult::not_accepting_reads) {
                throw std::runtime_error("the interface stopped accepting reads");
            }
        }
    }
    std::vector<std::vector<apps::Read>> groups;
    std::size_t back = 0;
    while (back < READS_PER_ITERATION) {
        const std::size_t before = groups.size();
        client.get_completed_reads(groups);
        for (std::size_t g = before; g < groups.size(); ++g) {
            back += groups[g].size();
        }
        std::this_thread::yield();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void engine_client(benchmark::State& state) {
    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling(server);
    trellum::Client client(BLOCK_SIZE, MAX_QUEUED, 10, false, nullptr);
    connect_engine(client, server);
    std::uint64_t tag = 1;
    for (auto _ : state) {
        state.SetIterationTime(engine_turn(client, tag));
        tag += READS_PER_ITERATION;
    }
    client.disconnect();
}
BENCHMARK(engine_client)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

void trellum_interface(benchmark::State& state) {
    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling(server);
    apps::Trellum client(server.address(), "stand_in_fast");
    connect_interface(client);
    std::uint64_t tag = 1;
    for (auto _ : state) {
        state.SetIterationTime(interface_turn(client, tag));
        tag += READS_PER_ITERATION;
    }
    client.disconnect();
}
BENCHMARK(trellum_interface)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

void interleaved(benchmark::State& state) {
    trellum_testing::StandInServer engine_server;
    trellum_testing::ReadCalling engine_calling(engine_server);
    trellum::Client engine(BLOCK_SIZE, MAX_QUEUED, 10, false, nullptr);
    connect_engine(engine, engine_server);

    trellum_testing::StandInServer interface_server;
    trellum_testing::ReadCalling interface_calling(interface_server);
    apps::Trellum client(interface_server.address(), "stand_in_fast");
    connect_interface(client);
    std::vector<double> ratios;
    double engine_total = 0;
    double interface_total = 0;
    std::uint64_t tag = 1;
    for (auto _ : state) {
        // Alternate which goes first, so that neither always meets a warmer machine.
        double engine_seconds;
        double interface_seconds;
        if (ratios.size() % 2 == 0) {
            engine_seconds = engine_turn(engine, tag);
            interface_seconds = interface_turn(client, tag);
        } else {
            interface_seconds = interface_turn(client, tag);
            engine_seconds = engine_turn(engine, tag);
        }
        tag += READS_PER_ITERATION;
        engine_total += engine_seconds;
        interface_total += interface_seconds;
        ratios.push_back(interface_seconds / engine_seconds);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["median_ratio"] = ratios[ratios.size() / 2];
    state.counters["total_ratio"] = interface_total / engine_total;
    std::cout << "\ninterleaved: apps::Trellum / engine client, median of " << ratios.size()
              << " paired turns: " << ratios[ratios.size() / 2] << " (totals: " << interface_total / engine_total
              << ", goal at most 1.05)\n";
    engine.disconnect();
    client.disconnect();
}
BENCHMARK(interleaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter({{"the engine client alone on the same reads", "engine_client/iterations:15/manual_time",
                                    {"trellum_interface/iterations:15/manual_time"}}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
