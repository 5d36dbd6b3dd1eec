#pragma once

// Writes the contents of a read into tables of the wire schema inside a
// builder that the caller owns and finishes. Each function returns the offset
// of what it wrote. On an exception the builder holds a half-built message:
// discard it.

#include "interfaces/read_holder.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ipc_tools {

// Finds the entries under a fixed set of keys in the metadata of a group of
// reads. A read's metadata entries lie scattered through memory: searching
// one read and key at a time waits on each cache miss in turn, while walking
// the entries of several reads side by side (each merged with the sorted
// keys) lets their misses overlap. One search serves group after group:
// clear, add up to MAX_READS reads, search, then read what was found.
class MetadataKeySearch {
public:
    using Entry = quarl::data_wrappers::v2::MapWrapper::EntryView;
    static constexpr std::size_t MAX_READS = 16;

    // `keys`: `num_keys` texts in ascending order, the order in which metadata
    // keeps its entries; they must outlive the search.
    MetadataKeySearch(const std::string* keys, std::size_t num_keys);

    // Starts a new, empty group.
    void clear();
    bool full() const { return m_walks.size() == MAX_READS; }
    // Adds the metadata of the group's next read; it must stay unchanged
    // until the next clear. Contract: the group is not full.
    void add(const quarl::data_wrappers::v2::Metadata& metadata);
    // Walks the entries of every read added until each key is found or passed.
    void search();
    // After search: the entry under keys[key] of the group's read-th read, or
    // null when that read has none.
    const Entry* found(std::size_t read, std::size_t key) const {
        const auto& entry = m_found[read * m_num_keys + key];
        return entry.has_value() ? &*entry : nullptr;
    }

private:
    struct Walk {
        quarl::data_wrappers::v2::MapWrapper::EntryIterator position;
        quarl::data_wrappers::v2::MapWrapper::EntryIterator last;
        std::size_t wanted;  // the next key to look for
    };
    // Takes the next entry of one read's walk, noting what it finds in
    // `found` (that read's slots); false once it has nothing left to find.
    bool step(Walk& walk, std::optional<Entry>* found) const;

    const std::string* m_keys;
    std::size_t m_num_keys;
    std::vector<Walk> m_walks;
    std::vector<std::optional<Entry>> m_found;
};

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
