#pragma once

// Writes the contents of a read into tables of the wire schema inside a
// builder that the caller owns and finishes. Each function returns the offset
// of what it wrote. On an exception the builder holds a half-built message:
// discard it.

#include "interfaces/read_holder.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ipc_tools {

// The message envelope: finishes `builder` as a MessageData buffer of the
// current protocol version, with the client id (left out when empty) and the
// given content. Every block, batch or reply message built from tables goes
// through here; wrap the result with Message(builder) and check empty().
void finish_message_data(flatbuffers::FlatBufferBuilder& builder, const std::string& client_id,
                         tarpon_ipc::Content content_type, flatbuffers::Offset<void> content);

// One ReadBlockData with samples sample_offset .. sample_offset + num_samples - 1
// of the read's raw data and the read's metadata. Throws std::out_of_range
// "Key '<key>' not found." for a required key that is missing or of another
// type (and for an optional text key of another type), "map::at" without raw
// data, and a range error when the samples asked for lie beyond the raw data;
// std::runtime_error "Invalid array type requested." for raw data that is not
// int16.
flatbuffers::Offset<tarpon_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      const interfaces::ReadHolder& read,
                                                                      std::uint64_t num_samples,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t num_blocks,
                                                                      std::uint64_t sample_offset);

// The ReadBlockData of each read of a batch, whole (block 0 of 1), in order:
// the tables append_read_block_data(builder, *reads[i], durations[i], 0, 1, 0)
// would write, byte for byte, with the metadata of neighbouring reads searched
// side by side. Throws as append_read_block_data for the first read, in order,
// that cannot be written. Contract: one duration per read.
std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> append_read_batch_data(
        flatbuffers::FlatBufferBuilder& builder, const std::vector<const interfaces::ReadHolder*>& reads,
        const std::vector<std::uint64_t>& durations);

// The DuplexPairingData of the keys channel, mux and run_id; the null offset
// when any of them is absent. A key of another type throws the key error.
flatbuffers::Offset<tarpon_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                          const interfaces::ReadHolder& read);

// The server's side of a called read's barcoding results; a key that is
// missing or of another type reads as an empty text or 0.
flatbuffers::Offset<tarpon_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

// The server's side of a called read's alignments: one AlignmentResults per
// row of its alignment table, with the SAM line and the BED lines of each
// row; the null offset when the read has no alignment data. Contract: every
// BED hit has its BED line.
flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>>> append_alignment_results(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read);

}  // namespace ipc_tools
