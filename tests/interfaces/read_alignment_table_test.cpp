/*
 * Checks the alignment table of a read: its fixed column layout, its way into and out of a
 * ReadHolder, and the metadata derived from it. Most tests build a DataTable, hand it to the
 * holder's align_results dataset with own(), then call a ReadAlignmentHelper function and look at
 * the result. ALIGNMENT_LAYOUT is the shared statement of the layout, used both to compare columns
 * and to work out byte positions. The remaining tests feed short buffers, overlong names, empty
 * tables and foreign column types to pin down what is refused and what has been written by then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "read_alignment_fixture.h"

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;
using quarl::data_wrappers::v2::DataTable;
using namespace read_alignment_fixture;

// One expected column. Size and offset are in bytes, the offset counted from the start of a
// record.
struct Column {
    const char* name;
    DataSetType type;
    std::uint64_t size, offset;
};

// Order matters, because a column's position here must equal its position in the table's fields
// and the number stored in its index. The offsets leave bytes 253, 255, 318 and 319 of a record
// outside the columns, which is how the sizes add up to a 320-byte record.
const std::vector<Column> ALIGNMENT_LAYOUT = {
    {"Genome", DataSetType::char_array, 253, 0},   {"Direction", DataSetType::int8, 1, 254},
    {"GenomeStart", DataSetType::int32, 4, 256},   {"GenomeEnd", DataSetType::int32, 4, 260},
    {"StrandStart", DataSetType::int32, 4, 264},   {"StrandEnd", DataSetType::int32, 4, 268},
    {"NumEvents", DataSetType::int32, 4, 272},     {"NumInsertions", DataSetType::int32, 4, 276},
    {"NumDeletions", DataSetType::int32, 4, 280},  {"NumAligned", DataSetType::int32, 4, 284},
    {"NumCorrect", DataSetType::int32, 4, 288},    {"Coverage", DataSetType::float32, 4, 292},
    {"Identity", DataSetType::float32, 4, 296},    {"Accuracy", DataSetType::float32, 4, 300},
    {"StrandScore", DataSetType::int32, 4, 304},   {"BedHits", DataSetType::int32, 4, 308},
    {"MappingQuality", DataSetType::int32, 4, 312}, {"IsSecondary", DataSetType::uint8, 1, 316},
    {"IsSupplementary", DataSetType::uint8, 1, 317},
};

// Compares names, types, sizes, offsets and the name index with ALIGNMENT_LAYOUT, position by
// position. The size check is fatal because the loop indexes both lists with the same i. A fatal
// failure leaves just this helper, so the calling test still runs on.
void expect_alignment_columns(const DataTable& table) {
    ASSERT_EQ(table.fields.size(), ALIGNMENT_LAYOUT.size());
    for (std::size_t i = 0; i < ALIGNMENT_LAYOUT.size(); ++i) {
        SCOPED_TRACE(ALIGNMENT_LAYOUT[i].name);
        EXPECT_EQ(table.fields[i].name, ALIGNMENT_LAYOUT[i].name);
        EXPECT_EQ(table.fields[i].type, ALIGNMENT_LAYOUT[i].type);
        EXPECT_EQ(table.fields[i].size, ALIGNMENT_LAYOUT[i].size);
        EXPECT_EQ(table.fields[i].offset, ALIGNMENT_LAYOUT[i].offset);
        EXPECT_EQ(table.index.at(ALIGNMENT_LAYOUT[i].name), i);
    }
    EXPECT_EQ(table.record_size, 320u);
}

TEST(AlignmentTable, HasTheNineteenColumnsIn320ByteRecords) {
    for (std::uint64_t rows : {0u, 1u, 3u}) {
        SCOPED_TRACE(rows);
        const DataTable table = ReadAlignmentHelper::create_alignment_table(rows);
        expect_alignment_columns(table);
        EXPECT_EQ(table.record_count, rows);
        // Comparing whole vectors checks length and content together: 0 rows need an empty buffer,
        // 3 rows need 960 zero bytes.
        EXPECT_EQ(table.data, std::vector<std::uint8_t>(320 * rows, 0));
    }
}

TEST(AlignmentTable, RoundTripsByteForByteThroughTheReadHolder) {
    DataTable source = ReadAlignmentHelper::create_alignment_table(2);
    // Every byte that a column covers gets a distinct value; padding stays zero.
    for (std::uint64_t record = 0; record < 2; ++record) {
        for (const auto& column : ALIGNMENT_LAYOUT) {
            for (std::uint64_t b = 0; b < column.size; ++b) {
                // The values run from 1 to 250 and are never 0, so a covered byte can't be
                // mistaken for padding. Byte 0 gets 1, while byte 320, the first of record 1, gets
                // 1 + 320 % 250 = 71, so swapped records would show up too.
                source.data[record * 320 + column.offset + b] =
                        static_cast<std::uint8_t>(1 + (record * 320 + column.offset + b) % 250);
            }
        }
    }
    ReadHolder read;
    EXPECT_FALSE(ReadAlignmentHelper::read_holder_contains_alignment_data(read));
    // The holder takes over the table it is given, so a copy goes in and the source stays
    // available for the comparison below.
    DataTable copy_of_source = source;
    read.datasets[dataset::align_results].own(std::move(copy_of_source));
    EXPECT_TRUE(ReadAlignmentHelper::read_holder_contains_alignment_data(read));

    const DataTable rebuilt = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    expect_alignment_columns(rebuilt);
    EXPECT_EQ(rebuilt.record_count, 2u);
    // The whole buffer is compared, so the padding bytes have to come back as zeros as well.
    EXPECT_EQ(rebuilt.data, source.data);
    // The dataset itself is untouched.
    EXPECT_EQ(read.datasets.at(dataset::align_results).count, 2u);
}

TEST(AlignmentTable, RefusesADatasetThatHoldsFewerBytesThanItsRecords) {
    // A table owner whose buffer holds one record while the dataset claims two.
    DataTable one = ReadAlignmentHelper::create_alignment_table(1);
    ReadHolder read;
    auto& results = read.datasets[dataset::align_results];
    results.own(std::move(one));
    // Raised after own(), so the dataset now claims 640 bytes of records over a buffer of 320.
    results.count = 2;
    EXPECT_THROW(ReadAlignmentHelper::create_alignment_table_from_read_holder(read), std::runtime_error);

    // A dataset that only points at memory: its element size and count bound it.
    std::vector<std::uint8_t> bytes(320, 0);
    DataSetData borrowed;
    borrowed.data = bytes.data();
    borrowed.type = DataSetType::table;
    borrowed.fields = ReadAlignmentHelper::create_alignment_table(0).fields;
    // Two elements of 160 bytes describe exactly the 320 bytes present, but two table records
    // would need 640. The element size therefore has to be weighed against the record size, not
    // just multiplied by the count.
    borrowed.element_size = 160;
    borrowed.count = 2;
    read.datasets[dataset::align_results] = std::move(borrowed);
    EXPECT_THROW(ReadAlignmentHelper::create_alignment_table_from_read_holder(read), std::runtime_error);
    // The same memory described as one element of 320 bytes covers one full record and is
    // accepted. The vector must outlive the dataset, which merely points at it.
    read.datasets.at(dataset::align_results).element_size = 320;
    read.datasets.at(dataset::align_results).count = 1;
    EXPECT_EQ(ReadAlignmentHelper::create_alignment_table_from_read_holder(read).data, bytes);
}

TEST(AlignmentMetadata, MissingTableThrowsAndLeavesTheMetadata) {
    ReadHolder read;
    // This key is one that a successful copy writes. The size check at the end shows that the
    // failed call added no other key beside it.
    read.metadata.insert("alignment_score", std::string("kept"));
    try {
        ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not find align results in read holder");
    }
    EXPECT_EQ(read.metadata.size(), 1u);
}

// Reads a metadata value of type T. A missing key is recorded as a non-fatal failure and yields
// T{}, so the null pointer is never dereferenced and the test goes on to its other keys.
template <typename T>
T value_of(const ReadHolder& read, const std::string& key) {
    T* value = nullptr;
    EXPECT_TRUE(read.metadata.extract(key, value)) << key;
    return value != nullptr ? *value : T{};
}

TEST(AlignmentMetadata, FirstRecordGivesTheValuesAndAllRecordsTheCounts) {
    DataTable table = alignment_table({{"chr1", '+', 100, 2, 0, 0}, {"chr2", '-', 0, 0, 1, 0}, {"chr3", '-', 2000, 0, 0, 1}});
    const std::vector<std::pair<const char*, std::int32_t>> ints = {
        {"GenomeEnd", 400},  {"StrandStart", 3},  {"StrandEnd", 290},   {"NumEvents", 1000},
        {"NumInsertions", 4}, {"NumDeletions", 5}, {"NumAligned", 280}, {"NumCorrect", 270},
        {"StrandScore", 512}, {"MappingQuality", 60},
    };
    for (const auto& [column, value] : ints) {
        table.view_field<std::int32_t>(column)[0] = value;
        // Record 1 gets -1 in these columns, so a value taken from the wrong record stands out.
        table.view_field<std::int32_t>(column)[1] = -1;
    }
    // Powers of two are exact in binary floating point, which lets the checks below use EXPECT_EQ
    // on floats. Three different values also reveal swapped columns.
    table.view_field<float>("Coverage")[0] = 0.5f;
    table.view_field<float>("Identity")[0] = 0.25f;
    table.view_field<float>("Accuracy")[0] = 0.125f;

    ReadHolder read;
    // Text already stored under a key that the copy writes as an integer. It has to be replaced
    // together with its type, since the key is read back below as the int32 value 512.
    read.metadata.insert("alignment_score", std::string("was text"));
    read.datasets[dataset::align_results].own(std::move(table));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);

    EXPECT_EQ(value_of<std::string>(read, "alignment_genome"), "chr1");
    EXPECT_EQ(value_of<std::string>(read, "alignment_direction"), "+");
    const std::vector<std::pair<const char*, std::int32_t>> keys = {
        {"alignment_genome_start", 100},  {"alignment_genome_end", 400},    {"alignment_strand_start", 3},
        {"alignment_strand_end", 290},    {"alignment_num_events", 1000},   {"alignment_num_insertions", 4},
        {"alignment_num_deletions", 5},   {"alignment_num_aligned", 280},   {"alignment_num_correct", 270},
        {"alignment_score", 512},         {"alignment_mapping_quality", 60}, {"alignment_bed_hits", 2},
        {"alignment_num_alignments", 2},  {"alignment_num_secondary_alignments", 1},
        {"alignment_num_supplementary_alignments", 1},
    };
    for (const auto& [key, value] : keys) {
        EXPECT_EQ(value_of<std::int32_t>(read, key), value) << key;
    }
    EXPECT_EQ(value_of<float>(read, "alignment_coverage"), 0.5f);
    EXPECT_EQ(value_of<float>(read, "alignment_identity"), 0.25f);
    EXPECT_EQ(value_of<float>(read, "alignment_accuracy"), 0.125f);
    // Two texts, fifteen integers and three floats make 20. The earlier alignment_score was
    // replaced, so it doesn't count as a 21st entry.
    EXPECT_EQ(read.metadata.size(), 20u);
}

TEST(AlignmentMetadata, DirectionAndGenomeTextsAreBoundedByTheirCells) {
    // Names of 253 characters fill the cell without a terminator: only a
    // corrupt table holds one, so the last byte is written by hand.
    const std::string longest(253, 'g');
    const std::string allowed = longest.substr(0, ReadAlignmentHelper::MAX_GENOME_NAME_LENGTH);
    DataTable table = alignment_table({{allowed, '\0', 1}});
    // Byte 252 is the last of the Genome cell. With it set, the cell holds 253 characters and no
    // zero, so the reader has to stop at the column width.
    table.data[252] = 'g';
    ReadHolder read;
    read.datasets[dataset::align_results].own(std::move(table));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    EXPECT_EQ(value_of<std::string>(read, "alignment_genome"), longest);
    // A zero Direction byte still gives a string of length one, not an empty string.
    EXPECT_EQ(value_of<std::string>(read, "alignment_direction"), std::string(1, '\0'));

    // A cell whose terminating byte was overwritten still ends at the column width.
    DataTable unterminated = alignment_table({{allowed, '+', 1}});
    unterminated.data[252] = 'g';
    // Byte 253 lies between the columns and byte 254 is Direction. A reader that ran past the
    // Genome cell would append "x-" to the name.
    unterminated.data[253] = 'x';
    unterminated.data[254] = '-';
    ReadHolder other;
    other.datasets[dataset::align_results].own(std::move(unterminated));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(other);
    EXPECT_EQ(value_of<std::string>(other, "alignment_genome"), longest);
    EXPECT_EQ(value_of<std::string>(other, "alignment_direction"), "-");
}

TEST(AlignmentTable, GenomeWriterFillsTheWholeCellAndRefusesWhatDoesNotFit) {
    DataTable table = ReadAlignmentHelper::create_alignment_table(2);
    const std::string longest(ReadAlignmentHelper::MAX_GENOME_NAME_LENGTH, 'g');
    ReadAlignmentHelper::write_genome(table, 1, longest);
    // The short name goes over the long one to show that the rest of the cell is cleared: 253
    // bytes less the 4 of "chr2" leave 249 zeros.
    ReadAlignmentHelper::write_genome(table, 1, "chr2");
    const std::uint8_t* cell = table.data.data() + table.record_size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell)), "chr2");
    EXPECT_EQ(std::count(cell + 4, cell + 253, 0), 249);

    ReadAlignmentHelper::write_genome(table, 0, longest);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.data.data())), longest);
    // One character too many is refused before the cell is touched, as the unchanged name on the
    // next check shows.
    EXPECT_THROW(ReadAlignmentHelper::write_genome(table, 0, longest + "g"), std::length_error);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.data.data())), longest);
    EXPECT_THROW(ReadAlignmentHelper::write_genome(table, 2, "chr1"), std::out_of_range);

    // Through the reader: what was written is what the metadata gets.
    ReadHolder read;
    read.datasets[dataset::align_results].own(std::move(table));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    EXPECT_EQ(value_of<std::string>(read, "alignment_genome"), longest);
}

// The one reader of the Genome cell, as the metadata and the wire form use it.
TEST(AlignmentTable, GenomeNameOfEachRecordEndsAtItsZeroByteOrTheCellsEnd) {
    // The writer refuses a name that fills the cell, so the last byte of such a
    // cell is written by hand.
    const std::string longest(253, 'g');
    DataTable table = alignment_table({{"chr1"}, {longest.substr(0, 252)}, {""}});
    // The last Genome byte of record 1, at 320 + 252 = 572.
    table.data[table.record_size + 252] = 'g';
    EXPECT_EQ(ReadAlignmentHelper::genome_name(table, 0), "chr1");
    EXPECT_EQ(ReadAlignmentHelper::genome_name(table, 1), longest);
    EXPECT_EQ(ReadAlignmentHelper::genome_name(table, 2), "");
    EXPECT_THROW(ReadAlignmentHelper::genome_name(table, 3), std::out_of_range);
}

// An empty table is valid input and leaves the metadata empty, whereas a missing table throws.
TEST(AlignmentMetadata, TableWithoutRecordsWritesNothing) {
    ReadHolder read;
    read.datasets[dataset::align_results].own(ReadAlignmentHelper::create_alignment_table(0));
    ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
    EXPECT_TRUE(read.metadata.empty());
}

TEST(AlignmentMetadata, ForeignColumnsFailAfterTheKeysBeforeThem) {
    DataTable table;
    table.add_field("Genome", DataSetType::char_array, 253);
    table.add_field("Direction", DataSetType::int8, 0);
    // GenomeStart is int64 here instead of int32, so viewing it with the expected type throws.
    // Keys are written one after another without rollback: the genome and direction written before
    // the error remain, and callers can't rely on all or nothing.
    table.add_field("GenomeStart", DataSetType::int64, 8);
    table.record_count = 1;
    table.record_size = 264;
    table.data.assign(264, 0);
    ReadHolder read;
    read.datasets[dataset::align_results].own(std::move(table));
    try {
        ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "VecView type not compatible with field type.");
    }
    EXPECT_TRUE(read.metadata.exists("alignment_genome"));
    EXPECT_TRUE(read.metadata.exists("alignment_direction"));
    EXPECT_FALSE(read.metadata.exists("alignment_genome_start"));
}

}  // namespace
