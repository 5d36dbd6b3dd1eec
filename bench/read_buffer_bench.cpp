// Cost of handing reads to the read buffer (sorting, building their wire
// messages, queueing) against what it cannot avoid: copying the same samples
// once. The samples are copied into the messages once; the rest should be
// bookkeeping, so each figure should stay near or below 2.
// - one read of 4,000,000 samples, queued alone in block messages;
// - 10,000 reads of 2,000 samples in one list, packed into batch messages;
//   beside it, writing the same batch messages without the buffer, which
//   separates the message writer's share (reading each read's metadata) from
//   the buffer's;
// - the take-over after a reconnection: 100 reads of 100,000 samples in flight
//   (20 MB of samples) queued again, each in block messages written anew
//   under the new connection id; its rate (bytes_per_second) gives the cost
//   per MB in flight.
// - the intake in two steps, as the Python module passes reads: the commit
//   (prepared reads checked against the tags in flight and filed in the
//   queue, with the interpreter lock held after the last look for signals)
//   against the preparation of the same reads (their messages built), for a
//   read alone and for lists of 20 to 20,000 reads of 2,000 samples. The
//   table's times give the commit's own length.
// The baselines copy into a destination allocated once; draining the buffer
// between runs is not timed. Freed message buffers stay in the heap (set in
// main): otherwise glibc hands the tens of megabytes of a drained run back to
// the kernel and every run pays fresh page faults, which the baselines do not.

#include "bench/ratio_reporter.h"
#include "bench/steady_heap.h"

#include <benchmark/benchmark.h>


#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "interfaces/read_holder.h"
#include "testing/test_reads.h"
#include "trellum/read_buffer.h"
#include "trellum/read_message_builder.h"

