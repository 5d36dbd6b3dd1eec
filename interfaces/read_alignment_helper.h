#pragma once

// The alignment results of a called read (a table of 320-byte records, one per
// alignment, in the read's align_results dataset), their copy into the read's
// metadata, and the SAM and BED lines of a read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/configuration/target_configurations.h"
#include "data_library/data_wrappers/data_table.h"

namespace interfaces {

class ReadHolder;

class ReadAlignmentHelper {
public:
    // One SAM record (no line end) with the BED lines of that alignment.
    struct AlignmentSamLine {
        std::string sam_line;
        std::vector<std::string> bed_lines;
    };

    // True when the read has an align_results dataset.
    static bool read_holder_contains_alignment_data(const ReadHolder& read_holder);

    // An alignment table of `rows` zeroed records with the nineteen alignment
    // columns (320-byte records); the caller fills the records.
    static quarl::data_wrappers::v2::DataTable create_alignment_table(std::uint64_t rows);

    // The longest genome name a Genome cell holds: 253 bytes with the terminator.
    static constexpr std::size_t MAX_GENOME_NAME_LENGTH = 252;

    // Writes `genome` into the Genome cell of record `row`, zero-filling the
    // rest of the cell. Throws std::out_of_range when the table has no such
    // record (or its buffer does not hold its records) or no Genome column, std::length_error for a name longer than
    // MAX_GENOME_NAME_LENGTH (the cell is then left as it was).
    static void write_genome(quarl::data_wrappers::v2::DataTable& table, std::uint64_t row,
                             const std::string& genome);

    // A copy of the read's alignment table. Throws std::runtime_error when the
    // read has no align_results dataset or the dataset holds fewer bytes than
    // its columns and record count need.
    static quarl::data_wrappers::v2::DataTable create_alignment_table_from_read_holder(const ReadHolder& read_holder);

    // The genome name in a record's "Genome" cell: its text up to the first
    // zero byte, never beyond the column's width. std::out_of_range for a row
    // past the table or a table without that column.
    static std::string genome_name(const quarl::data_wrappers::v2::DataTable& table, std::uint64_t row);

    // Writes the values of the first alignment record and the numbers of
    // alignments, secondary and supplementary alignments into the read's
    // metadata as alignment_* keys. A table without records writes nothing.
    static void copy_alignment_results_to_metadata(ReadHolder& read_holder);

    // The read's SAM lines, the read's own tags (modified bases, moves when
    // `moves` is set, read fields) on the first: the server's alignment lines
    // with their BED lines, or one unmapped line when the read did not align.
    // Probabilities at or above `threshold` are reported as modified bases.
    static std::vector<AlignmentSamLine> extract_sam_and_bed_lines_from_read_holder(const ReadHolder& read_holder,
                                                                                    std::uint8_t threshold,
                                                                                    bool moves);

    // The server's alignment lines as they stand, one per alignment record, each
    // with its share of the BED lines; empty when the read has no alignment table.
    static std::vector<AlignmentSamLine> extract_alignment_sam_and_bed_lines_from_read_holder(
            const ReadHolder& read_holder);
};

namespace alignment {

// Alignment settings of a read's configuration registry; the SAM rendering
// consults only whether BED hits are reported.
struct AlignmentConfig {
    // Non-zero: the first SAM line carries the read's BED-hit count (bh:i:).
    std::int32_t bed_hits = 0;

    void populate(common::configuration::Configuration&) {}
    bool check_populated(std::string&) { return true; }
    bool validate(common::configuration::Configuration&, std::string&) { return true; }
};

}  // namespace alignment

// Prefixes (tag, type, colons) of the read field tags of the first SAM line.
namespace bam_file_tags {
extern const std::string QSCORE_TAG;
extern const std::string MUX_TAG;
extern const std::string CHANNEL_TAG;
extern const std::string READ_NUMBER_TAG;
extern const std::string READ_START_TIME_TAG;
extern const std::string VESK_FILE_TAG;
extern const std::string NUM_SAMPLES_TAG;
extern const std::string TRIMMED_SAMPLES_TAG;
extern const std::string SCALING_MEDIAN_TAG;
extern const std::string SCALING_DISPERSION_TAG;
extern const std::string SCALING_VERSION_TAG;
extern const std::string DUPLEX_TAG;
extern const std::string PARENT_READ_TAG;
extern const std::string DURATION_SECONDS_TAG;
extern const std::string POLY_TAIL_LENGTH_TAG;
extern const std::string POLY_TAIL_STATS_TAG;
extern const std::string STRAND_ORIENTATION_TAG;
extern const std::string UMI_SEQUENCE_TAG;
extern const std::string BED_HIT_TAG;
extern const std::string SPLIT_POINT_TAG;
}  // namespace bam_file_tags

}  // namespace interfaces
