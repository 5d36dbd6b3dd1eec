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

// Finds the positions of one motif (IUPAC codes) in a sequence. Every motif
// character stands for a fixed set of bases, so the motif is matched position
// by position with one lookup table per character; this gives the same hits
// as searching the equivalent regular expression, at a fraction of the cost.
class MotifMatcher {
public:
    // Throws std::out_of_range ("unordered_map::at") for a character that is
    // not an IUPAC code.
    MotifMatcher(const std::string& motif, std::uint64_t offset);

    // Start of every (overlapping) match plus the offset, in increasing order.
    std::vector<std::uint64_t> get_motif_hits(const std::string& sequence) const;

private:
    using BaseSet = std::array<bool, 256>;
    std::vector<BaseSet> m_pattern;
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

// Modified-base alphabet words: separated by any run of white space.
std::vector<std::string> split_alphabet(const std::string& modbase_alphabet);
// A, C, G, T, AC, CG, GT, ACG, CGT or ACGT: a canonical-base word, whose first
// letter becomes the base of the modification words after it.
bool is_canonical_base_word(const std::string& word);
// One ASCII letter, or decimal digits only.
bool is_valid_modification_code(const std::string& word);

}  // namespace detail

}  // namespace quarl::bam
