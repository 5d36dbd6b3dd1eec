// trellumpy_baseline <address> <reads> <samples> <batch>: streams synthetic
// reads through the public C++ interface (apps::Trellum, one client) and
// prints the seconds from the first pass_reads to the last completed read.
// trellumpy_bench.py times the same reads through the Python module against it.

#include "apps/trellum.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;

// The same samples as the Python side: (i * 7 + tag) as int16.
std::vector<short> samples_of(std::uint64_t tag, std::uint64_t count) {
    std::vector<short> samples(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        samples[i] = static_cast<short>(static_cast<std::int64_t>(i) * 7 + static_cast<std::int64_t>(tag));
    }
    return samples;
}

// What the module does with a read dict: a read with its metadata and a copy of the samples.
apps::Read make_read(std::uint64_t tag, const std::vector<short>& samples) {
    apps::Read read;
    read.set_read_tag(tag);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", "read-" + std::to_string(tag));
    metadata.insert("daq_offset", 4.0f);
    metadata.insert("daq_scaling", 0.5f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", static_cast<unsigned long>(100 * tag));
    auto owner = std::make_unique<DataSetData::OwnerType<std::vector<short>>>(std::vector<short>(samples));
    DataSetData raw;
    raw.type = DataSetType::int16;
    raw.element_size = sizeof(short);
    raw.count = samples.size();
    raw.data = owner->data_ptr();
    raw.owner = std::move(owner);
    read.get_datasets().emplace(dataset::raw_data, std::move(raw));
    return read;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: trellumpy_baseline <address> <reads> <samples> <batch>\n";
        return 2;
    }
    const std::string address = argv[1];
    const std::uint64_t total = std::strtoull(argv[2], nullptr, 10);
    const std::uint64_t sample_count = std::strtoull(argv[3], nullptr, 10);
    const std::uint64_t batch_size = std::strtoull(argv[4], nullptr, 10);

    apps::Trellum client(address, "stand_in_fast");
    quarl::data_wrappers::v2::Metadata params;
    params.insert("query_timeout", 5000u);
    params.insert("max_reads_queued", 50ul);
    if (client.set_params(params) != apps::Result::success || client.connect() != apps::Result::success) {
        std::cerr << "trellumpy_baseline: could not connect to " << address << "\n";
        return 1;
    }
    std::vector<std::vector<short>> signals;
    for (std::uint64_t tag = 0; tag < total; ++tag) {
        signals.push_back(samples_of(tag, sample_count));
    }

    std::uint64_t returned = 0;
    std::vector<std::vector<apps::Read>> groups;
    // A poll that finds nothing waits 1 ms before the next, on both sides, so
    // that neither caller's polling competes with the client's worker.
    const auto collect = [&]() {
        client.get_completed_reads(groups);
        if (groups.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        returned += groups.size();
        groups.clear();
    };
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t first = 0; first < total; first += batch_size) {
        std::vector<apps::Read> batch;
        for (std::uint64_t tag = first; tag < first + batch_size && tag < total; ++tag) {
            batch.push_back(make_read(tag, signals[tag]));
        }
        for (;;) {
            const auto result = client.pass_reads(batch, 1000);
            if (result == apps::PassReadResult::success) {
                break;
            }
            if (result != apps::PassReadResult::queue_full) {
                std::cerr << "trellumpy_baseline: pass_reads answered " << apps::to_string(result) << "\n";
                return 1;
            }
            collect();
        }
        collect();
    }
    while (returned < total) {
        collect();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::cout << elapsed.count() << std::endl;
    client.disconnect();
    return 0;
}
