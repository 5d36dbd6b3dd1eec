// The engine against what it cannot avoid:
// - one client streaming reads of 256,000 samples through the stand-in server
//   (which calls only a prefix of each read, so it costs little), against a
//   bare ZeroMQ request/reply loop that moves messages of the same sizes in
//   the same turns (the raw block and its acceptance, then the request for a
//   called read and the called block) against a bare reply socket; and the
//   same bare request socket sending the engine's own messages to the
//   stand-in, which shows the stand-in's own share (the rest of the engine's
//   figure is the client's);
// - the three on alternating turns (single_client_interleaved), whose median
//   paired ratios move less with the machine's load; they put the stand-in's
//   share below 1, which the separate runs do not (not yet explained): read
//   both;
// - 1, 2, 4 and 8 engine clients on one stand-in server, each streaming as
//   above, and as many bare request sockets, which show where the stand-in
//   itself stops scaling; and as many bare loops side by side, which show
//   where the machine stops scaling the same traffic (the ceiling);
// - building the block message of a read against copying its samples;
// - reading a called block of 100,000 bases with moves and modified-base
//   probabilities into a read, against copying the block's bytes.
// Every streaming case first runs one untimed round: the first round of a
// process pays for growing its heap (page faults over tens of megabytes of
// messages), which a long-running pipeline pays once, and with five timed
// rounds that one round would weigh on the mean.
// An engine round is timed as a stream that runs on: from the return of its
// first few reads to the return of its last (engine_streaming::stream_reads).
// Timed from rest, a round also waits for the worker's idle turn to end (10 ms
// at most), which a pipeline that keeps its client fed never meets; that
// figure is reported beside it (from_rest).
// The machine's load moves the streaming figures a lot: compare them within
// one run only.

#include "bench/engine_streaming.h"
#include "bench/ratio_reporter.h"
#include "bench/steady_heap.h"

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/read_calling.h"
#include "testing/stand_in_server.h"
#include "tests/trellum/called_block_fixture.h"
#include "tests/trellum/engine_test_reads.h"
#include "trellum/called_read_assembler.h"
#include "trellum/client.h"
#include "trellum/read_message_builder.h"

#include <benchmark/benchmark.h>

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <exception>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_streaming::READ_SAMPLES;
constexpr std::uint64_t READS_PER_ITERATION = engine_streaming::READS_PER_ROUND;
constexpr std::uint32_t REQUEST_TIMEOUT_MS = 5000;

constexpr std::uint64_t READS_PER_STREAM = engine_streaming::WARM_UP_READS + READS_PER_ITERATION;

// The reads of one streamed round, tags counted on from `tag`.
interfaces::ReadList next_round(std::uint64_t& tag) {
    interfaces::ReadList reads = engine_streaming::round_of_reads(tag, READ_SAMPLES);
    tag += READS_PER_STREAM;
    return reads;
}

ipc_tools::ConnectionInfo connection_info() {
    ipc_tools::ConnectionInfo info;
    info.config_name = "stand_in_fast";
    info.client_name = "engine-bench";
    return info;
}

std::unique_ptr<trellum::Client> connect_client(const trellum_testing::StandInServer& server) {
    auto client = std::make_unique<trellum::Client>(READ_SAMPLES, 64, 10, false, nullptr);
    client->connect(server.address(), REQUEST_TIMEOUT_MS, 5, connection_info());
    if (client->get_connection_state().get_status() != trellum::ClientStatus::connected) {
        throw std::runtime_error("the benchmark client could not connect");
    }
    return client;
}

using engine_streaming::stream_reads;

using engine_streaming::BareClient;
using engine_streaming::BareServer;
using engine_streaming::bytes_per_read;
using engine_streaming::turn_sizes;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void set_bytes(benchmark::State& state, std::size_t clients) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * clients * READS_PER_ITERATION *
                                                      bytes_per_read()));
}

