#include "data_library/bam/sam_utils.h"

#include <charconv>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "data_library/bam/base_mod_context.h"

namespace quarl::bam::util {

namespace {

template <typename Integer>
void append_number(std::string& text, Integer value) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    text.append(digits, static_cast<std::size_t>(result.ptr - digits));
}

// The positions of one base that the mask reports, each with the number of
// positions of that base skipped since the previous one (the MM skip count).
struct ReportedPositions {
    bool found = false;
    std::vector<std::uint64_t> positions;
    std::vector<std::uint64_t> skips;
};

ReportedPositions find_reported_positions(const std::string& sequence,
                                          const std::vector<std::int32_t>& mask,
                                          char base) {
    ReportedPositions reported;
    reported.found = true;
    std::uint64_t skipped = 0;
    for (std::size_t j = 0; j < sequence.size(); ++j) {
        // Branch only on reported positions: the base test is a coin toss on
        // real sequence.
        const bool is_base = sequence[j] == base;
        if (is_base & (mask[j] == 1)) {
            reported.positions.push_back(j);
            reported.skips.push_back(skipped);
            skipped = 0;
        } else {
            skipped += is_base;
        }
    }
    return reported;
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

    modbase_tags = "MM:Z:";
    std::string ml_text = "ML:B:C";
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

    std::vector<std::int32_t> mask = context.get_sequence_mask(sequence);
    context.update_mask(mask, sequence, words, modbase_probs, threshold);

    std::map<char, ReportedPositions> reported_by_base;
    char current_base = '\0';
    for (std::size_t channel = 0; channel < channels; ++channel) {
        const std::string& word = words[channel];
        if (detail::is_canonical_base_word(word)) {
            current_base = word.front();
            continue;
        }
        if (!detail::is_valid_modification_code(word)) {
            error = "Invalid modified base code: " + word;
            return false;
        }
        modbase_tags += current_base;
        modbase_tags += '+';
        modbase_tags += word;
        modbase_tags += multi_base.at(current_base) ? '?' : '.';
        // All channels of a base report the same positions: find them once.
        ReportedPositions& reported = reported_by_base[current_base];
        if (!reported.found) {
            reported = find_reported_positions(sequence, mask, current_base);
        }
        // Indexed from the view's start: an empty view may have no data pointer.
        const std::uint8_t* probs = modbase_probs.data;
        const std::uint64_t first = channel * modbase_probs.stride;
        const std::uint64_t step = channels * modbase_probs.stride;
        for (std::size_t k = 0; k < reported.positions.size(); ++k) {
            modbase_tags += ',';
            append_number(modbase_tags, reported.skips[k]);
            ml_text += ',';
            append_number(ml_text, static_cast<unsigned>(probs[first + reported.positions[k] * step]));
        }
        modbase_tags += ';';
    }
    modbase_tags += '\t';
    modbase_tags += ml_text;
    modbase_tags += "\tMN:i:";
    append_number(modbase_tags, sequence.size());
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
