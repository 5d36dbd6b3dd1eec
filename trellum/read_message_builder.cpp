/*
 * Turns reads into finished wire messages: one read into a run of blocks, or a list of reads into
 * a single batch. Both paths take the same steps: size a FlatBufferBuilder from the sample counts,
 * append the read tables, wrap them in the envelope with the connection id, and hand the builder
 * to a Message. The build_block_messages wrapper and the first two batch overloads just prepare
 * arguments and forward. A caller checks the results with the two predicates at the end before it
 * sends them.
 */
#include "trellum/read_message_builder.h"

#include "common/contract.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <algorithm>
#include <cstdint>

namespace trellum {
namespace {

// Builders are sized so that a block or a batch is written without growing:
// two bytes per sample plus an allowance for the rest of a read's table (its
// texts: read and strand ids of 36 characters or more, run id, kit, flow cell,
// end reason; about 320 bytes for a live read) and for the envelope. Growing
// would copy everything written so far, samples included, once more.
constexpr std::size_t ALLOWANCE_PER_READ_BYTES = 512;
constexpr std::size_t ENVELOPE_ALLOWANCE_BYTES = 64;

std::uint64_t duration_of(const interfaces::ReadHolder& read) {
    return read.metadata.get<read_data::duration>();
}

}  // namespace

std::vector<ipc_tools::Message> build_block_messages(const interfaces::ReadHolder& read, std::size_t block_size,
                                                     const std::string& connection_id) {
    // An empty function is passed as `stopped`, so the build cannot end early and the optional
    // holds a value when it is dereferenced.
    return *build_block_messages_unless_stopped(read, block_size, connection_id, {});
}

std::optional<std::vector<ipc_tools::Message>> build_block_messages_unless_stopped(
        const interfaces::ReadHolder& read, std::size_t block_size, const std::string& connection_id,
        const std::function<bool()>& stopped) {
    CONTRACT_EXPECTS(block_size > 0, "The block size of read messages must be at least one sample.");
    const std::uint64_t duration = duration_of(read);
    // Rounds up without adding to the duration first, which could wrap for very large values. With
    // blocks of 4, a duration of 10 gives 2 + 1 = 3 blocks, 8 gives 2 and 0 gives none.
    const std::uint64_t num_blocks = duration / block_size + (duration % block_size != 0 ? 1 : 0);

    // Starts as a present but empty list, so a read of duration 0 returns no messages and stays
    // distinct from a stopped build, which returns nullopt.
    std::optional<std::vector<ipc_tools::Message>> messages(std::in_place);
    messages->reserve(static_cast<std::size_t>(num_blocks));
    std::uint64_t first_sample = 0;
    for (std::uint64_t block_index = 0; block_index < num_blocks; ++block_index) {
        // The blocks built so far are discarded on a stop; a caller gets the full run or nothing.
        if (stopped && stopped()) {
            return std::nullopt;
        }
        // The last block takes what is left: a duration of 10 in blocks of 4 gives 4, 4 and 2
        // samples, starting at 0, 4 and 8.
        const std::uint64_t num_samples = std::min<std::uint64_t>(block_size, duration - first_sample);
        flatbuffers::FlatBufferBuilder builder(static_cast<std::size_t>(2 * num_samples) + ALLOWANCE_PER_READ_BYTES +
                                               ENVELOPE_ALLOWANCE_BYTES + connection_id.size());
        const auto block =
                ipc_tools::append_read_block_data(builder, read, num_samples, block_index, num_blocks, first_sample);
        ipc_tools::finish_message_data(builder, connection_id, tarpon_ipc::Content_ReadBlockData, block.Union());
        messages->emplace_back(builder);
        first_sample += num_samples;
    }
    return messages;
}

ipc_tools::Message build_batch_message(const std::vector<interfaces::ReadHolder>& batch,
                                       const std::string& connection_id) {
    std::vector<std::uint64_t> durations;
    durations.reserve(batch.size());
    for (const auto& read : batch) {
        durations.push_back(duration_of(read));
    }
    return build_batch_message(batch, durations, connection_id);
}

ipc_tools::Message build_batch_message(const std::vector<interfaces::ReadHolder>& batch,
                                       const std::vector<std::uint64_t>& durations,
                                       const std::string& connection_id) {
    std::vector<const interfaces::ReadHolder*> reads;
    reads.reserve(batch.size());
    for (const auto& read : batch) {
        // The pointers refer to the caller's elements, so `batch` must stay unchanged until the
        // message is built.
        reads.push_back(&read);
    }
    return build_batch_message(reads, durations, connection_id);
}

ipc_tools::Message build_batch_message(const std::vector<const interfaces::ReadHolder*>& batch,
                                       const std::vector<std::uint64_t>& durations,
                                       const std::string& connection_id) {
    // The two lists are matched by index, so they must agree in length before any read is written.
    CONTRACT_EXPECTS(durations.size() == batch.size(), "A batch needs the duration of each of its reads.");
    std::uint64_t total_samples = 0;
    for (const auto duration : durations) {
        total_samples += duration;
    }
    // Reads of 1000 and 500 samples start with 3000 + 2 * 512 + 64 bytes plus the length of the
    // connection id.
    flatbuffers::FlatBufferBuilder builder(static_cast<std::size_t>(2 * total_samples) +
                                           ALLOWANCE_PER_READ_BYTES * batch.size() + ENVELOPE_ALLOWANCE_BYTES +
                                           connection_id.size());
    const auto blocks = ipc_tools::append_read_batch_data(builder, batch, durations);
    // FlatBuffers does not allow nested building: the block tables and this vector must be
    // complete before the batch table that refers to them is begun.
    const auto reads = builder.CreateVector(blocks);
    // batch_type stays at its default, 0 (pass).
    const auto content = tarpon_ipc::CreateReadBatchData(builder, 0, reads);
    ipc_tools::finish_message_data(builder, connection_id, tarpon_ipc::Content_ReadBatchData, content.Union());
    return ipc_tools::Message(builder);
}

// Emptiness is tested first, so the type is asked for only when there is a payload.
bool is_sendable(const ipc_tools::Message& message) {
    return !message.empty() && message.get_type() != ipc_tools::UNSET;
}

bool all_sendable(const std::vector<ipc_tools::Message>& messages) {
    return std::all_of(messages.begin(), messages.end(), [](const ipc_tools::Message& m) { return is_sendable(m); });
}

}  // namespace trellum
