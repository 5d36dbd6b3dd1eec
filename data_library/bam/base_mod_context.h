#pragma once

// Base-modification contexts: for each canonical base an optional IUPAC motif
// that fixes at which positions its modifications are reported, and the motif
// matcher that finds those positions in a sequence.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "data_library/bam/sam_utils.h"

namespace quarl::bam {

// IUPAC nucleotide code -> the set of bases it stands for, written as a
// regular-expression fragment ("A", "[AG]", ...). Exactly the 15 upper-case
// codes; anything else is not a motif character.
extern const std::unordered_map<char, std::string> IUPAC_CODES;

// A set of sequence positions as bits: bit p % 64 of word p / 64 stands for
// position p; there are (sequence length + 63) / 64 words.
using PositionBits = std::vector<std::uint64_t>;

// Finds the positions of one motif (IUPAC codes) in a sequence. Every motif
// character stands for a fixed set of bases, so the motif is matched position
// by position, many positions at a time; this gives the same hits as searching
// the equivalent regular expression, at a fraction of the cost.
class MotifMatcher {
public:
    // Throws std::out_of_range ("unordered_map::at") for a character that is
    // not an IUPAC code.
    MotifMatcher(const std::string& motif, std::uint64_t offset);

    // Start of every (overlapping) match plus the offset, in increasing order.
    std::vector<std::uint64_t> get_motif_hits(const std::string& sequence) const;

    // The same hits as position bits of the sequence; a hit that the offset
    // puts past the end of the sequence is left out. An empty motif has none.
    PositionBits get_motif_hit_bits(const std::string& sequence) const;

private:
    // The bits of the positions at which a match starts.
    PositionBits match_starts(const std::string& sequence) const;

    using BaseSet = std::array<bool, 256>;
    std::vector<BaseSet> m_pattern;
    // The letters of each motif character's set, for the vectorised scan.
    std::vector<std::string> m_letters;
    std::uint64_t m_offset;
};

class BaseModContext {
public:
    BaseModContext();
    BaseModContext(const BaseModContext&) = delete;
    BaseModContext& operator=(const BaseModContext&) = delete;

    // Replaces the contexts from "<A>:<C>:<G>:<T>", each field "_" or a motif
    // with one 'X' at the modified base. False when the text does not have four
    // fields or a field is empty or lacks 'X'; bases before the bad field are
    // already replaced.
    bool decode(const std::string& context_string);
    // The context text of the current contexts.
    std::string encode() const;

    // Sets the context of the base found at the offset of the motif; motifs of
    // fewer than two characters are ignored.
    void set_context(std::string motif, std::uint64_t offset);

    // Throw std::out_of_range ("map::at") for a letter other than A, C, G, T.
    const std::string& motif(char base) const;
    std::uint64_t motif_offset(char base) const;
    // The matcher of the base's context, or null when it has none. Throws as
    // motif() does.
    const MotifMatcher* matcher(char base) const;

    // One entry per position, 1 where some base's motif hits.
    std::vector<std::int32_t> get_sequence_mask(const std::string& sequence) const;

    // Marks, for every base without a context, the positions of that base where
    // one of its modification channels reaches the threshold.
    void update_mask(std::vector<std::int32_t>& mask,
                     const std::string& sequence,
                     const std::vector<std::string>& modbase_alphabet,
                     const util::ByteView& modbase_probs,
                     std::uint8_t threshold) const;

private:
    std::map<char, std::uint64_t> m_base_index;
    std::array<std::string, 4> m_motifs;
    std::array<std::uint64_t, 4> m_offsets;
    std::array<std::unique_ptr<MotifMatcher>, 4> m_matchers;
};

namespace detail {

// The number of set bits; inline, as the baseline x86-64 target has no
// population-count instruction and the library call is slow.
inline std::uint64_t count_bits(std::uint64_t word) {
    word = word - ((word >> 1) & 0x5555555555555555ULL);
    word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    return (word * 0x0101010101010101ULL) >> 56;
}

// The position bits of the positions that hold base.
PositionBits base_position_bits(const std::string& sequence, char base);

// Modified-base alphabet words: separated by any run of white space.
std::vector<std::string> split_alphabet(const std::string& modbase_alphabet);
// A, C, G, T, AC, CG, GT, ACG, CGT or ACGT: a canonical-base word, whose first
// letter becomes the base of the modification words after it.
bool is_canonical_base_word(const std::string& word);
// One ASCII letter, or decimal digits only.
bool is_valid_modification_code(const std::string& word);

}  // namespace detail

}  // namespace quarl::bam
