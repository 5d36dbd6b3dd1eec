/*
 * Builds called reads in memory for the tests, with no engine or file behind them. called_read
 * makes a read with ids, sequence and qualities, and the other helpers add datasets or metadata to
 * a read that already exists. add_alignments stores the table, the SAM text and the BED text side
 * by side without comparing them, so a test may let the three disagree.
 */
#pragma once

// Builders of called reads for the alignment-table and SAM tests.

#include <cstdint>
#include <string>
#include <vector>

#include "interfaces/read_alignment_helper.h"
#include "interfaces/read_holder.h"

namespace read_alignment_fixture {

using quarl::data_wrappers::v2::DataTable;

// One alignment record; the remaining columns stay zero.
struct Alignment {
    std::string genome;
    char direction = '+';
    std::int32_t genome_start = 0;
    // How many lines of the BED text belong to this record; records take their lines in table
    // order.
    std::int32_t bed_hits = 0;
    std::uint8_t secondary = 0;
    std::uint8_t supplementary = 0;
};

inline DataTable alignment_table(const std::vector<Alignment>& alignments) {
    DataTable table = interfaces::ReadAlignmentHelper::create_alignment_table(alignments.size());
    for (std::size_t i = 0; i < alignments.size(); ++i) {
        const Alignment& a = alignments[i];
        interfaces::ReadAlignmentHelper::write_genome(table, i, a.genome);
        // The column keeps the character code: '+' is stored as 43 and '\0' as 0.
        table.view_field<std::int8_t>("Direction")[i] = static_cast<std::int8_t>(a.direction);
        table.view_field<std::int32_t>("GenomeStart")[i] = a.genome_start;
        table.view_field<std::int32_t>("BedHits")[i] = a.bed_hits;
        table.view_field<std::uint8_t>("IsSecondary")[i] = a.secondary;
        table.view_field<std::uint8_t>("IsSupplementary")[i] = a.supplementary;
    }
    return table;
}

inline void set_text(interfaces::ReadHolder& read, dataset key, std::string text) {
    read.datasets[key].own(std::move(text));
}

inline void set_bytes(interfaces::ReadHolder& read, dataset key, std::vector<std::uint8_t> bytes) {
    read.datasets[key].own(std::move(bytes));
}

// A called read as the engine hands it back: ids, sequence and qualities.
inline interfaces::ReadHolder called_read(const std::string& id, const std::string& sequence) {
    interfaces::ReadHolder read;
    read.metadata.insert("read_id", id);
    // Both ids are equal, so no pi tag appears until a test changes one of them.
    read.metadata.insert("strand_id", id);
    set_text(read, dataset::sequence, sequence);
    // One quality character per base, because an unmapped line is refused when the lengths differ;
    // '5' is Phred 20 (53 - 33).
    set_text(read, dataset::qstring, std::string(sequence.size(), '5'));
    return read;
}

inline void add_alignments(interfaces::ReadHolder& read,
                           const std::vector<Alignment>& alignments,
                           const std::string& sam_text,
                           const std::string& bed_text) {
    read.datasets[dataset::align_results].own(alignment_table(alignments));
    read.metadata.insert("alignment_sam_record", sam_text);
    read.metadata.insert("alignment_bed_lines", bed_text);
}

}  // namespace read_alignment_fixture
