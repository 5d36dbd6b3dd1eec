/*
 * Turns motifs over nucleotide letters into the sequence positions they select, and keeps at most
 * one such motif for each of A, C, G and T. A motif is compiled once into per-character letter
 * sets; a scan then yields one bit per possible start, and the two hit functions shift those bits
 * by the motif's offset into a list or a bit set. The context's motif, offset and matcher arrays
 * share one index in A, C, G, T order and are changed together. Bases with a motif are reported
 * through its hits, while the rest fall back to comparing probabilities with a threshold.
 */
#include "data_library/bam/base_mod_context.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarl::bam {

// T expands to T and U, so a motif written with T also matches U in a sequence. U itself is no key
// and is rejected inside a motif.
const std::unordered_map<char, std::string> IUPAC_CODES = {
    {'A', "A"},       {'C', "C"},       {'G', "G"},      {'T', "[TU]"},   {'R', "[AG]"},
    {'Y', "[CTU]"},   {'S', "[GC]"},    {'W', "[ATU]"},  {'K', "[GTU]"},  {'M', "[AC]"},
    {'B', "[CGTU]"},  {'D', "[AGTU]"},  {'H', "[ACTU]"}, {'V', "[ACG]"},  {'N', "[ACGTU]"},
};

namespace {

// The order is the index order of the per-base arrays and of the context text's fields;
// is_canonical_base_word also searches this as a string.
constexpr char BASES[] = "ACGT";

}  // namespace

// Each motif character is stored twice: as a 256-entry table for the scalar scan and as a letter
// list for the vector scan. "RC" gives the lists "AG" and "C". The offset is stored unchecked.
MotifMatcher::MotifMatcher(const std::string& motif, std::uint64_t offset) : m_offset(offset) {
    m_pattern.reserve(motif.size());
    m_letters.reserve(motif.size());
    for (char code : motif) {
        // The fragment is a single letter or a bracketed set of letters.
        const std::string& fragment = IUPAC_CODES.at(code);
        BaseSet bases{};
        std::string letters;
        for (char base : fragment) {
            if (base != '[' && base != ']') {
                bases[static_cast<unsigned char>(base)] = true;
                letters += base;
            }
        }
        m_pattern.push_back(bases);
        m_letters.push_back(std::move(letters));
    }
}

namespace {

#if defined(__SSE2__)
// A letter repeated over sixteen bytes.
struct Broadcast {
    __m128i bytes;
};

// Bit i says that the byte at + i is one of the letters, for 64 bytes.
inline __attribute__((always_inline)) std::uint64_t letters_at(const unsigned char* at, const Broadcast* letters,
                                                               std::size_t count) {
    const auto* blocks = reinterpret_cast<const __m128i*>(at);
    const __m128i bytes0 = _mm_loadu_si128(blocks);
    const __m128i bytes1 = _mm_loadu_si128(blocks + 1);
    const __m128i bytes2 = _mm_loadu_si128(blocks + 2);
    const __m128i bytes3 = _mm_loadu_si128(blocks + 3);
    __m128i in0 = _mm_cmpeq_epi8(bytes0, letters[0].bytes);
    __m128i in1 = _mm_cmpeq_epi8(bytes1, letters[0].bytes);
    __m128i in2 = _mm_cmpeq_epi8(bytes2, letters[0].bytes);
    __m128i in3 = _mm_cmpeq_epi8(bytes3, letters[0].bytes);
    for (std::size_t j = 1; j < count; ++j) {
        in0 = _mm_or_si128(in0, _mm_cmpeq_epi8(bytes0, letters[j].bytes));
        in1 = _mm_or_si128(in1, _mm_cmpeq_epi8(bytes1, letters[j].bytes));
        in2 = _mm_or_si128(in2, _mm_cmpeq_epi8(bytes2, letters[j].bytes));
        in3 = _mm_or_si128(in3, _mm_cmpeq_epi8(bytes3, letters[j].bytes));
    }
    // A matching byte compares to all ones, and movemask gathers the top bits into 16 bits. The
    // shifts lay the four blocks end to end, so byte 20, which is byte 4 of the second block,
    // becomes bit 20.
    const auto mask = [](__m128i in) { return std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(in))}; };
    return mask(in0) | (mask(in1) << 16) | (mask(in2) << 32) | (mask(in3) << 48);
}
#endif

}  // namespace

