#pragma once

// Reads as a client hands them in, for tests and benchmarks: the raw signal as
// an owned int16 dataset, and a read carrying every key the block writer needs
// with samples whose values tell their read and position apart.
//
// Test infrastructure: not part of libtrellum.

#include "data_library/data_wrappers/data_set.h"
#include "interfaces/read_holder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace trellum_testing {

// The samples as a raw-data dataset that owns them.
inline quarl::data_wrappers::v2::DataSetData raw_signal(std::vector<std::int16_t> samples) {
    using quarl::data_wrappers::v2::DataSetData;
    DataSetData raw;
    const auto count = samples.size();
    auto owner = std::make_unique<DataSetData::OwnerType<std::vector<std::int16_t>>>(std::move(samples));
    raw.data = owner->data_ptr();
    raw.type = quarl::data_wrappers::v2::DataSetType::int16;
    raw.element_size = sizeof(std::int16_t);
    raw.count = count;
    raw.owner = std::move(owner);
    return raw;
}

inline std::int16_t sample_value(std::uint64_t read_tag, std::uint64_t index) {
    return static_cast<std::int16_t>((read_tag * 131 + index * 7) % 30000);
}

// A read of `num_samples` samples whose "duration" is `duration` (the sample
// count unless given).
inline interfaces::ReadHolder make_read(std::uint64_t read_tag, std::uint64_t num_samples,
                                        std::int64_t duration = -1) {
    interfaces::ReadHolder read;
    read.read_tag = read_tag;
    std::vector<std::int16_t> samples(num_samples);
    for (std::uint64_t i = 0; i < num_samples; ++i) {
        samples[i] = sample_value(read_tag, i);
    }
    read.datasets.emplace(dataset::raw_data, raw_signal(std::move(samples)));
    auto& m = read.metadata;
    m.insert("read_id", "read-" + std::to_string(read_tag));
    m.insert("strand_id", "strand-" + std::to_string(read_tag));
    m.insert("sampling_rate", 4000.0f);
    m.insert("daq_scaling", 0.5f);
    m.insert("daq_offset", 3.0f);
    m.insert("duration", static_cast<std::uint64_t>(duration < 0 ? num_samples : duration));
    m.insert("start_time", std::uint64_t{1000} + read_tag);
    return read;
}

}  // namespace trellum_testing
