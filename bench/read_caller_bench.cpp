// The stand-in server's share of streaming a read: accepting one raw block of
// 256000 samples, calling it and building its called block, against copying
// the block's samples once. Calling reads only a prefix of the samples, so
// the work that grows with the read is the move table, the sequence and the
// qualities (one base per two steps of 5 samples).

#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "testing/read_caller.h"
#include "testing/test_reads.h"

namespace {

constexpr std::size_t BLOCK_SAMPLES = 256000;

// Built on the first call and kept for the whole run, so the benchmarks share one read, and views
// or references into it stay valid between iterations.
const interfaces::ReadHolder& long_read() {
    static const interfaces::ReadHolder read = [] {
        interfaces::ReadHolder r;
        r.read_tag = 1;
        std::vector<std::int16_t> samples(BLOCK_SAMPLES);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            // The product outgrows int16 and wraps: i = 1057 gives 32767, i = 1058 gives 32798,
            // stored as -32738. The signal is thus a repeatable sawtooth over the whole range.
            samples[i] = static_cast<std::int16_t>(i * 31);
        }
        r.datasets.emplace(dataset::raw_data, trellum_testing::raw_signal(std::move(samples)));
        r.metadata.insert("read_id", std::string("0a1b2c3d-read"));
        r.metadata.insert("strand_id", std::string("0a1b2c3d-strand"));
        r.metadata.insert("sampling_rate", 5000.0f);
        r.metadata.insert("daq_scaling", 0.25f);
        r.metadata.insert("daq_offset", 12.0f);
        r.metadata.insert("duration", std::uint64_t{BLOCK_SAMPLES});
        return r;
    }();
    return read;
}

const ipc_tools::Message& block_message() {
    static const ipc_tools::Message message = [] {
        // Starts the buffer at 256000 * 2 + 1024 = 513024 bytes, room for the samples with 1024
        // bytes to spare for the other fields, so the builder need not regrow by copying a nearly
        // full buffer.
        flatbuffers::FlatBufferBuilder builder(BLOCK_SAMPLES * sizeof(std::int16_t) + 1024);
        const auto block = ipc_tools::append_read_block_data(builder, long_read(), BLOCK_SAMPLES, 0, 1, 0);
        ipc_tools::finish_message_data(builder, "client-1", tarpon_ipc::Content_ReadBlockData, block.Union());
        return ipc_tools::Message(builder);
    }();
    return message;
}

void copy_block_samples(benchmark::State& state) {
    // A view into the shared read, taken before the loop so that the lookup is not timed.
    const auto samples = long_read().datasets.at(dataset::raw_data).view_array<std::int16_t>();
    for (auto _ : state) {
        // Each iteration allocates, fills and frees 512000 bytes, so the baseline includes the
        // allocator's work as well as the copy.
        std::vector<std::int16_t> copy(samples.data, samples.data + samples.size);
        // Letting the pointer escape and then clobbering memory makes the compiler treat the
        // copied samples as read; otherwise it could drop the copy whose result nobody uses.
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(copy_block_samples);

// One read through a session: accept its block, answer GET_FIRST_CALLED_BLOCK.
void pass_and_call(benchmark::State& state, trellum_testing::CallingOptions options, bool moves) {
    // One session serves every iteration, so its construction is not timed, and the same read is
    // handed to it again each time.
    trellum_testing::CallingSession session(options);
    // The first use builds the message here, ahead of the timed loop. The reference stays valid
    // because the message is static.
    const tarpon_ipc::MessageData& request = *block_message().get_message_data();
    for (auto _ : state) {
        const auto accepted = session.handle(request, ipc_tools::PASS_FIRST_RAW_BLOCK);
        ipc_tools::Message reply = session.first_called_reply("client-1", moves ? 1 : 0);
        benchmark::DoNotOptimize(accepted->get_type());
        benchmark::DoNotOptimize(reply.get_type());
    }
}

void call_plain(benchmark::State& state) {
    pass_and_call(state, trellum_testing::CallingOptions(), false);
}
BENCHMARK(call_plain);

void call_with_moves(benchmark::State& state) {
    pass_and_call(state, trellum_testing::CallingOptions(), true);
}
BENCHMARK(call_with_moves);

void call_everything(benchmark::State& state) {
    trellum_testing::CallingOptions options;
    options.modified_bases = true;
    options.alignment = true;
    options.bed = true;
    options.barcode_kit = "SQK-BENCH";
    options.poly_tail = true;
    pass_and_call(state, options, true);
}
BENCHMARK(call_everything);

// The same read in blocks of 64000 samples: reassembly copies them once.
void reassemble_and_call(benchmark::State& state) {
    trellum_testing::CallingSession session;
    std::vector<ipc_tools::Message> blocks;
    constexpr std::size_t BLOCK = 64000;
    // Yields 256000 / 64000 = 4 blocks, starting at samples 0, 64000, 128000 and 192000. The
    // division must stay exact, or the tail of the read would be left out.
    for (std::size_t i = 0; i < BLOCK_SAMPLES / BLOCK; ++i) {
        flatbuffers::FlatBufferBuilder builder(BLOCK * sizeof(std::int16_t) + 1024);
        const auto block = ipc_tools::append_read_block_data(builder, long_read(), BLOCK, i, BLOCK_SAMPLES / BLOCK,
                                                             i * BLOCK);
        ipc_tools::finish_message_data(builder, "client-1", tarpon_ipc::Content_ReadBlockData, block.Union());
        blocks.emplace_back(builder);
    }
    // Pointers are collected only once blocks is full, since its growth relocates the Message
    // objects; blocks must also outlive them.
    std::vector<const tarpon_ipc::MessageData*> requests;
    for (const auto& block : blocks) {
        requests.push_back(block.get_message_data());
    }
    for (auto _ : state) {
        for (const auto* request : requests) {
            benchmark::DoNotOptimize(session.handle(*request, ipc_tools::PASS_NEXT_RAW_BLOCK));
        }
        // Asked for only after all four blocks are in, and with 0 as in call_plain, so the two
        // timings differ by the splitting alone.
        ipc_tools::Message reply = session.first_called_reply("client-1", 0);
        benchmark::DoNotOptimize(reply.get_type());
    }
}
BENCHMARK(reassemble_and_call);

}  // namespace

int main(int argc, char** argv) {
    // The baseline is looked up by its registered name, which BENCHMARK takes from the function,
    // so renaming copy_block_samples means changing this string too.
    return bench::run_with_ratios(
        argc, argv,
        {{"copying the " + std::to_string(BLOCK_SAMPLES) + " samples of a block once", "copy_block_samples", {}}});
}