PositionBits MotifMatcher::match_starts(const std::string& sequence) const {
    const std::size_t size = sequence.size();
    const std::size_t length = m_pattern.size();
    PositionBits starts((size + 63) / 64, 0);
    // Must come before the subtraction below, which would wrap around for a sequence shorter than
    // the motif.
    if (length == 0 || size < length) {
        return starts;
    }
    // Unsigned bytes keep the table index within 0 to 255 where plain char could be negative.
    const auto* seq = reinterpret_cast<const unsigned char*>(sequence.data());
    const std::size_t last_start = size - length;
    std::size_t start = 0;
#if defined(__SSE2__)
    // Sixty-four starts at a time, while every motif character's 64 bytes lie
    // inside the sequence: a start survives as long as each character in turn
    // is one of its set, and most words are done after two characters.
    std::vector<Broadcast> letters;
    // Letters of character k run from first_letter[k] up to first_letter[k + 1]. For "RC" the
    // letters are A, G, C and the bounds 0, 2, 3; the entry pushed after the loop closes the last
    // range.
    std::vector<std::size_t> first_letter;
    for (const std::string& set : m_letters) {
        first_letter.push_back(letters.size());
        for (const char letter : set) {
            letters.push_back({_mm_set1_epi8(letter)});
        }
    }
    first_letter.push_back(letters.size());
    // The last byte read is start + 62 + length. With size 130 and length 3 the blocks at 0 and 64
    // both fit, the second ending exactly at byte 129, and no start is left for the scalar loop.
    for (; start + 63 + length <= size; start += 64) {
        std::uint64_t word = ~std::uint64_t{0};
        for (std::size_t k = 0; k < length && word != 0; ++k) {
            word &= letters_at(seq + start + k, &letters[first_letter[k]], first_letter[k + 1] - first_letter[k]);
        }
        starts[start / 64] = word;
    }
#endif
    // Handles the starts left over from the vector loop, or all of them without SSE2. It stops at
    // the first mismatch and never reads past the end.
    for (; start <= last_start; ++start) {
        std::size_t k = 0;
        while (k < length && m_pattern[k][seq[start + k]]) {
            ++k;
        }
        if (k == length) {
            starts[start / 64] |= std::uint64_t{1} << (start % 64);
        }
    }
    return starts;
}

std::vector<std::uint64_t> MotifMatcher::get_motif_hits(const std::string& sequence) const {
    std::vector<std::uint64_t> hits;
    if (m_pattern.empty()) {
        // An empty pattern matches at every position, the end included.
        for (std::size_t start = 0; start <= sequence.size(); ++start) {
            hits.push_back(start + m_offset);
        }
        return hits;
    }
    const PositionBits starts = match_starts(sequence);
    // Counting first sizes the vector exactly, which the unchecked writes through the raw pointer
    // rely on.
    std::size_t count = 0;
    for (const std::uint64_t word : starts) {
        count += detail::count_bits(word);
    }
    hits.resize(count);
    std::uint64_t* hit = hits.data();
    for (std::size_t word = 0; word < starts.size(); ++word) {
        const std::uint64_t base = word * 64 + m_offset;
        // Clearing the lowest set bit each round gives increasing hits. In word 1 with offset 1,
        // bits 3 and 5 become 68 and 70. The count of trailing zeros is undefined for zero, which
        // the loop condition excludes.
        for (std::uint64_t bits = starts[word]; bits != 0; bits &= bits - 1) {
            *hit++ = base + static_cast<std::uint64_t>(__builtin_ctzll(bits));
        }
    }
    return hits;
}

