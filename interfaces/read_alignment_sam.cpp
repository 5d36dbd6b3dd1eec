// SAM and BED lines of a called read, with the read's own SAM tags (modified
// bases, move table, read fields) on its first line.

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "data_library/bam/sam_utils.h"
#include "interfaces/read_alignment_helper.h"
#include "interfaces/read_holder.h"

namespace interfaces {

namespace bam_file_tags {
// Each prefix runs up to the point where its value begins, so get_read_field_tags appends the bare
// value text: a mean of 12.5 becomes qs:f:12.5.
const std::string QSCORE_TAG = "qs:f:";
const std::string MUX_TAG = "mx:i:";
const std::string CHANNEL_TAG = "ch:i:";
const std::string READ_NUMBER_TAG = "rn:i:";
const std::string READ_START_TIME_TAG = "st:Z:";
const std::string VESK_FILE_TAG = "f5:Z:";
const std::string NUM_SAMPLES_TAG = "ns:i:";
const std::string TRIMMED_SAMPLES_TAG = "ts:i:";
const std::string SCALING_MEDIAN_TAG = "sm:f:";
const std::string SCALING_DISPERSION_TAG = "sd:f:";
const std::string SCALING_VERSION_TAG = "sv:Z:";
const std::string DUPLEX_TAG = "dx:i:";
const std::string PARENT_READ_TAG = "pi:Z:";
const std::string DURATION_SECONDS_TAG = "du:f:";
const std::string POLY_TAIL_LENGTH_TAG = "pt:i:";
// The array's element type and the comma before its first number already belong to the prefix, so
// the numbers follow joined by commas, as in pa:B:i,10,20,30,40,50.
const std::string POLY_TAIL_STATS_TAG = "pa:B:i,";
const std::string STRAND_ORIENTATION_TAG = "TS:A:";
const std::string UMI_SEQUENCE_TAG = "RX:Z:";
const std::string BED_HIT_TAG = "bh:i:";
const std::string SPLIT_POINT_TAG = "sp:i:";
}  // namespace bam_file_tags

namespace {

using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::Metadata;

// The value stored under `key` when it holds a T, else null.
template <typename T>
const T* value_if(const Metadata& metadata, const std::string& key) {
    // The pointer counts only when extract reports success; callers then need a single null check
    // for a value they cannot use.
    T* value = nullptr;
    return metadata.extract(key, value) ? value : nullptr;
}

// Returns a copy, so a caller may pass a literal as fallback without keeping a reference to a
// temporary string.
std::string text_or(const Metadata& metadata, const std::string& key, const std::string& fallback) {
    const auto* value = value_if<std::string>(metadata, key);
    return value != nullptr ? *value : fallback;
}

// As C's %g writes a double: six significant digits.
std::string format_float(float value) {
    // Six significant digits with sign, point and exponent fit easily into 64 characters, so
    // length is the full text and nothing is cut off. 12.3456789 comes out as 12.3457.
    char text[64];
    const int length = std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return std::string(text, static_cast<std::size_t>(length));
}

// Hands out a reference instead of a copy of what may be a long text, so the result may be used
// only while the read is alive and its sequence dataset unchanged.
const std::string& read_sequence(const ReadHolder& read_holder) {
    const auto found = read_holder.datasets.find(dataset::sequence);
    if (found == read_holder.datasets.end()) {
        throw std::runtime_error("Read " + read_holder.metadata.get<read_data::read_id>() +
                                 " does not contain a sequence! Cannot generate SAM line.");
    }
    return found->second.view_string();
}

// Reporting BED hits is optional: a read without configuration, a registry without this entry and
// an entry without a target all count as switched off instead of failing the SAM line.
bool bed_hits_enabled(const ReadHolder& read_holder) {
    if (!read_holder.configuration) {
        return false;
    }
    const common::configuration::TargetConfigurations& registry = *read_holder.configuration;
    if (!registry.contains<alignment::AlignmentConfig>()) {
        return false;
    }
    // The registry returns its entries through a common base, so the cast recovers the typed
    // holder. An entry of another type gives null and is treated as switched off below.
    const auto entry = std::dynamic_pointer_cast<
            common::configuration::details::TargetConfigurationHolder<alignment::AlignmentConfig>>(
            registry.get_base(std::type_index(typeid(alignment::AlignmentConfig))));
    if (!entry || !entry->target()) {
        return false;
    }
    return entry->get().bed_hits != 0;
}

// Collects the tags in a fixed order, with a tab after each one but the last. The dx tag is
// written for any read and comes last without a tab, so the result is neither empty nor ends in a
// separator, for example qs:f:12.5, tab, mx:i:3, tab, dx:i:0.
std::string get_read_field_tags(const ReadHolder& read_holder) {
    namespace tags = bam_file_tags;
    const Metadata& metadata = read_holder.metadata;
    std::string result;
    const auto add = [&result](const std::string& prefix, const std::string& value) {
        result += prefix;
        result += value;
        result += '\t';
    };
    // Text values come from the read's metadata as they are.
    const auto add_text = [&add](const std::string& prefix, const std::string& value, const char* field) {
        // A tab would begin a new SAM field and a line break a new record, so such a text must
        // stop the line before any of it reaches the result. Numbers go through add directly, as
        // their text cannot contain either.
        if (quarl::bam::util::breaks_sam_record(value)) {
            throw std::runtime_error(std::string("Cannot write the SAM tag ") + prefix + " of field " + field +
                                     ": its text contains a tab or line break");
        }
        add(prefix, value);
    };

    // Here and for the fields below, existence is tested first so that an absent field drops its
    // tag instead of failing the read.
    if (metadata.exists("mean_qscore")) {
        add(tags::QSCORE_TAG, format_float(metadata.required<float>("mean_qscore")));
    }
    if (metadata.exists("mux")) {
        add(tags::MUX_TAG, std::to_string(metadata.required<std::uint32_t>("mux")));
    }
    if (metadata.exists("channel")) {
        add(tags::CHANNEL_TAG, std::to_string(metadata.required<std::int32_t>("channel")));
    }
    if (metadata.exists("read_number")) {
        add(tags::READ_NUMBER_TAG, std::to_string(metadata.required<std::uint32_t>("read_number")));
    }
    if (metadata.exists("time_stamp")) {
        add_text(tags::READ_START_TIME_TAG, metadata.required<std::string>("time_stamp"), "time_stamp");
    }
    // Only the last path component is written: /data/run/a.bin gives f5:Z:a.bin, and a name
    // without a slash is taken whole. An absent or empty name gives no tag.
    if (const auto* filename = value_if<std::string>(metadata, "filename"); filename && !filename->empty()) {
        const auto slash = filename->rfind('/');
        add_text(tags::VESK_FILE_TAG, slash == std::string::npos ? *filename : filename->substr(slash + 1),
                 "filename");
    }
    if (metadata.exists("duration")) {
        add(tags::NUM_SAMPLES_TAG, std::to_string(metadata.get<read_data::duration>()));
    }
    if (metadata.exists("trimmed_samples")) {
        add(tags::TRIMMED_SAMPLES_TAG, std::to_string(metadata.required<std::uint64_t>("trimmed_samples")));
    }
    // Median and dispersion are meaningful only as a pair, so one without the other writes none of
    // the three tags. The version falls back to med_mad when the metadata names none.
    if (metadata.exists("scaling_median") && metadata.exists("scaling_med_abs_dev")) {
        add(tags::SCALING_MEDIAN_TAG, format_float(metadata.required<float>("scaling_median")));
        add(tags::SCALING_DISPERSION_TAG, format_float(metadata.required<float>("scaling_med_abs_dev")));
        add_text(tags::SCALING_VERSION_TAG, text_or(metadata, "scaling_version", "med_mad"), "scaling_version");
    }
    if (metadata.exists("duration") && metadata.exists("sampling_rate")) {
        // The duration entry counts samples, so dividing by the sampling rate gives seconds: 20000
        // samples at 4000 per second are written as du:f:5.
        const auto samples = static_cast<float>(metadata.get<read_data::duration>());
        add(tags::DURATION_SECONDS_TAG, format_float(samples / metadata.required<float>("sampling_rate")));
    }
    if (metadata.exists("poly_tail_length")) {
        add(tags::POLY_TAIL_LENGTH_TAG, std::to_string(metadata.required<std::int32_t>("poly_tail_length")));
        // The five numbers are told apart by their position in the array, so they are written all
        // together or not at all. The length tag above does not depend on them.
        if (metadata.exists("poly_tail_anchor") && metadata.exists("poly_tail_start_1") &&
            metadata.exists("poly_tail_end_1") && metadata.exists("poly_tail_start_2") &&
            metadata.exists("poly_tail_end_2")) {
            add(tags::POLY_TAIL_STATS_TAG, std::to_string(metadata.get<poly_tail_data::poly_tail_anchor>()) + "," +
                                                   std::to_string(metadata.get<poly_tail_data::poly_tail_start_1>()) +
                                                   "," +
                                                   std::to_string(metadata.get<poly_tail_data::poly_tail_end_1>()) +
                                                   "," +
                                                   std::to_string(metadata.get<poly_tail_data::poly_tail_start_2>()) +
                                                   "," + std::to_string(metadata.get<poly_tail_data::poly_tail_end_2>()));
        }
    }
    const std::string read_id = text_or(metadata, "read_id", "");
    const auto* duplex_strand_1 = value_if<std::string>(metadata, "duplex_strand_1");
    const bool duplex = duplex_strand_1 != nullptr && !duplex_strand_1->empty();
    // A strand id that differs from the read id marks a derived read, which then names its parent.
    // If both entries are absent, both texts are empty and compare equal, so no tag is written.
    // The split point is added only when it is not negative and the read is not duplex.
    if (text_or(metadata, "strand_id", "") != read_id) {
        add_text(tags::PARENT_READ_TAG, read_id, "read_id");
        const auto* split_point = value_if<std::int32_t>(metadata, "split_point");
        if (split_point != nullptr && *split_point >= 0 && !duplex) {
            add(tags::SPLIT_POINT_TAG, std::to_string(*split_point));
        }
    }
    // A character value must be one printable character: an empty one would
    // make the whole record unreadable.
    const std::string orientation = text_or(metadata, "strand_orientation", "?");
    // The question mark stands for an unknown orientation, so an absent entry and a stored "?"
    // both write nothing. A stored "+" gives TS:A:+.
    if (orientation != "?" && orientation.size() == 1) {
        add_text(tags::STRAND_ORIENTATION_TAG, orientation, "strand_orientation");
    }
    if (const auto* umi = value_if<std::string>(metadata, "umi_tag_sequence"); umi && !umi->empty()) {
        add_text(tags::UMI_SEQUENCE_TAG, *umi, "umi_tag_sequence");
    }
    // With reporting switched on the tag is written even when the metadata has no count, as
    // bh:i:0, so a reader of the line can tell no hits from hits not being reported.
    if (bed_hits_enabled(read_holder)) {
        const auto* bed_hits = value_if<std::int32_t>(metadata, "alignment_bed_hits");
        add(tags::BED_HIT_TAG, std::to_string(bed_hits != nullptr ? *bed_hits : 0));
    }
    // The states are 1 for a duplex read, -1 for a read that went into one and 0 for the rest.
    // Being duplex is tested first and wins over the parent flag.
    int duplex_state = 0;
    if (duplex) {
        duplex_state = 1;
    } else if (const auto* parent = value_if<bool>(metadata, "is_duplex_parent"); parent && *parent) {
        duplex_state = -1;
    }
    result += tags::DUPLEX_TAG;
    result += std::to_string(duplex_state);
    return result;
}

// Reads a text line by line: a last line without line end is taken whole, and
// once the text is used up every further line is empty.
class LineReader {
public:
    // Keeps a reference to the text, so the string must outlive the reader; a temporary must not
    // be passed.
    explicit LineReader(const std::string& text) : m_text(text) {}

