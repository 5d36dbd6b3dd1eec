#include "data_library/bam/base_mod_context.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace quarl::bam {

const std::unordered_map<char, std::string> IUPAC_CODES = {
    {'A', "A"},       {'C', "C"},       {'G', "G"},      {'T', "[TU]"},   {'R', "[AG]"},
    {'Y', "[CTU]"},   {'S', "[GC]"},    {'W', "[ATU]"},  {'K', "[GTU]"},  {'M', "[AC]"},
    {'B', "[CGTU]"},  {'D', "[AGTU]"},  {'H', "[ACTU]"}, {'V', "[ACG]"},  {'N', "[ACGTU]"},
};

namespace {

constexpr char BASES[] = "ACGT";

}  // namespace

MotifMatcher::MotifMatcher(const std::string& motif, std::uint64_t offset) : m_offset(offset) {
    m_pattern.reserve(motif.size());
    for (char code : motif) {
        // The fragment is a single letter or a bracketed set of letters.
        const std::string& fragment = IUPAC_CODES.at(code);
        BaseSet bases{};
        for (char base : fragment) {
            if (base != '[' && base != ']') {
                bases[static_cast<unsigned char>(base)] = true;
            }
        }
        m_pattern.push_back(bases);
    }
}

std::vector<std::uint64_t> MotifMatcher::get_motif_hits(const std::string& sequence) const {
    std::vector<std::uint64_t> hits;
    const std::size_t length = m_pattern.size();
    if (sequence.size() < length) {
        return hits;
    }
    const auto* seq = reinterpret_cast<const unsigned char*>(sequence.data());
    const std::size_t last_start = sequence.size() - length;
    if (length == 0) {
        // An empty pattern matches at every position, the end included.
        for (std::size_t start = 0; start <= last_start; ++start) {
            hits.push_back(start + m_offset);
        }
        return hits;
    }
    if (length <= 64) {
        // Shift-and: bit k of `state` says that the last k + 1 characters match
        // the first k + 1 motif positions. One table lookup per character and
        // no data-dependent branch but the rare hit.
        std::array<std::uint64_t, 256> accepts{};
        for (std::size_t k = 0; k < length; ++k) {
            for (std::size_t c = 0; c < 256; ++c) {
                if (m_pattern[k][c]) {
                    accepts[c] |= std::uint64_t{1} << k;
                }
            }
        }
        // Hits are gathered 64 positions at a time into a bit mask, so the
        // scanning loop makes no call and keeps its state in a register.
        const unsigned last_bit = static_cast<unsigned>(length - 1);
        std::uint64_t state = 0;
        for (std::size_t chunk = 0; chunk < sequence.size(); chunk += 64) {
            const std::size_t end = std::min(sequence.size(), chunk + 64);
            std::uint64_t found = 0;
            for (std::size_t i = chunk; i < end; ++i) {
                state = ((state << 1) | 1) & accepts[seq[i]];
                found |= ((state >> last_bit) & 1) << (i - chunk);
            }
            while (found != 0) {
                const auto bit = static_cast<std::size_t>(__builtin_ctzll(found));
                hits.push_back(chunk + bit + 1 - length + m_offset);
                found &= found - 1;
            }
        }
        return hits;
    }
    for (std::size_t start = 0; start <= last_start; ++start) {
        std::size_t k = 0;
        while (k < length && m_pattern[k][seq[start + k]]) {
            ++k;
        }
        if (k == length) {
            hits.push_back(start + m_offset);
        }
    }
    return hits;
}

BaseModContext::BaseModContext()
        : m_base_index{{'A', 0}, {'C', 1}, {'G', 2}, {'T', 3}}, m_offsets{0, 0, 0, 0} {}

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
    const char base = motif.at(offset);
    const auto index = m_base_index.find(base);
    if (index == m_base_index.end()) {
        throw std::runtime_error("Invalid motif string '" + motif + "'.");
    }
    auto matcher = std::make_unique<MotifMatcher>(motif, offset);
    m_matchers[index->second] = std::move(matcher);
    m_motifs[index->second] = std::move(motif);
    m_offsets[index->second] = offset;
}

const std::string& BaseModContext::motif(char base) const {
    return m_motifs[m_base_index.at(base)];
}

std::uint64_t BaseModContext::motif_offset(char base) const {
    return m_offsets[m_base_index.at(base)];
}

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
        const std::uint64_t base_index = m_base_index.at(current_base);
        if (!m_motifs[base_index].empty()) {
            continue;
        }
        // Indexed from the view's start: an empty view may have no data pointer.
        const std::uint8_t* probs = modbase_probs.data;
        const std::uint64_t first = channel * modbase_probs.stride;
        const std::uint64_t step = channels * modbase_probs.stride;
        for (std::size_t j = 0; j < sequence.size(); ++j) {
            mask[j] |=
                    static_cast<std::int32_t>((sequence[j] == current_base) & (probs[first + j * step] >= threshold));
        }
    }
}

namespace detail {

std::vector<std::string> split_alphabet(const std::string& modbase_alphabet) {
    std::vector<std::string> words;
    boost::algorithm::split(words, modbase_alphabet, boost::algorithm::is_any_of(" \t\n\r\f\v"),
                            boost::algorithm::token_compress_on);
    // Leading or trailing white space leaves an empty word at either end.
    words.erase(std::remove(words.begin(), words.end(), std::string()), words.end());
    return words;
}

bool is_canonical_base_word(const std::string& word) {
    return !word.empty() && word.size() <= 4 && std::string_view(BASES).find(word) != std::string_view::npos;
}

bool is_valid_modification_code(const std::string& word) {
    const auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (word.size() == 1 && is_ascii_letter(word[0])) {
        return true;
    }
    return !word.empty() && std::all_of(word.begin(), word.end(), is_digit);
}

}  // namespace detail

}  // namespace quarl::bam