PositionBits MotifMatcher::get_motif_hit_bits(const std::string& sequence) const {
    const PositionBits starts = match_starts(sequence);
    PositionBits hits(starts.size(), 0);
    // Every start moves up by the offset.
    if (m_offset >= sequence.size()) {
        return hits;
    }
    // An offset of 70 is one word and 6 bits. A start at 60 then lands at 130: its bit is shifted
    // out of word 1 and carried into word 2 as bit 2.
    const std::size_t word_shift = m_offset / 64;
    const unsigned bit_shift = m_offset % 64;
    for (std::size_t word = 0; word + word_shift < hits.size(); ++word) {
        hits[word + word_shift] |= starts[word] << bit_shift;
        // With a zero bit shift nothing carries over, and shifting a 64-bit word by 64 would be
        // undefined.
        if (bit_shift != 0 && word + word_shift + 1 < hits.size()) {
            hits[word + word_shift + 1] |= starts[word] >> (64 - bit_shift);
        }
    }
    // Hits past the end of the sequence are dropped.
    if (sequence.size() % 64 != 0) {
        // For size 70 this keeps the low 6 bits of the last word. A multiple of 64 fills its last
        // word and needs no mask.
        hits.back() &= (std::uint64_t{1} << (sequence.size() % 64)) - 1;
    }
    return hits;
}

BaseModContext::BaseModContext()
        : m_base_index{{'A', 0}, {'C', 1}, {'G', 2}, {'T', 3}}, m_offsets{0, 0, 0, 0} {}

// A letter outside the IUPAC table does not return false but throws from the matcher's
// constructor.
bool BaseModContext::decode(const std::string& context_string) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, context_string, boost::algorithm::is_any_of(":"));
    if (fields.size() != 4) {
        return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::string& field = fields[i];
        if (field == "_") {
            m_motifs[i].clear();
            m_offsets[i] = 0;
            m_matchers[i].reset();
            continue;
        }
        const auto marker = field.find('X');
        if (marker == std::string::npos) {
            return false;
        }
        std::string motif = field;
        // The field's place decides the base: "XG" in the second field becomes "CG" with offset 0.
        // Only the first 'X' is replaced, so a second one makes the matcher throw.
        motif[marker] = BASES[i];
        // Built first, so that a bad motif leaves this base as it was.
        auto matcher = std::make_unique<MotifMatcher>(motif, marker);
        m_motifs[i] = std::move(motif);
        m_offsets[i] = marker;
        m_matchers[i] = std::move(matcher);
    }
    return true;
}

std::string BaseModContext::encode() const {
    std::string result;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            result += ':';
        }
        if (m_motifs[i].empty()) {
            result += '_';
        } else {
            std::string field = m_motifs[i];
            // In range because decode and set_context store only offsets that lie inside their
            // motif.
            field[m_offsets[i]] = 'X';
            result += field;
        }
    }
    return result;
}

void BaseModContext::set_context(std::string motif, std::uint64_t offset) {
    if (motif.size() <= 1) {
        return;
    }
    // Throws std::out_of_range for an offset beyond the motif. The letter there must be plain A,
    // C, G or T; an ambiguity code such as R is refused below.
    const char base = motif.at(offset);
    const auto index = m_base_index.find(base);
    if (index == m_base_index.end()) {
        throw std::runtime_error("Invalid motif string '" + motif + "'.");
    }
    // Built before any member changes, so a throw leaves the old context whole, and before the
    // motif is moved from.
    auto matcher = std::make_unique<MotifMatcher>(motif, offset);
    m_matchers[index->second] = std::move(matcher);
    m_motifs[index->second] = std::move(motif);
    m_offsets[index->second] = offset;
}

// Empty when the base has no context. generate_modbase_string also calls this just for its throw,
// to reject a modification listed before any base.
const std::string& BaseModContext::motif(char base) const {
    return m_motifs[m_base_index.at(base)];
}

std::uint64_t BaseModContext::motif_offset(char base) const {
    return m_offsets[m_base_index.at(base)];
}

// The context keeps ownership; the pointer dies when decode or set_context replaces that base's
// matcher.
const MotifMatcher* BaseModContext::matcher(char base) const { return m_matchers[m_base_index.at(base)].get(); }