void engine_one_client(benchmark::State& state) {
    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling(server);
    auto client = connect_client(server);
    std::uint64_t tag = 1;
    stream_reads(*client, next_round(tag));  // warm-up, untimed
    double from_rest = 0;
    for (auto _ : state) {
        const auto times = stream_reads(*client, next_round(tag));
        state.SetIterationTime(times.steady);
        from_rest += times.from_rest;
    }
    client->finish_by(10);
    set_bytes(state, 1);
    state.counters["from_rest_ms"] = 1000 * from_rest / static_cast<double>(state.iterations());
}
BENCHMARK(engine_one_client)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

void bare_zeromq(benchmark::State& state) {
    BareServer server;
    BareClient client(server);
    client.turns();  // warm-up, untimed
    for (auto _ : state) {
        client.turns();
    }
    set_bytes(state, 1);
}
BENCHMARK(bare_zeromq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The engine's own messages from a bare request socket to the stand-in: what
// the stand-in costs on its own.
void bare_client_to_stand_in(benchmark::State& state) {
    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling(server);
    BareClient client(server.address(), connection_info());
    client.turns();  // warm-up, untimed
    for (auto _ : state) {
        client.turns();
    }
    set_bytes(state, 1);
}
BENCHMARK(bare_client_to_stand_in)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The three single-client cases on alternating turns, each against a server
// of its own, so that they meet the same load: the median of the paired
// ratios is the figure to read.
void single_client_interleaved(benchmark::State& state) {
    BareServer bare_server;
    BareClient bare(bare_server);
    trellum_testing::StandInServer bare_stand_in;
    trellum_testing::ReadCalling bare_calling(bare_stand_in);
    BareClient bare_to_stand_in(bare_stand_in.address(), connection_info());
    trellum_testing::StandInServer engine_stand_in;
    trellum_testing::ReadCalling engine_calling(engine_stand_in);
    auto engine = connect_client(engine_stand_in);

    std::vector<double> stand_in_share;
    std::vector<double> engine_ratio;
    std::vector<double> client_share;
    std::vector<double> from_rest_ratio;
    std::uint64_t tag = 1;
    std::size_t turn = 0;
    for (auto _ : state) {
        interfaces::ReadList reads = next_round(tag);
        double times[3] = {0, 0, 0};
        double from_rest = 0;
        // Rotate which goes first, so that none always meets a warmer machine.
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t which = (turn + k) % 3;
            const auto start = std::chrono::steady_clock::now();
            if (which == 0) {
                bare.turns();
            } else if (which == 1) {
                bare_to_stand_in.turns();
            } else {
                const auto streamed = stream_reads(*engine, std::move(reads));
                from_rest = streamed.from_rest;
                times[which] = streamed.steady;
                continue;
            }
            times[which] = seconds_since(start);
        }
        ++turn;
        state.SetIterationTime(times[0] + times[1] + times[2]);
        stand_in_share.push_back(times[1] / times[0]);
        engine_ratio.push_back(times[2] / times[0]);
        client_share.push_back(times[2] / times[1]);
        from_rest_ratio.push_back(from_rest / times[0]);
    }
    engine->finish_by(10);
    state.counters["stand_in_share"] = median(stand_in_share);
    state.counters["engine_ratio"] = median(engine_ratio);
    state.counters["client_share"] = median(client_share);
    state.counters["from_rest_ratio"] = median(from_rest_ratio);
    std::cout << "\nsingle client, median of " << turn << " paired turns of " << READS_PER_ITERATION
              << " reads, against the bare loop (goal: engine at most 1.11):\n"
              << "  bare request socket to the stand-in (the stand-in's share): " << median(stand_in_share) << "\n"
              << "  engine client through the stand-in: " << median(engine_ratio) << "\n"
              << "  engine client against the bare socket on the same stand-in (the client's share): "
              << median(client_share) << "\n"
              << "  engine client, rounds timed from rest (each first read waits out the worker's idle turn): "
              << median(from_rest_ratio) << "\n";
}
BENCHMARK(single_client_interleaved)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

