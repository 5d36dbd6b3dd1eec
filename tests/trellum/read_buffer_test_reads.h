#pragma once

// Reads for the read-buffer tests: every key the block writer needs, samples
// whose values tell their read and position apart, and readers of the wire
// messages the buffer builds.

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/test_reads.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace read_buffer_test {

using trellum_testing::make_read;
using trellum_testing::sample_value;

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
