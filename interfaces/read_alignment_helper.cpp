/*
 * Builds tables of alignment records for a read and turns stored ones into metadata entries.
 * Writers start with create_alignment_table, which lays out the columns and zeroes the records,
 * and then fill the name cell through write_genome. Readers go through
 * create_alignment_table_from_read_holder, which rebuilds the layout from the dataset's fields,
 * checks the size and copies the bytes. copy_alignment_results_to_metadata works on such a copy,
 * publishing the first record and counts over all records. Both ways share one sizing step, so
 * their record sizes are rounded alike, and bad input ends in an exception.
 */
#include "interfaces/read_alignment_helper.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "interfaces/read_holder.h"

namespace interfaces {

namespace {

using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;
using quarl::data_wrappers::v2::DataTable;

// One column of the fixed layout. Columns are added in array order, so moving an entry or changing
// a size shifts the fields after it and breaks readers that rely on the byte positions.
struct AlignmentColumn {
    const char* name;
    DataSetType type;
    std::size_t size;  // 0: the type's element size
};

// The record layout that the engine fills and the Python module reads byte for
// byte: columns in this order give 318 bytes, rounded up to 320.
constexpr AlignmentColumn ALIGNMENT_COLUMNS[] = {
    {"Genome", DataSetType::char_array, 253},
    {"Direction", DataSetType::int8, 0},
    {"GenomeStart", DataSetType::int32, 4},
    {"GenomeEnd", DataSetType::int32, 4},
    {"StrandStart", DataSetType::int32, 4},
    {"StrandEnd", DataSetType::int32, 4},
    {"NumEvents", DataSetType::int32, 4},
    {"NumInsertions", DataSetType::int32, 4},
    {"NumDeletions", DataSetType::int32, 4},
    {"NumAligned", DataSetType::int32, 4},
    {"NumCorrect", DataSetType::int32, 4},
    {"Coverage", DataSetType::float32, 0},
    {"Identity", DataSetType::float32, 0},
    {"Accuracy", DataSetType::float32, 0},
    {"StrandScore", DataSetType::int32, 4},
    {"BedHits", DataSetType::int32, 4},
    {"MappingQuality", DataSetType::int32, 4},
    {"IsSecondary", DataSetType::uint8, 0},
    {"IsSupplementary", DataSetType::uint8, 0},
};

constexpr std::uint64_t RECORD_ALIGNMENT = 8;

// Sizes the buffer of a table whose columns are in place: records rounded up
// to a multiple of 8 bytes, all zero.
void size_table(DataTable& table, std::uint64_t rows) {
    table.record_count = rows;
    // Integer division drops the remainder after 7 is added: 318 + 7 = 325, 325 / 8 = 40, 40 * 8 =
    // 320. A size that is already a multiple of 8 stays as it is.
    table.record_size = (table.record_size + RECORD_ALIGNMENT - 1) / RECORD_ALIGNMENT * RECORD_ALIGNMENT;
    // Dividing the limit instead of multiplying the sizes finds an overflow before it happens; a
    // wrapped product would give a buffer smaller than the records it claims. The test for zero
    // keeps a table without columns from dividing by zero.
    if (table.record_size != 0 && rows > std::numeric_limits<std::size_t>::max() / table.record_size) {
        throw std::runtime_error("Alignment table of " + std::to_string(rows) + " records is too large.");
    }
    table.data.assign(table.record_size * rows, 0);
}

// Bytes that an align_results dataset can be read for: its table's buffer when
// it owns one, else what its element size and count claim.
std::uint64_t available_bytes(const DataSetData& results) {
    // With no data nothing may be copied, so only a table that needs zero bytes passes the
    // caller's check.
    if (results.data == nullptr) {
        return 0;
    }
    // The owner's buffer is the real size, so it takes precedence over the element size and count,
    // which are mere claims. The cast gives null for another kind of owner or for none.
    if (const auto* owner = dynamic_cast<const DataSetData::OwnerType<DataTable>*>(results.owner.get())) {
        return owner->value.data.size();
    }
    if (results.count != 0 && results.element_size > std::numeric_limits<std::uint64_t>::max() / results.count) {
        // Saturates instead of wrapping: an element size of 2^63 with a count of 2 would otherwise
        // multiply to 0.
        return std::numeric_limits<std::uint64_t>::max();
    }
    return results.element_size * results.count;
}

}  // namespace

// Tests presence only. A dataset with zero records or too few bytes also gives true, so a later
// copy can still throw or add no metadata.
bool ReadAlignmentHelper::read_holder_contains_alignment_data(const ReadHolder& read_holder) {
    return read_holder.datasets.count(dataset::align_results) != 0;
}

DataTable ReadAlignmentHelper::create_alignment_table(std::uint64_t rows) {
    DataTable table;
    for (const auto& column : ALIGNMENT_COLUMNS) {
        table.add_field(column.name, column.type, column.size);
    }
    // Has to follow the loop, because the buffer is sized from the record size that the added
    // columns build up. Zero rows give the layout with an empty buffer.
    size_table(table, rows);
    return table;
}

void ReadAlignmentHelper::write_genome(DataTable& table, std::uint64_t row, const std::string& genome) {
    // at() throws out_of_range when the table has no such column, before the row is looked at.
    const auto& field = table.fields.at(table.index.at("Genome"));
    if (row >= table.record_count || !table.holds_records()) {
        throw std::out_of_range("Alignment table has no record " + std::to_string(row) + ".");
    }
    // The cell keeps its terminator, so a reader never runs past it.
    if (genome.size() > MAX_GENOME_NAME_LENGTH || genome.size() >= field.size) {
        throw std::length_error("Alignment genome name " + genome + " exceeds maximum allowed size of 253");
    }
    std::uint8_t* cell = table.data.data() + row * table.record_size + field.offset;
    std::memcpy(cell, genome.data(), genome.size());
    // Clears the rest of the cell, so no tail of a longer earlier name remains. "chr1" in a
    // 253-byte cell is followed by 249 zeros; the length check above leaves room for at least one.
    std::memset(cell + genome.size(), 0, field.size - genome.size());
}

DataTable ReadAlignmentHelper::create_alignment_table_from_read_holder(const ReadHolder& read_holder) {
    const auto found = read_holder.datasets.find(dataset::align_results);
    if (found == read_holder.datasets.end()) {
        throw std::runtime_error("Could not find align results in read holder");
    }
    const DataSetData& results = found->second;
    DataTable table;
    // The layout is recomputed from the columns, not taken from stored offsets.
    for (const auto& field : results.fields) {
        table.add_field(field.name, field.type, field.size);
    }
    // Uses the dataset's count but the recomputed record size, so the bytes needed follow from the
    // columns and not from the stored element size. Two records of 320 bytes need 640; a buffer of
    // 639 is refused below, while surplus bytes are ignored.
    size_table(table, results.count);
    // The records may come from the wire: never read past what the dataset holds.
    if (table.data.size() > available_bytes(results)) {
        throw std::runtime_error("Alignment results hold fewer bytes than " + std::to_string(results.count) +
                                 " records of " + std::to_string(table.record_size) + " bytes.");
    }
    // memcpy must not be given null pointers even for zero bytes, and an empty table may have them
    // on both sides.
    if (!table.data.empty()) {
        std::memcpy(table.data.data(), results.data, table.data.size());
    }
    return table;
}

std::string ReadAlignmentHelper::genome_name(const DataTable& table, std::uint64_t row) {
    if (row >= table.record_count) {
        throw std::out_of_range("Alignment record " + std::to_string(row) + " past the table's " +
                                std::to_string(table.record_count));
    }
    const auto& field = table.fields.at(table.index.at("Genome"));
    const char* cell = reinterpret_cast<const char*>(table.data.data() + row * table.record_size + field.offset);
    // The length is capped at the cell size because copied records, unlike those from
    // write_genome, may lack a terminator. A full cell without a zero byte gives all its bytes.
    return std::string(cell, strnlen(cell, field.size));
}

void ReadAlignmentHelper::copy_alignment_results_to_metadata(ReadHolder& read_holder) {
    const DataTable table = create_alignment_table_from_read_holder(read_holder);
    // Leaves before any insert, since the code below reads element 0. Metadata already in the read
    // stays unchanged.
    if (table.record_count == 0) {
        return;
    }
    auto& metadata = read_holder.metadata;

    metadata.insert("alignment_genome", genome_name(table, 0));
    // The column is declared int8 but read as one unsigned byte, which becomes a one-character
    // text: 43 gives "+".
    metadata.insert("alignment_direction",
                    std::string(1, static_cast<char>(table.view_field<std::uint8_t>("Direction")[0])));

    // Both helpers take element 0, so these keys describe the first record whatever the others
    // hold.
    const auto write_int = [&](const char* key, const char* column) {
        metadata.insert<std::int32_t>(key, table.view_field<std::int32_t>(column)[0]);
    };
    const auto write_float = [&](const char* key, const char* column) {
        metadata.insert<float>(key, table.view_field<float>(column)[0]);
    };
    write_int("alignment_genome_start", "GenomeStart");
    write_int("alignment_genome_end", "GenomeEnd");
    write_int("alignment_strand_start", "StrandStart");
    write_int("alignment_strand_end", "StrandEnd");
    write_int("alignment_num_events", "NumEvents");
    write_int("alignment_num_insertions", "NumInsertions");
    write_int("alignment_num_deletions", "NumDeletions");
    write_int("alignment_num_aligned", "NumAligned");
    write_int("alignment_num_correct", "NumCorrect");
    write_float("alignment_coverage", "Coverage");
    write_float("alignment_identity", "Identity");
    write_float("alignment_accuracy", "Accuracy");
    write_int("alignment_score", "StrandScore");
    write_int("alignment_mapping_quality", "MappingQuality");
    write_int("alignment_bed_hits", "BedHits");

    const auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    const auto secondary = table.view_field<std::uint8_t>("IsSecondary");
    const auto supplementary = table.view_field<std::uint8_t>("IsSupplementary");
    std::int32_t alignments = 0;
    std::int32_t secondary_alignments = 0;
    std::int32_t supplementary_alignments = 0;
    for (std::uint64_t i = 0; i < table.record_count; ++i) {
        alignments += genome_start[i] != 0;
        // The comparison yields 0 or 1, so a flag byte of 255 counts once. The two flags are
        // counted separately, and a record with both set enters both totals.
        secondary_alignments += secondary[i] != 0;
        supplementary_alignments += supplementary[i] != 0;
    }
    metadata.insert<std::int32_t>("alignment_num_alignments", alignments);
    metadata.insert<std::int32_t>("alignment_num_secondary_alignments", secondary_alignments);
    metadata.insert<std::int32_t>("alignment_num_supplementary_alignments", supplementary_alignments);
}

}  // namespace interfaces