// A streamed round for each of N clients.
std::vector<interfaces::ReadList> reads_for(std::size_t num_clients, std::uint64_t& tag) {
    std::vector<interfaces::ReadList> reads;
    for (std::size_t c = 0; c < num_clients; ++c) {
        reads.push_back(next_round(tag));
    }
    return reads;
}

// Each client streams its reads on a caller thread of its own, all at once.
// The longest of their steady windows is the time of the round.
double stream_side_by_side(std::vector<std::unique_ptr<trellum::Client>>& clients,
                           std::vector<interfaces::ReadList> reads) {
    std::vector<std::thread> callers;
    std::vector<double> steady(clients.size(), 0);
    std::vector<std::exception_ptr> failures(clients.size());
    for (std::size_t c = 0; c < clients.size(); ++c) {
        callers.emplace_back([&clients, &reads, &steady, &failures, c] {
            try {
                steady[c] = stream_reads(*clients[c], std::move(reads[c])).steady;
            } catch (...) {
                failures[c] = std::current_exception();
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    return *std::max_element(steady.begin(), steady.end());
}

// N clients, each streaming READS_PER_ITERATION reads per iteration, on one server.
void engine_clients(benchmark::State& state) {
    const auto num_clients = static_cast<std::size_t>(state.range(0));
    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling(server);
    std::vector<std::unique_ptr<trellum::Client>> clients;
    for (std::size_t c = 0; c < num_clients; ++c) {
        clients.push_back(connect_client(server));
    }
    std::uint64_t tag = 1;
    stream_side_by_side(clients, reads_for(num_clients, tag));  // warm-up, untimed
    for (auto _ : state) {
        state.SetIterationTime(stream_side_by_side(clients, reads_for(num_clients, tag)));
    }
    for (auto& client : clients) {
        client->finish_by(10);
    }
    set_bytes(state, num_clients);
}
BENCHMARK(engine_clients)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Each bare client's turns on a thread of its own, all at once.
void turns_side_by_side(std::vector<std::unique_ptr<BareClient>>& clients) {
    std::vector<std::thread> callers;
    for (auto& client : clients) {
        callers.emplace_back([&client] { client->turns(); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
}

// N bare request sockets on one stand-in server: the stand-in's own scaling.
void bare_clients_to_stand_in(benchmark::State& state) {
    const auto num_clients = static_cast<std::size_t>(state.range(0));
    trellum_testing::StandInServer server;
    trellum_testing::ReadCalling calling(server);
    std::vector<std::unique_ptr<BareClient>> clients;
    for (std::size_t c = 0; c < num_clients; ++c) {
        clients.push_back(std::make_unique<BareClient>(server.address(), connection_info()));
    }
    turns_side_by_side(clients);  // warm-up, untimed
    for (auto _ : state) {
        turns_side_by_side(clients);
    }
    set_bytes(state, num_clients);
}
BENCHMARK(bare_clients_to_stand_in)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// N bare loops side by side, each with a reply socket of its own: how far
// the machine itself lets the same traffic scale, the ceiling for the above.
void bare_loops(benchmark::State& state) {
    const auto num_loops = static_cast<std::size_t>(state.range(0));
    std::vector<std::unique_ptr<BareServer>> servers;
    std::vector<std::unique_ptr<BareClient>> clients;
    for (std::size_t c = 0; c < num_loops; ++c) {
        servers.push_back(std::make_unique<BareServer>());
        clients.push_back(std::make_unique<BareClient>(*servers.back()));
    }
    turns_side_by_side(clients);  // warm-up, untimed
    for (auto _ : state) {
        turns_side_by_side(clients);
    }
    set_bytes(state, num_loops);
}
BENCHMARK(bare_loops)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void copy_read_samples(benchmark::State& state) {
    const interfaces::ReadHolder read = engine_test::make_read(1, READ_SAMPLES);
    const auto samples = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
    for (auto _ : state) {
        std::vector<std::int16_t> copy(samples.data, samples.data + samples.size);
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(copy_read_samples);

void build_read_block_messages(benchmark::State& state) {
    const interfaces::ReadHolder read = engine_test::make_read(1, READ_SAMPLES);
    for (auto _ : state) {
        auto messages = trellum::build_block_messages(read, READ_SAMPLES, "client-1");
        benchmark::DoNotOptimize(messages.data());
    }
}
BENCHMARK(build_read_block_messages);

// A called block of 100,000 bases with moves (stride 5) and probabilities of
// five modified-base columns.
const std::vector<std::uint8_t>& large_called_block() {
    static const std::vector<std::uint8_t> bytes = [] {
        called_block_test::Block block;
        constexpr std::uint32_t BASES = 100000;
        block.duration = BASES * 10;
        block.sequence_length = BASES;
        block.sequence.assign(BASES, 'A');
        block.qstring.assign(BASES, '5');
        block.moves.assign(BASES * 2, 1);
        block.num_moves = BASES * 2;
        block.base_mod = true;
        block.alphabet = "A C m G T";
        block.probabilities.assign(std::size_t{BASES} * 5, 7);
        return called_block_test::block_message(block);
    }();
    return bytes;
}

void copy_called_block_bytes(benchmark::State& state) {
    const auto& bytes = large_called_block();
    for (auto _ : state) {
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(copy_called_block_bytes);

void read_called_block_into_read(benchmark::State& state) {
    const auto message = called_block_test::received(large_called_block());
    const auto* block = message.get_message_data()->content_as_ReadBlockData();
    const interfaces::ReadHolder submitted = engine_test::make_read(1, 1000);
    for (auto _ : state) {
        state.PauseTiming();
        interfaces::ReadHolder read = submitted.copy_as_part(0);
        state.ResumeTiming();
        trellum::CalledReadAssembler assembler;
        trellum::ErrorState error;
        trellum::FrameBudget budget(message.size());
        if (!assembler.start(*block, budget, error) || !assembler.finish(error)) {
            state.SkipWithError(error.message.c_str());
            break;
        }
        assembler.apply_to(read);
        benchmark::DoNotOptimize(read.datasets.size());
    }
}
BENCHMARK(read_called_block_into_read);

}  // namespace

int main(int argc, char** argv) {
    // The stand-in's fixed tables are made once per process: before timing.
    (void)turn_sizes();
    // Blocks of 512 kB: both sides run with the heap of a long-running process.
    bench::keep_freed_memory_in_heap();
    const int result = bench::run_with_ratios(
            argc, argv,
            {{"a bare ZeroMQ request/reply loop with the same message sizes (goal: engine at most 1.11, i.e. 0.9 of "
              "its rate; the bare socket to the stand-in is the stand-in's share)",
              "bare_zeromq/iterations:5/real_time",
              {"engine_one_client/iterations:5/manual_time", "bare_client_to_stand_in/iterations:5/real_time"}},
             {"one engine client (goal: N clients at most 1.25, i.e. 0.8 x N of one client's rate; N reads per client)",
              "engine_clients/1/iterations:3/manual_time",
              {"engine_clients/2/iterations:3/manual_time", "engine_clients/4/iterations:3/manual_time",
               "engine_clients/8/iterations:3/manual_time"}},
             {"one bare request socket to the stand-in (the stand-in's own scaling; N reads per socket)",
              "bare_clients_to_stand_in/1/iterations:5/real_time",
              {"bare_clients_to_stand_in/2/iterations:5/real_time", "bare_clients_to_stand_in/4/iterations:5/real_time",
               "bare_clients_to_stand_in/8/iterations:5/real_time"}},
             {"one bare loop (how far the machine lets the same traffic scale; N reads per loop)",
              "bare_loops/1/iterations:5/real_time",
              {"bare_loops/2/iterations:5/real_time", "bare_loops/4/iterations:5/real_time",
               "bare_loops/8/iterations:5/real_time"}},
             {"copying the samples (goal: at most 1.5)", "copy_read_samples", {"build_read_block_messages"}},
             {"copying the called block's bytes (goal: at most 3)",
              "copy_called_block_bytes",
              {"read_called_block_into_read"}}});
    return result;
}
