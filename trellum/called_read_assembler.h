#pragma once

// Turns the called blocks of one read, as the server returns them, into the
// metadata keys and datasets of the read. Every block is checked before any
// of it is used, and nothing reaches the read until all of its blocks have
// arrived and passed: a bad block leaves the read exactly as it was.
//
// The generated wire-schema code stays out of this header.

#include "interfaces/read_holder.h"
#include "trellum/client_connection_state.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarpon_ipc {
struct ReadBlockData;
}

namespace trellum {

// strand_orientation of the called block to its text: -1 "-", 0 "?", 1 "+".
extern const std::unordered_map<std::int32_t, std::string>& strand_orientation_lut;

// What the called reads of one reply frame may make in memory: the texts,
// bytes and alignment rows taken from it, at most four times the frame's size
// plus 64 KiB. The wire lets many entries reference one table or string, so
// a small frame could otherwise expand without bound; a server that shares a
// small text (a model name) between the reads of a batch stays well inside.
// The copy of its submitted read that a split part starts from is not taken
// from it (ReadProcessingProtocol::MAX_PARTS_PER_READ bounds those).
class FrameBudget {
public:
    explicit FrameBudget(std::size_t frame_size);
    // Takes `bytes` from what is left; false, taking nothing, when they do not fit.
    bool take(std::uint64_t bytes);

private:
    std::uint64_t m_left;
};

class CalledReadAssembler {
public:
    // Checks the first block of a called read and takes in its values.
    // False, with `error` set, when the block cannot make a called read:
    // failed "Duration metadata missing for submitted read: <tag>" for a
    // duration of 0; bad_reply "Alignment genome name <name> exceeds maximum
    // allowed size of 253" for a genome name of more than 252 characters;
    // invalid_response for any other malformed block, and for one whose
    // copies would not fit `budget` (the budget of the frame it came in).
    bool start(const tarpon_ipc::ReadBlockData& block, FrameBudget& budget, ErrorState& error);

    // Checks one further block and appends its sequence, quality string,
    // moves and probabilities. False, with `error` set (invalid_response),
    // when it lacks what a further block must carry or its copies would not
    // fit `budget`. Requires a started read.
    bool append_next_block(const tarpon_ipc::ReadBlockData& block, FrameBudget& budget, ErrorState& error);

    // Checks what all blocks carried together: modified-base probabilities,
    // when any arrived, number exactly rows (sequence_length) x columns
    // (alphabet fields). False, with `error` set (invalid_response), otherwise
    // true.
    bool finish(ErrorState& error);

    // Writes the gathered keys and datasets into `read` (keys replace keys of
    // the same name; a dataset already present stays). All or nothing: when
    // memory runs out it throws std::bad_alloc before `read` changes. The
    // gathered datasets are moved out, so it is called once.
    void apply_to(interfaces::ReadHolder& read);

    // Of the first block; 0 and empty before start.
    std::uint32_t read_tag() const { return m_read_tag; }
    std::uint32_t sub_tag() const { return m_sub_tag; }
    // Blocks of the read in all; further blocks are num_blocks - 1 when above 1.
    std::uint32_t num_blocks() const { return m_num_blocks; }
    // The text GET_NEXT_CALLED_BLOCK carries.
    const std::string& strand_id() const { return m_strand_id; }

private:
    bool malformed(ErrorState& error, const std::string& what) const;
    // The steps of start: every check first, then the values taken in.
    bool check_first_block(const tarpon_ipc::ReadBlockData& block, FrameBudget& budget, ErrorState& error) const;
    void take_block_keys(const tarpon_ipc::ReadBlockData& block);
    void take_called_keys(const tarpon_ipc::ReadBlockData& block);
    void take_texts_and_moves(const tarpon_ipc::ReadBlockData& block);
    void take_scaling_and_barcode(const tarpon_ipc::ReadBlockData& block);
    void take_alignments(const tarpon_ipc::ReadBlockData& block);
    void take_base_mod(const tarpon_ipc::ReadBlockData& block);

    std::uint32_t m_read_tag{0};
    std::uint32_t m_sub_tag{0};
    std::uint32_t m_num_blocks{0};
    std::string m_strand_id;
    bool m_has_base_mod{false};
    std::uint64_t m_probability_rows{0};
    std::uint64_t m_probability_columns{0};

    // What will be written into the read: keys and the alignment table.
    interfaces::ReadHolder m_called;
    std::string m_sequence;
    std::string m_qstring;
    std::vector<std::uint8_t> m_moves;
    std::vector<std::uint8_t> m_probabilities;
};

}  // namespace trellum