    // For the text "a", line break, "b" the first call returns a and moves to position 2, the
    // second returns b and moves to the end at 3, and later calls return empty lines. An empty
    // line inside the text looks the same as the end, which used_up tells apart.
    std::string next() {
        if (m_position >= m_text.size()) {
            return std::string();
        }
        const auto end = m_text.find('\n', m_position);
        const auto stop = end == std::string::npos ? m_text.size() : end;
        std::string line = m_text.substr(m_position, stop - m_position);
        m_position = end == std::string::npos ? m_text.size() : end + 1;
        return line;
    }

    bool used_up() const { return m_position >= m_text.size(); }

    // Counts the lines of the whole text, whatever has been read already. An unfinished last line
    // counts as one, so "a", line break, "b" has two lines with or without a final line break, the
    // same number of next calls that it takes to use the text up.
    std::size_t line_count() const {
        if (m_text.empty()) {
            return 0;
        }
        std::size_t lines = static_cast<std::size_t>(std::count(m_text.begin(), m_text.end(), '\n'));
        return m_text.back() == '\n' ? lines : lines + 1;
    }

private:
    const std::string& m_text;
    std::size_t m_position = 0;
};

quarl::bam::util::ByteView byte_view(const DataSetData& data) {
    return data.view_array<std::uint8_t>();
}

std::string unmapped_sam_line(const ReadHolder& read_holder) {
    const Metadata& metadata = read_holder.metadata;
    // A duplex read is named after both its strands, joined as first;second, in place of its own
    // strand id.
    std::string name = metadata.required<std::string>("strand_id");
    if (metadata.exists("duplex_strand_1")) {
        const std::string& second = metadata.required<std::string>("duplex_strand_2");
        const std::string& first = metadata.required<std::string>("duplex_strand_1");
        name = first + ";" + second;
    }
    const auto qstring = read_holder.datasets.find(dataset::qstring);
    if (qstring == read_holder.datasets.end()) {
        throw std::runtime_error("Read " + metadata.get<read_data::read_id>() +
                                 " does not contain a qstring! Cannot generate SAM line.");
    }
    const std::string& quality = qstring->second.view_string();
    const std::string& sequence = read_sequence(read_holder);
    std::string line, error;
    // The helper reports failure through its return value and error text; throwing here keeps a
    // half-built line from reaching the caller.
    if (!quarl::bam::util::make_unmapped_sam_line(line, name, sequence, quality, error)) {
        throw std::runtime_error("make_unmapped_sam_line failed: " + error);
    }
    return line;
}

}  // namespace

// Record i is paired with line i of the SAM text, while the BED text is handed out in sequence by
// each record's hit count. Counts of 2, 0 and 1 over the lines b1, b2, b3 give the first record b1
// and b2, the second none and the third b3. A record beyond the end of the SAM text gets an empty
// line.
std::vector<ReadAlignmentHelper::AlignmentSamLine>
ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(const ReadHolder& read_holder) {
    std::vector<AlignmentSamLine> result;
    if (!read_holder_contains_alignment_data(read_holder)) {
        return result;
    }
    const auto table = create_alignment_table_from_read_holder(read_holder);
    const auto bed_hits = table.view_field<std::int32_t>("BedHits");
    // Has to be a named local: both readers may refer to it for the whole loop.
    const std::string empty;
    const auto* sam_text = value_if<std::string>(read_holder.metadata, "alignment_sam_record");
    const auto* bed_text = value_if<std::string>(read_holder.metadata, "alignment_bed_lines");
    LineReader sam_lines(sam_text != nullptr ? *sam_text : empty);
    LineReader bed_lines(bed_text != nullptr ? *bed_text : empty);

    // The counts come from the server: lines missing from the BED text come
    // out empty, but never more of them than the text has lines plus one per
    // record, so that a wild count cannot exhaust memory.
    std::uint64_t missing_lines_left = bed_lines.line_count() + table.record_count;
    result.reserve(table.record_count);
    for (std::uint64_t i = 0; i < table.record_count; ++i) {
        AlignmentSamLine entry;
        entry.sam_line = sam_lines.next();
        // A zero or negative count gives the record no BED lines.
        for (std::int64_t n = 0; n < bed_hits[i]; ++n) {
            // Padding is charged only after the real lines have run out, and the allowance is
            // shared by the whole table: three BED lines and two records allow five empty lines in
            // total. Once it is spent, the break leaves this record's loop only, so later records
            // still receive their SAM lines.
            if (bed_lines.used_up()) {
                if (missing_lines_left == 0) {
                    break;
                }
                --missing_lines_left;
            }
            entry.bed_lines.push_back(bed_lines.next());
        }
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<ReadAlignmentHelper::AlignmentSamLine> ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(
        const ReadHolder& read_holder, std::uint8_t threshold, bool moves) {
    std::vector<AlignmentSamLine> result;
    if (read_holder_contains_alignment_data(read_holder)) {
        result = extract_alignment_sam_and_bed_lines_from_read_holder(read_holder);
        if (!result.empty()) {
            const std::string& first = result.front().sam_line;
            std::vector<std::size_t> tabs;
            // The eleven mandatory SAM fields are separated by ten tabs, so finding ten proves
            // that all of them are present, and the scan can stop there without walking the
            // optional tags.
            for (std::size_t i = 0; i < first.size() && tabs.size() < 10; ++i) {
                if (first[i] == '\t') {
                    tabs.push_back(i);
                }
            }
            // An empty first line, as results when records exist without SAM text, also ends here.
            if (tabs.size() < 10) {
                throw std::runtime_error("Malformed alignment SAM line: \n" + first);
            }
            // The server reports a read it could not align with RNAME "*".
            if (first.compare(tabs[1] + 1, tabs[2] - tabs[1] - 1, "*") == 0) {
                // The reference name is the third field, between the second and third tab. With
                // tabs at 2, 4 and 6 the comparison covers the one character at 5. Clearing drops
                // the server's lines along with their BED lines and invalidates the reference
                // first, which must not be used after this.
                result.clear();
            }
        }
    }
    // Covers a read without alignment data, a table without records and a read the server could
    // not align. From here on the result has at least one entry, which front() below relies on.
    if (result.empty()) {
        result.push_back(AlignmentSamLine{unmapped_sam_line(read_holder), {}});
    }

    // This reference points into the vector, so no entry may be added to the result while tags are
    // still being appended.
    std::string& line = result.front().sam_line;
    // Skipping empty tags avoids two tabs in a row, which would read as an empty field.
    const auto append = [&line](const std::string& tag) {
        if (!tag.empty()) {
            line += '\t';
            line += tag;
        }
    };
    const Metadata& metadata = read_holder.metadata;
    if (const auto probs = read_holder.datasets.find(dataset::base_mod_probs); probs != read_holder.datasets.end()) {
        const std::string alphabet = text_or(metadata, "base_mod_alphabet", "");
        const std::string context = text_or(metadata, "base_mod_context", "");
        const auto view = byte_view(probs->second);
        const std::string& sequence = read_sequence(read_holder);
        std::string tags, error;
        // A failure here fails the whole read, unlike the move table below, whose tag is simply
        // left out.
        if (!quarl::bam::util::generate_modbase_string(tags, sequence, alphabet, context, view, threshold, error)) {
            throw std::runtime_error("generate_modbase_string failed: " + error);
        }
        append(tags);
    }
    if (const auto movement = read_holder.datasets.find(dataset::movement);
        moves && movement != read_holder.datasets.end()) {
        const auto view = byte_view(movement->second);
        const auto stride = static_cast<std::int8_t>(metadata.required<std::uint64_t>("model_stride") & 0xff);
        std::string tag, error;
        // An empty move table has no tag; it is not an error of the read.
        if (quarl::bam::util::generate_move_table_string(tag, view, stride, error)) {
            append(tag);
        }
    }
    // The read field tags go last and are not empty, so the first line ends with the dx tag
    // whichever optional tags came before.
    append(get_read_field_tags(read_holder));
    return result;
}

}  // namespace interfaces