std::vector<std::int32_t> BaseModContext::get_sequence_mask(const std::string& sequence) const {
    std::vector<std::int32_t> mask(sequence.size(), 0);
    for (const auto& matcher : m_matchers) {
        if (!matcher) {
            continue;
        }
        for (std::uint64_t hit : matcher->get_motif_hits(sequence)) {
            // A matcher made outside decode may carry an offset beyond its motif.
            if (hit < mask.size()) {
                mask[hit] = 1;
            }
        }
    }
    return mask;
}

// Entries are only ever OR-ed in, so marks already in the mask survive and several channels of one
// base combine.
void BaseModContext::update_mask(std::vector<std::int32_t>& mask,
                                 const std::string& sequence,
                                 const std::vector<std::string>& modbase_alphabet,
                                 const util::ByteView& modbase_probs,
                                 std::uint8_t threshold) const {
    const std::size_t channels = modbase_alphabet.size();
    if (mask.size() != sequence.size() || modbase_probs.size != channels * sequence.size()) {
        throw std::out_of_range("Mask or modified-base probabilities do not match the sequence length.");
    }
    char current_base = '\0';
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const std::string& word = modbase_alphabet[channel];
        if (detail::is_canonical_base_word(word)) {
            current_base = word.front();
            continue;
        }
        // Still '\0' if no base word came first, and then the lookup throws before the mask has
        // been touched.
        const std::uint64_t base_index = m_base_index.at(current_base);
        if (!m_motifs[base_index].empty()) {
            continue;
        }
        // Indexed from the view's start: an empty view may have no data pointer.
        const std::uint8_t* probs = modbase_probs.data;
        // Probabilities lie position by position with one column per channel. With 4 channels and
        // stride 1, channel 3 at position 5 is element 3 + 5 * 4 = 23.
        const std::uint64_t first = channel * modbase_probs.stride;
        const std::uint64_t step = channels * modbase_probs.stride;
        for (std::size_t j = 0; j < sequence.size(); ++j) {
            mask[j] |=
                    static_cast<std::int32_t>((sequence[j] == current_base) & (probs[first + j * step] >= threshold));
        }
    }
}

namespace detail {

// Compares exact bytes, so unlike a motif's T, base 'T' does not find U.
PositionBits base_position_bits(const std::string& sequence, char base) {
    const std::size_t size = sequence.size();
    PositionBits bits((size + 63) / 64, 0);
    const auto* seq = reinterpret_cast<const unsigned char*>(sequence.data());
    std::size_t j = 0;
#if defined(__SSE2__)
    const Broadcast wanted{_mm_set1_epi8(base)};
    for (; j + 64 <= size; j += 64) {
        bits[j / 64] = letters_at(seq + j, &wanted, 1);
    }
#endif
    for (; j < size; ++j) {
        // Bits are OR-ed into words that start at zero, which the vector loop has not filled.
        bits[j / 64] |= std::uint64_t{seq[j] == static_cast<unsigned char>(base)} << (j % 64);
    }
    return bits;
}

std::vector<std::string> split_alphabet(const std::string& modbase_alphabet) {
    std::vector<std::string> words;
    boost::algorithm::split(words, modbase_alphabet, boost::algorithm::is_any_of(" \t\n\r\f\v"),
                            boost::algorithm::token_compress_on);
    // Leading or trailing white space leaves an empty word at either end.
    words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
    return words;
}

bool is_canonical_base_word(const std::string& word) {
    // The word must be a contiguous run of "ACGT", so "AG" fails. The empty test is needed because
    // an empty word is found at position 0.
    return !word.empty() && word.size() <= 4 && std::string_view(BASES).find(word) != std::string_view::npos;
}

bool is_valid_modification_code(const std::string& word) {
    const auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (word.size() == 1 && is_ascii_letter(word[0])) {
        return true;
    }
    // all_of is true for an empty range, hence the separate test. Several letters such as "mh" are
    // refused.
    return !word.empty() && std::all_of(word.begin(), word.end(), is_digit);
}

}  // namespace detail

}  // namespace quarl::bam
