#pragma once

// The wire messages that carry reads to the server, built once when a read
// enters the read buffer and sent as they are: a read sent alone becomes a run
// of raw-block messages, a batch of reads one batch message that carries every
// read whole. Each message is one finished MessageData buffer taken over by an
// ipc_tools::Message without a copy; a read's samples are copied once, into
// the builder.

#include "interfaces/read_holder.h"
#include "ipc_tools/ipc_tools.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace trellum {

// The block messages of `read`, in block order: ceil(duration / block_size)
// messages, block i holding samples i * block_size up to the smaller of
// (i + 1) * block_size and the read's "duration", each carrying the read's
// metadata and `connection_id` as client id. A duration of 0 gives none.
// Contract: block_size > 0. Throws what the block writer throws for a read it
// cannot write (std::out_of_range for a missing key, missing raw data or a
// duration beyond the raw samples; std::runtime_error for raw data that is not
// int16). A message that could not take its buffer over comes back empty and
// UNSET: check the result with all_sendable.
std::vector<ipc_tools::Message> build_block_messages(const interfaces::ReadHolder& read, std::size_t block_size,
                                                     const std::string& connection_id);
// build_block_messages, asking `stopped` before each block: nothing (an empty
// optional) once it answers true, so that a stop waits for one block's copy
// at most, however long the read.
std::optional<std::vector<ipc_tools::Message>> build_block_messages_unless_stopped(
        const interfaces::ReadHolder& read, std::size_t block_size, const std::string& connection_id,
        const std::function<bool()>& stopped);

// One PASS_READ_BATCH message holding every read of `batch` whole, as block 0
// of 1, in batch order. Throws and comes back empty as build_block_messages.
ipc_tools::Message build_batch_message(const std::vector<interfaces::ReadHolder>& batch,
                                       const std::string& connection_id);
// The same, given the reads' durations (`durations[i]` is the "duration" of
// `batch[i]`), so that a caller that has read them does not look them up again.
ipc_tools::Message build_batch_message(const std::vector<interfaces::ReadHolder>& batch,
                                       const std::vector<std::uint64_t>& durations,
                                       const std::string& connection_id);

// The same, for reads that stay where they are.
ipc_tools::Message build_batch_message(const std::vector<const interfaces::ReadHolder*>& batch,
                                       const std::vector<std::uint64_t>& durations,
                                       const std::string& connection_id);

// Whether a message holds a payload of a known kind and so can be sent.
bool is_sendable(const ipc_tools::Message& message);
// Whether every message of `messages` can be sent (true for none).
bool all_sendable(const std::vector<ipc_tools::Message>& messages);

}  // namespace trellum
