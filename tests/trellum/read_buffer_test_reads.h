#pragma once

// Reads for the read-buffer tests: every key the block writer needs, samples
// whose values tell their read and position apart, and readers of the wire
// messages the buffer builds.

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace read_buffer_test {

inline std::int16_t sample_value(std::uint64_t read_tag, std::uint64_t index) {
    return static_cast<std::int16_t>((read_tag * 131 + index * 7) % 30000);
}

// A read of `num_samples` samples whose "duration" is `duration` (the sample
// count unless given).
inline interfaces::ReadHolder make_read(std::uint64_t read_tag, std::uint64_t num_samples,
                                        std::int64_t duration = -1) {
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
    m.insert("duration", static_cast<std::uint64_t>(duration < 0 ? num_samples : duration));
    m.insert("start_time", std::uint64_t{1000} + read_tag);
    return read;
}

inline const tarpon_ipc::MessageData* root(const ipc_tools::Message& message) {
    return message.get_message_data();
}

inline const tarpon_ipc::ReadBlockData* block_of(const ipc_tools::Message& message) {
    return root(message)->content_as_ReadBlockData();
}

inline std::string client_id_of(const ipc_tools::Message& message) {
    const auto* id = root(message)->client_id();
    return id == nullptr ? std::string() : id->str();
}

// The read tags a message carries, in order: one for a block, one per read of
// a batch.
inline std::vector<std::uint32_t> tags_of(const ipc_tools::Message& message) {
    std::vector<std::uint32_t> tags;
    const auto* data = root(message);
    if (const auto* block = data->content_as_ReadBlockData()) {
        tags.push_back(block->read_tag());
    } else if (const auto* batch = data->content_as_ReadBatchData()) {
        if (batch->reads() != nullptr) {
            for (const auto* read : *batch->reads()) {
                tags.push_back(read->read_tag());
            }
        }
    }
    return tags;
}

}  // namespace read_buffer_test
