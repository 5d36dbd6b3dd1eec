#pragma once

// Reads for the engine tests: every key the block writer needs, and samples
// whose values tell their read and position apart.

#include "interfaces/read_holder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace engine_test {

inline std::int16_t sample_value(std::uint64_t read_tag, std::uint64_t index) {
    return static_cast<std::int16_t>((read_tag * 131 + index * 7) % 30000);
}

inline interfaces::ReadHolder make_read(std::uint64_t read_tag, std::uint64_t num_samples) {
    using quarl::data_wrappers::v2::DataSetData;
    interfaces::ReadHolder read;
    read.read_tag = read_tag;
    std::vector<std::int16_t> samples(num_samples);
    for (std::uint64_t i = 0; i < num_samples; ++i) {
        samples[i] = sample_value(read_tag, i);
    }
    DataSetData raw;
    auto owner = std::make_unique<DataSetData::OwnerType<std::vector<std::int16_t>>>(std::move(samples));
    raw.data = owner->data_ptr();
    raw.type = quarl::data_wrappers::v2::DataSetType::int16;
    raw.element_size = sizeof(std::int16_t);
    raw.count = num_samples;
    raw.owner = std::move(owner);
    read.datasets.emplace(dataset::raw_data, std::move(raw));
    auto& m = read.metadata;
    m.insert("read_id", "read-" + std::to_string(read_tag));
    m.insert("strand_id", "strand-" + std::to_string(read_tag));
    m.insert("sampling_rate", 4000.0f);
    m.insert("daq_scaling", 0.5f);
    m.insert("daq_offset", 3.0f);
    m.insert("duration", static_cast<std::uint64_t>(num_samples));
    m.insert("start_time", std::uint64_t{1000} + read_tag);
    return read;
}

// Whether the read came back with the called values of a server.
inline bool is_called(const interfaces::ReadHolder& read) {
    return read.datasets.count(dataset::sequence) != 0 && read.metadata.exists("basecall_type");
}

}  // namespace engine_test
