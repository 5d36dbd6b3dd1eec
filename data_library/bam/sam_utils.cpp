#include "data_library/bam/sam_utils.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "data_library/bam/base_mod_context.h"

namespace quarl::bam::util {

namespace {

using quarl::bam::MotifMatcher;
using quarl::bam::PositionBits;

template <typename Integer>
void append_number(std::string& text, Integer value) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    text.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// The positions of one base that are reported, and the MM skip counts of
// that base's groups as text: each reported position adds "," and the number
// of positions of the base skipped since the previous one.
struct ReportedPositions {
    bool found = false;
    std::vector<std::uint64_t> positions;
    std::string skip_text;
};

// ',' and the decimal digits of every value below 256, padded to four bytes,
// with the length that counts.
struct CommaNumber {
    char text[4];
    std::uint8_t length;
};

constexpr std::array<CommaNumber, 256> make_comma_numbers() {
    std::array<CommaNumber, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        CommaNumber& entry = table[value];
        entry.text[0] = ',';
        std::uint8_t length = 1;
        if (value >= 100) {
            entry.text[length++] = static_cast<char>('0' + value / 100);
        }
        if (value >= 10) {
            entry.text[length++] = static_cast<char>('0' + value / 10 % 10);
        }
        entry.text[length++] = static_cast<char>('0' + value % 10);
        entry.length = length;
    }
    return table;
}

constexpr std::array<CommaNumber, 256> COMMA_NUMBERS = make_comma_numbers();

// Writes ',' and the decimal digits of value at `at`; returns the new end. It
// may write up to four bytes past what it returns for a value below 256: the
// buffers keep that much room at their end. Values below 256, the common
// case, are one table copy without a branch on their width.
char* put_comma_number(char* at, std::uint64_t value) {
    if (value < COMMA_NUMBERS.size()) {
        const CommaNumber& entry = COMMA_NUMBERS[value];
        std::memcpy(at, entry.text, sizeof(entry.text));
        return at + entry.length;
    }
    *at++ = ',';
    return std::to_chars(at, at + 20, value).ptr;
}

constexpr std::size_t PREFETCH_DISTANCE = 16;

// Writes "," and the probability of each position into the text of each
// channel: ends[j] is where channel j's text goes on, columns[j] its column.
// Channels go in pairs, each pair in one walk over the positions with its two
// ends in registers.
void put_probabilities(char** ends, const std::uint8_t* probs, const std::size_t* columns, std::size_t channels,
                       std::uint64_t step, const std::uint64_t* positions, std::size_t count) {
    for (std::size_t j = 0; j < channels; j += 2) {
        const bool pair = j + 1 < channels;
        char* first_end = ends[j];
        char* second_end = pair ? ends[j + 1] : nullptr;
        const std::size_t first_column = columns[j];
        const std::size_t second_column = pair ? columns[j + 1] : 0;
        for (std::size_t k = 0; k < count; ++k) {
            // Positions lie a cache line or more apart at irregular gaps,
            // which the hardware prefetcher does not follow.
            __builtin_prefetch(probs + positions[std::min(k + PREFETCH_DISTANCE, count - 1)] * step);
            const std::uint8_t* row = probs + positions[k] * step;
            first_end = put_comma_number(first_end, row[first_column]);
            if (pair) {
                second_end = put_comma_number(second_end, row[second_column]);
            }
        }
        ends[j] = first_end;
        if (pair) {
            ends[j + 1] = second_end;
        }
    }
}

std::size_t decimal_digits(std::uint64_t value) {
    std::size_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// reported must be a subset of base_bits. The skip counts take a population
// count per reported position: the clone for processors with the instruction
// is chosen when the library loads.
__attribute__((target_clones("popcnt", "default")))
ReportedPositions collect_reported_positions(const PositionBits& base_bits, const PositionBits& reported,
                                             std::size_t sequence_length) {
    ReportedPositions result;
    result.found = true;
    std::size_t count = 0;
    for (const std::uint64_t word : reported) {
        count += detail::count_bits(word);
    }
    result.positions.resize(count);
    result.skip_text.resize(count * (1 + decimal_digits(sequence_length)) + sizeof(CommaNumber::text));
    std::uint64_t* position = result.positions.data();
    char* text = result.skip_text.data();
    std::uint64_t skipped = 0;
    for (std::size_t word = 0; word < reported.size(); ++word) {
        std::uint64_t bases = base_bits[word];
        for (std::uint64_t bits = reported[word]; bits != 0; bits &= bits - 1) {
            const std::uint64_t below = (bits & (~bits + 1)) - 1;
            skipped += static_cast<std::uint64_t>(__builtin_popcountll(bases & below));
            *position++ = word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
            text = put_comma_number(text, skipped);
            skipped = 0;
            bases &= ~below;
            bases &= bases - 1;  // the reported position itself
        }
        skipped += static_cast<std::uint64_t>(__builtin_popcountll(bases));
    }
    result.skip_text.resize(static_cast<std::size_t>(text - result.skip_text.data()));
    return result;
}

}  // namespace

bool breaks_sam_record(const std::string& text) { return text.find_first_of("\t\n") != std::string::npos; }

bool make_unmapped_sam_line(std::string& sam_line,
                            const std::string& read_name,
                            const std::string& sequence,
                            const std::string& qstring,
                            std::string& error) {
    if (qstring.size() != sequence.size()) {
        error = "sequence and qscore do not match size!";
        return false;
    }
    if (read_name.empty()) {
        error = "Empty read_name string provided!";
        return false;
    }
    if (breaks_sam_record(read_name)) {
        error = "read_name contains a tab or line break, which would break the SAM record";
        return false;
    }
    std::string line;
    line.reserve(read_name.size() + sequence.size() + qstring.size() + 24);
    line += read_name;
    line += "\t4\t*\t0\t0\t*\t*\t0\t0\t";
    line += sequence.empty() ? std::string("*") : sequence;
    line += '\t';
    line += qstring.empty() ? std::string("*") : qstring;
    sam_line = std::move(line);
    return true;
}

bool generate_move_table_string(std::string& move_table,
                                const ByteView& moves,
                                std::int8_t stride,
                                std::string& error) {
    if (moves.size == 0) {
        error = "Zero length move table provided to generate_move_table_string";
        return false;
    }
    std::string text = "mv:B:c,";
    text.reserve(text.size() + 4 + moves.size * 2);
    append_number(text, static_cast<int>(stride));
    for (std::uint64_t i = 0; i < moves.size; ++i) {
        unsigned value = moves.data[i * moves.stride];
        // Elements are signed bytes in SAM: a larger move is written as a run
        // of 127s followed by the remainder.
        while (value > 126) {
            text += ",127";
            value -= 127;
        }
        text += ',';
        append_number(text, value);
    }
    move_table = std::move(text);
    return true;
}

bool generate_modbase_string(std::string& modbase_tags,
                             const std::string& sequence,
                             const std::string& modbase_alphabet,
                             const std::string& modbase_context,
                             const ByteView& modbase_probs,
                             std::uint8_t threshold,
                             std::string& error) {
    const std::vector<std::string> words = detail::split_alphabet(modbase_alphabet);
    const std::size_t channels = words.size();
    if (channels * sequence.size() != modbase_probs.size) {
        error = "Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!";
        return false;
    }

    // From here on a failure leaves the output with what was written so far.
    modbase_tags = "MM:Z:";
    std::map<char, bool> multi_base{{'A', false}, {'C', false}, {'G', false}, {'T', false}};
    BaseModContext context;
    if (!modbase_context.empty()) {
        if (!context.decode(modbase_context)) {
            throw std::runtime_error("Invalid base modification context string.");
        }
        for (auto& [base, flag] : multi_base) {
            if (context.motif(base).size() > 1) {
                flag = true;
            }
        }
    }

    // The canonical base of every modification channel ('\0' for the base
    // words); a modification before any base fails the context lookup.
    std::vector<char> channel_base(channels, '\0');
    char current_base = '\0';
    for (std::size_t channel = 0; channel < channels; ++channel) {
        if (detail::is_canonical_base_word(words[channel])) {
            current_base = words[channel].front();
        } else {
            context.motif(current_base);
            channel_base[channel] = current_base;
        }
    }

    // Indexed from the view's start: an empty view may have no data pointer.
    const std::uint8_t* probs = modbase_probs.data;
    const std::uint64_t step = channels * modbase_probs.stride;
    // A base with a context reports its motif hits; any other base the
    // positions where one of its channels reaches the threshold. All channels
    // of a base report the same positions: they are found once.
    std::map<char, ReportedPositions> reported_by_base;
    const auto reported_positions = [&](char base) -> const ReportedPositions& {
        ReportedPositions& reported = reported_by_base[base];
        if (reported.found) {
            return reported;
        }
        const PositionBits base_bits = detail::base_position_bits(sequence, base);
        PositionBits bits;
        if (const MotifMatcher* matcher = context.matcher(base)) {
            bits = matcher->get_motif_hit_bits(sequence);
        } else {
            bits.assign(base_bits.size(), 0);
            for (std::size_t channel = 0; channel < channels; ++channel) {
                if (channel_base[channel] != base) {
                    continue;
                }
                const std::uint64_t first = channel * modbase_probs.stride;
                for (std::size_t j = 0; j < sequence.size(); ++j) {
                    bits[j / 64] |= std::uint64_t{probs[first + j * step] >= threshold} << (j % 64);
                }
            }
        }
        for (std::size_t word = 0; word < bits.size(); ++word) {
            bits[word] &= base_bits[word];
        }
        reported = collect_reported_positions(base_bits, bits, sequence.size());
        return reported;
    };

    // The groups are written up to the first invalid modification code, which
    // then fails the call. The MM text's length is known exactly once the
    // positions are; the ML values are bounded by four bytes each.
    std::size_t mm_length = 5;
    std::size_t ml_length = 6;
    std::size_t end_channel = 0;
    for (; end_channel < channels; ++end_channel) {
        const char base = channel_base[end_channel];
        if (base == '\0') {
            continue;
        }
        if (!detail::is_valid_modification_code(words[end_channel])) {
            break;
        }
        const ReportedPositions& reported = reported_positions(base);
        mm_length += words[end_channel].size() + 4 + reported.skip_text.size();
        ml_length += reported.positions.size() * 4;
    }

    // The ML values of all channels of a base are written in one walk over its
    // positions, as the channels of a position share a cache line.
    constexpr std::size_t ROOM = sizeof(CommaNumber::text);
    std::vector<std::string> ml_values(end_channel);
    for (const auto& [base, reported] : reported_by_base) {
        std::vector<std::size_t> columns;
        std::vector<char*> ends;
        for (std::size_t channel = 0; channel < end_channel; ++channel) {
            if (channel_base[channel] == base) {
                ml_values[channel].resize(reported.positions.size() * 4 + ROOM);
                columns.push_back(channel * modbase_probs.stride);
                ends.push_back(ml_values[channel].data());
            }
        }
        put_probabilities(ends.data(), probs, columns.data(), columns.size(), step, reported.positions.data(),
                          reported.positions.size());
        for (std::size_t channel = 0, j = 0; channel < end_channel; ++channel) {
            if (channel_base[channel] == base) {
                ml_values[channel].resize(static_cast<std::size_t>(ends[j++] - ml_values[channel].data()));
            }
        }
    }

    std::string tags;
    tags.resize(mm_length + 1 + ml_length + 32);
    char* at = tags.data();
    at = std::copy_n("MM:Z:", 5, at);
    for (std::size_t channel = 0; channel < end_channel; ++channel) {
        const char base = channel_base[channel];
        if (base == '\0') {
            continue;
        }
        const std::string& word = words[channel];
        *at++ = base;
        *at++ = '+';
        at = std::copy(word.begin(), word.end(), at);
        *at++ = multi_base.at(base) ? '?' : '.';
        const std::string& skips = reported_by_base[base].skip_text;
        at = std::copy(skips.begin(), skips.end(), at);
        *at++ = ';';
    }
    if (end_channel < channels) {
        error = "Invalid modified base code: " + words[end_channel];
        tags.resize(static_cast<std::size_t>(at - tags.data()));
        modbase_tags = std::move(tags);
        return false;
    }
    at = std::copy_n("\tML:B:C", 7, at);
    for (const std::string& values : ml_values) {
        at = std::copy(values.begin(), values.end(), at);
    }
    at = std::copy_n("\tMN:i:", 6, at);
    at = std::to_chars(at, tags.data() + tags.size(), sequence.size()).ptr;
    tags.resize(static_cast<std::size_t>(at - tags.data()));
    modbase_tags = std::move(tags);
    return true;
}

bool generate_modbase_string(std::string& modbase_tags,
                             const std::string& sequence,
                             const std::string& modbase_alphabet,
                             const ByteView& modbase_probs,
                             std::uint8_t threshold,
                             std::string& error) {
    return generate_modbase_string(modbase_tags, sequence, modbase_alphabet, std::string(), modbase_probs,
                                   threshold, error);
}

}  // namespace quarl::bam::util