namespace {

constexpr std::uint64_t LONG_READ_SAMPLES = 4000000;
constexpr std::size_t NUM_SHORT_READS = 10000;
constexpr std::uint64_t SHORT_READ_SAMPLES = 2000;
constexpr std::size_t NUM_IN_FLIGHT = 100;
constexpr std::uint64_t IN_FLIGHT_SAMPLES = 100000;

// A read with the metadata a live read carries.
interfaces::ReadHolder make_read(std::uint64_t read_tag, std::uint64_t num_samples) {
    interfaces::ReadHolder read;
    read.read_tag = read_tag;
    std::vector<std::int16_t> samples(num_samples);
    for (std::uint64_t i = 0; i < num_samples; ++i) {
        samples[i] = static_cast<std::int16_t>((i * 31 + read_tag) & 0x3fff);
    }
    read.datasets.emplace(dataset::raw_data, trellum_testing::raw_signal(std::move(samples)));
    auto& m = read.metadata;
    m.insert("read_id", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9-" + std::to_string(read_tag));
    m.insert("strand_id", "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9-" + std::to_string(read_tag));
    m.insert("sampling_rate", 5000.0f);
    m.insert("daq_scaling", 0.25f);
    m.insert("daq_offset", 12.0f);
    m.insert("duration", num_samples);
    m.insert("start_time", std::uint64_t{123456789});
    m.insert("num_veltor_events", std::uint64_t{0});
    m.insert("channel", std::int32_t{211});
    m.insert("mux", std::uint32_t{2});
    m.insert("run_id", std::string("f2e1d0c9b8a7"));
    m.insert("sequencing_kit", std::string("kit-114"));
    m.insert("flow_cell_product_code", std::string("fc-114"));
    m.insert("end_reason", std::string("signal_positive"));
    return read;
}

// Takes every queued read off as if the server accepted and returned it.
void drain(trellum::ReadBuffer& buffer, interfaces::ReadList& reads, const std::vector<std::uint64_t>& tags) {
    while (buffer.num_queued_reads() > 0) {
        buffer.reads_submitted();
    }
    std::vector<interfaces::ReadHolder*> submitted;
    submitted.reserve(tags.size());
    for (const auto tag : tags) {
        submitted.push_back(buffer.get_submitted_read_holder(tag));
    }
    buffer.reads_retrieved(submitted);
    buffer.get_reads_out(reads);
}

std::unique_ptr<trellum::ReadBuffer> make_buffer() {
    auto buffer = std::make_unique<trellum::ReadBuffer>();
    buffer->set_max_input_queue_size(1000000);
    buffer->set_connection_id("client-1");
    return buffer;
}

void copy_long_read_samples(benchmark::State& state) {
    const interfaces::ReadHolder read = make_read(1, LONG_READ_SAMPLES);
    const auto samples = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
    std::vector<std::int16_t> copy(samples.size, 1);
    for (auto _ : state) {
        std::memcpy(copy.data(), samples.data, samples.size * sizeof(std::int16_t));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(copy_long_read_samples)->UseRealTime();

void queue_long_read(benchmark::State& state) {
    auto buffer = make_buffer();
    interfaces::ReadList reads;
    reads.push_back(make_read(1, LONG_READ_SAMPLES));
    for (auto _ : state) {
        if (buffer->queue_read(reads.front(), 0) != trellum::BufferQueueReadsResult::queued) {
            state.SkipWithError("not queued");
            break;
        }
        state.PauseTiming();
        reads.clear();
        drain(*buffer, reads, {1});
        state.ResumeTiming();
    }
}
BENCHMARK(queue_long_read)->UseRealTime();

void copy_batched_samples(benchmark::State& state) {
    std::vector<interfaces::ReadHolder> reads;
    for (std::size_t i = 0; i < NUM_SHORT_READS; ++i) {
        reads.push_back(make_read(i + 1, SHORT_READ_SAMPLES));
    }
    std::vector<std::int16_t> copy(NUM_SHORT_READS * SHORT_READ_SAMPLES, 1);
    for (auto _ : state) {
        std::int16_t* out = copy.data();
        for (const auto& read : reads) {
            const auto samples = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
            std::memcpy(out, samples.data, samples.size * sizeof(std::int16_t));
            out += samples.size;
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(copy_batched_samples)->UseRealTime();

// The same reads written into batch messages of at most 256,000 samples
// directly, without the buffer: what writing the messages costs by itself.
void build_batch_messages(benchmark::State& state) {
    constexpr std::size_t READS_PER_BATCH = 256000 / SHORT_READ_SAMPLES;
    std::vector<std::vector<interfaces::ReadHolder>> batches(NUM_SHORT_READS / READS_PER_BATCH + 1);
    for (std::size_t i = 0; i < NUM_SHORT_READS; ++i) {
        batches[i / READS_PER_BATCH].push_back(make_read(i + 1, SHORT_READ_SAMPLES));
    }
    std::vector<ipc_tools::Message> messages;
    messages.reserve(batches.size());
    for (auto _ : state) {
        for (const auto& batch : batches) {
            messages.push_back(trellum::build_batch_message(batch, "client-1"));
        }
        state.PauseTiming();
        messages.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(build_batch_messages)->UseRealTime();

void queue_batched_reads(benchmark::State& state) {
    auto buffer = make_buffer();
    interfaces::ReadList reads;
    std::vector<std::uint64_t> tags;
    for (std::size_t i = 0; i < NUM_SHORT_READS; ++i) {
        reads.push_back(make_read(i + 1, SHORT_READ_SAMPLES));
        tags.push_back(i + 1);
    }
    for (auto _ : state) {
        if (buffer->queue_reads(reads, 0) != trellum::BufferQueueReadsResult::queued) {
            state.SkipWithError("not queued");
            break;
        }
        state.PauseTiming();
        drain(*buffer, reads, tags);
        state.ResumeTiming();
    }
}
BENCHMARK(queue_batched_reads)->UseRealTime();

void copy_in_flight_samples(benchmark::State& state) {
    std::vector<interfaces::ReadHolder> reads;
    for (std::size_t i = 0; i < NUM_IN_FLIGHT; ++i) {
        reads.push_back(make_read(i + 1, IN_FLIGHT_SAMPLES));
    }
    std::vector<std::int16_t> copy(NUM_IN_FLIGHT * IN_FLIGHT_SAMPLES, 1);
    for (auto _ : state) {
        std::int16_t* out = copy.data();
        for (const auto& read : reads) {
            const auto samples = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
            std::memcpy(out, samples.data, samples.size * sizeof(std::int16_t));
            out += samples.size;
        }
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * copy.size() * sizeof(std::int16_t)));
}
BENCHMARK(copy_in_flight_samples)->UseRealTime();

// Each round is one reconnection: every read in flight is queued again under
// a new id (of the same length) and its messages are written anew; sending
// them again is not timed.
void take_over_reads_in_flight(benchmark::State& state) {
    auto buffer = make_buffer();
    buffer->set_max_read_failures(std::numeric_limits<std::size_t>::max());
    for (std::size_t i = 0; i < NUM_IN_FLIGHT; ++i) {
        interfaces::ReadHolder read = make_read(i + 1, IN_FLIGHT_SAMPLES);
        if (buffer->queue_read(read, 0) != trellum::BufferQueueReadsResult::queued) {
            state.SkipWithError("not queued");
            return;
        }
        buffer->reads_submitted();
    }
    std::uint64_t connection = 0;
    for (auto _ : state) {
        buffer->set_connection_id("client-" + std::to_string(2 + connection++ % 8));
        state.PauseTiming();
        while (buffer->num_queued_reads() > 0) {
            buffer->reads_submitted();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(
            static_cast<std::int64_t>(state.iterations() * NUM_IN_FLIGHT * IN_FLIGHT_SAMPLES * sizeof(std::int16_t)));
}
BENCHMARK(take_over_reads_in_flight)->UseRealTime();

// The lists committed: the reads of each, and whether one read is passed alone.
constexpr std::int64_t TWO_STEP_SIZES[] = {1, 20, 1000, 5000, 20000};

interfaces::ReadList two_step_reads(std::int64_t count, std::vector<std::uint64_t>& tags) {
    interfaces::ReadList reads;
    for (std::int64_t i = 0; i < count; ++i) {
        reads.push_back(make_read(static_cast<std::uint64_t>(i + 1), SHORT_READ_SAMPLES));
        tags.push_back(static_cast<std::uint64_t>(i + 1));
    }
    return reads;
}

// Prepares every read, or marks the run failed.
bool prepared_all(benchmark::State& state, trellum::ReadBuffer& buffer, interfaces::ReadList& reads, bool alone,
                  trellum::ReadBuffer::PreparedIntake& prepared) {
    if (buffer.prepare_reads(reads, alone, prepared) != trellum::BufferQueueReadsResult::queued) {
        state.SkipWithError("not prepared");
        return false;
    }
    return true;
}

void prepare_reads(benchmark::State& state) {
    auto buffer = make_buffer();
    std::vector<std::uint64_t> tags;
    interfaces::ReadList reads = two_step_reads(state.range(0), tags);
    const bool alone = state.range(0) == 1;
    for (auto _ : state) {
        trellum::ReadBuffer::PreparedIntake prepared;
        if (!prepared_all(state, *buffer, reads, alone, prepared)) {
            break;
        }
        state.PauseTiming();
        prepared.give_back(reads);
        state.ResumeTiming();
    }
}

void commit_reads(benchmark::State& state) {
    auto buffer = make_buffer();
    std::vector<std::uint64_t> tags;
    interfaces::ReadList reads = two_step_reads(state.range(0), tags);
    const bool alone = state.range(0) == 1;
    for (auto _ : state) {
        state.PauseTiming();
        trellum::ReadBuffer::PreparedIntake prepared;
        if (!prepared_all(state, *buffer, reads, alone, prepared)) {
            break;
        }
        state.ResumeTiming();
        if (buffer->commit_reads(prepared) != trellum::BufferQueueReadsResult::queued) {
            state.SkipWithError("not committed");
            break;
        }
        state.PauseTiming();
        drain(*buffer, reads, tags);
        state.ResumeTiming();
    }
}

void two_step_sizes(benchmark::internal::Benchmark* benchmark) {
    for (const auto size : TWO_STEP_SIZES) {
        benchmark->Arg(size);
    }
}
BENCHMARK(prepare_reads)->Apply(two_step_sizes)->UseRealTime();
BENCHMARK(commit_reads)->Apply(two_step_sizes)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Keep freed message buffers in the heap: see the note at the top.
    bench::keep_freed_memory_in_heap();
    std::vector<bench::Ratio> ratios{
            {"copying the 4,000,000 samples of the read once", "copy_long_read_samples/real_time",
             {"queue_long_read/real_time"}},
            {"copying the samples of 10,000 reads of 2,000 samples once", "copy_batched_samples/real_time",
             {"build_batch_messages/real_time", "queue_batched_reads/real_time"}},
            {"copying the samples of 100 reads of 100,000 samples once", "copy_in_flight_samples/real_time",
             {"take_over_reads_in_flight/real_time"}}};
    for (const auto size : TWO_STEP_SIZES) {
        const std::string arg = "/" + std::to_string(size) + "/real_time";
        ratios.push_back({"preparing " + std::to_string(size) + (size == 1 ? " read alone" : " reads"),
                          "prepare_reads" + arg, {"commit_reads" + arg}});
    }
    return bench::run_with_ratios(argc, argv, ratios);
}
