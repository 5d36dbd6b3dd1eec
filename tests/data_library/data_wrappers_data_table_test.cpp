/*
 * Checks the record layout of DataTable and the strided views that read it. add_field places each
 * column at an aligned offset and grows the record size, the caller then pads the record and
 * allocates the buffer, and view_field returns a VecView that steps from record to record. The
 * MatView tests cover the two-dimensional counterpart, with a separate stride for rows and
 * columns. Many cases compare exact error texts, and several check that a rejected call changes
 * nothing.
 */
#include "data_library/data_wrappers/data_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quarl::data_wrappers::v2::DataSetType;
using quarl::data_wrappers::v2::DataTable;
using quarl::data_wrappers::v2::MatView;
using quarl::data_wrappers::v2::VecView;

// Call this after the last add_field, since it pads the record size that the columns have built up
// and allocates from it. 318 becomes (318 + 7) / 8 * 8 = 320.
void size_table(DataTable& table, std::uint64_t records) {
    table.record_count = records;
    table.record_size = (table.record_size + 7) / 8 * 8;
    table.data.assign(table.record_size * records, 0);
}

// Turns a thrown standard exception into its text, so one comparison covers both whether the call
// threw and what it said.
template <typename F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

TEST(DataTable, ColumnsAreAlignedToTheirSize) {
    DataTable table;
    // A size of 0 lets the type decide. A given size must match the type, as the 4 does for the
    // int32 below.
    table.add_field("a", DataSetType::int8, 0);
    table.add_field("b", DataSetType::int32, 4);
    EXPECT_EQ(table.fields[0].offset, 0u);
    EXPECT_EQ(table.fields[1].offset, 4u);
    EXPECT_EQ(table.record_size, 8u);

    DataTable text;
    text.add_field("c", DataSetType::uint8, 0);
    // The 253-byte text column starts at 4 and takes up 254 bytes, so the record ends at 258.
    text.add_field("genome", DataSetType::char_array, 253);
    EXPECT_EQ(text.fields[1].offset, 4u);
    EXPECT_EQ(text.record_size, 258u);
}

TEST(DataTable, AlignmentColumnsGiveA320ByteRecord) {
    struct Column {
        const char* name;
        DataSetType type;
        std::size_t size;
        std::uint64_t offset;
    };
    // Genome fills bytes 0 to 253 and Direction takes 254, so the next 4-byte column moves up to
    // 256. The two flags at 316 and 317 end the record at 318, which padding then raises to 320.
    const Column columns[] = {
            {"Genome", DataSetType::char_array, 253, 0}, {"Direction", DataSetType::int8, 0, 254},
            {"GenomeStart", DataSetType::int32, 4, 256}, {"GenomeEnd", DataSetType::int32, 4, 260},
            {"StrandStart", DataSetType::int32, 4, 264}, {"StrandEnd", DataSetType::int32, 4, 268},
            {"NumEvents", DataSetType::int32, 4, 272},   {"NumInsertions", DataSetType::int32, 4, 276},
            {"NumDeletions", DataSetType::int32, 4, 280}, {"NumAligned", DataSetType::int32, 4, 284},
            {"NumCorrect", DataSetType::int32, 4, 288},  {"Coverage", DataSetType::float32, 0, 292},
            {"Identity", DataSetType::float32, 0, 296},  {"Accuracy", DataSetType::float32, 0, 300},
            {"StrandScore", DataSetType::int32, 4, 304}, {"BedHits", DataSetType::int32, 4, 308},
            {"MappingQuality", DataSetType::int32, 4, 312}, {"IsSecondary", DataSetType::uint8, 0, 316},
            {"IsSupplementary", DataSetType::uint8, 0, 317},
    };
    DataTable table;
    for (const auto& c : columns) {
        table.add_field(c.name, c.type, c.size);
    }
    for (std::size_t i = 0; i < std::size(columns); ++i) {
        SCOPED_TRACE(columns[i].name);
        EXPECT_EQ(table.fields[i].offset, columns[i].offset);
        EXPECT_EQ(table.index.at(columns[i].name), i);
    }
    EXPECT_EQ(table.record_size, 318u);
    size_table(table, 2);
    EXPECT_EQ(table.record_size, 320u);
    EXPECT_EQ(table.data.size(), 640u);
}

TEST(DataTable, RejectedColumnsLeaveTheTableUnchanged) {
    struct Case {
        // Kept as an int and cast at the call, so that the table can list types by number,
        // including those that no column may have.
        int type;
        std::size_t size;
        const char* error;
    };
    const Case cases[] = {
            {11, 0, "Invalid data type for data table field."},
            {12, 8, "Invalid data type for data table field."},
            {13, 0, "Invalid data type for data table field."},
            {10, 0, "Must specify a size for string fields."},
            {2, 8, "Specified type size does not match actual type size."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        DataTable table;
        table.add_field("x", DataSetType::int16, 0);
        EXPECT_EQ(error_text([&] { table.add_field("y", static_cast<DataSetType>(c.type), c.size); }), c.error);
        // Checks run before anything is stored, so only the first int16 column with its 2 bytes
        // remains.
        EXPECT_EQ(table.fields.size(), 1u);
        EXPECT_EQ(table.index.size(), 1u);
        EXPECT_EQ(table.record_size, 2u);
    }
}

TEST(DataTable, ANameAddedTwiceViewsTheSecondColumn) {
    DataTable table;
    table.add_field("v", DataSetType::int32, 0);
    table.add_field("v", DataSetType::int32, 0);
    EXPECT_EQ(table.fields.size(), 2u);
    EXPECT_EQ(table.record_size, 8u);
    size_table(table, 1);
    // Both columns stay in the record, but the name leads to the later one. It starts at byte 4,
    // right after the first int32, and on a little-endian host the 3 lands in that byte.
    table.view_field<std::int32_t>("v")[0] = 3;
    EXPECT_EQ(table.data[4], 3);
}

TEST(DataTable, ViewFieldChecksSizesNamesAndBuffer) {
    DataTable table;
    table.add_field("small", DataSetType::int8, 0);
    table.add_field("f", DataSetType::float32, 0);
    size_table(table, 3);

    auto as_int = table.view_field<std::int32_t>("f");  // same byte size is enough
    EXPECT_EQ(as_int.size, 3u);
    // The stride counts elements, not bytes: an 8-byte record divided by a 4-byte int is 2.
    EXPECT_EQ(as_int.stride, 2u);
    as_int[2] = 1;
    // Record 2 starts at byte 16 and the float column lies 4 bytes in.
    EXPECT_EQ(table.data[2 * 8 + 4], 1);
    const DataTable& as_const = table;
    EXPECT_EQ(as_const.view_field<std::int32_t>("f")[2], 1);

    EXPECT_EQ(error_text([&] { table.view_field<std::int32_t>("small"); }),
              "VecView type not compatible with field type.");
    // This is the text libstdc++ gives when std::map::at finds no key, so the check depends on
    // that standard library.
    EXPECT_EQ(error_text([&] { table.view_field<std::int32_t>("nope"); }), "map::at");

    // Leaves 16 bytes, while three records need 24.
    table.data.resize(2 * 8);  // fewer bytes than the records it claims
    EXPECT_THROW(table.view_field<float>("f"), std::runtime_error);
}

TEST(DataTable, EdgeViews) {
    DataTable narrow;
    narrow.add_field("a", DataSetType::int8, 0);
    narrow.add_field("b", DataSetType::uint16, 0);  // record size 4
    DataTable tiny;
    tiny.add_field("c", DataSetType::uint16, 0);  // record size 2
    // Written straight into the members to get a layout that add_field would not produce. The
    // 4-byte type is wider than the 2-byte record, so the stride in elements is 2 / 4 = 0 and the
    // view is refused.
    tiny.fields.push_back({"wide", DataSetType::int32, 4, 0});
    tiny.index["wide"] = 1;
    EXPECT_EQ(error_text([&] { tiny.view_field<std::int32_t>("wide"); }), "Stride cannot be zero.");

    // columns, no records, no buffer: a null view of size 0
    const auto empty = narrow.view_field<std::uint16_t>("b");
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.size, 0u);

    // records claimed but no buffer at all
    narrow.record_count = 2;
    EXPECT_THROW(narrow.view_field<std::uint16_t>("b"), std::runtime_error);
}

TEST(VecView, ConstructorChecks) {
    int value = 0;
    EXPECT_EQ(error_text([&] { VecView<int>(&value, 1, 0); }), "Stride cannot be zero.");
    EXPECT_EQ(error_text([&] { VecView<int>(nullptr, 1, 1); }), "Cannot view nullptr with size > 0");
    // A null pointer is fine as long as the size is 0, which is how an empty table is viewed.
    EXPECT_EQ(VecView<int>(nullptr, 0, 1).size, 0u);
}

TEST(MatView, SubmatrixStaysInsideItsParent) {
    std::vector<std::uint8_t> cells(12);
    std::iota(cells.begin(), cells.end(), 0);
    // Four rows of three cells, with 3 elements from row to row and 1 from column to column. Each
    // cell holds its own index, so a value read back shows which cell was reached.
    MatView<std::uint8_t> full(cells.data(), 4, 3, 3, 1);

    const auto whole = full.submatrix(0, 0, 4, 3, 1, 1);
    EXPECT_EQ(whole.data, cells.data());
    EXPECT_EQ(whole(3, 2), 11);

    const auto lower = full.submatrix(2, 1, 2, 2, 1, 1);
    // The origin is row 2, column 1, which is cell 2 * 3 + 1 = 7.
    EXPECT_EQ(lower(0, 0), 7);
    EXPECT_EQ(lower(1, 1), 11);

    const auto every_other_row = full.submatrix(0, 0, 2, 3, 2, 1);
    // The step given to submatrix is multiplied by the parent's stride: 2 * 3 = 6.
    EXPECT_EQ(every_other_row.row_stride, 6);
    EXPECT_EQ(every_other_row(1, 0), 6);

    const auto empty_tail = full.submatrix(4, 0, 0, 3, 1, 1);  // split at the very end
    EXPECT_EQ(empty_tail.rows, 0u);

    std::ostringstream expected;
    const void* first = cells.data();
    const void* last = cells.data() + 11;
    // A fifth row would end at cell 4 * 3 + 2 = 14, beyond the 12 that exist. The address is
    // worked out as an integer because forming such a pointer is undefined in C++.
    const void* sub_last = reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(cells.data()) + 14);
    // The addresses are streamed as void pointers, because a stream prints a uint8_t pointer as
    // text.
    expected << "MatView submatrix cannot access wider memory than parent matrix: full range is " << first << ".."
             << last << ", sub-range is " << first << ".." << sub_last << ".";
    EXPECT_EQ(error_text([&] { full.submatrix(0, 0, 5, 3, 1, 1); }), expected.str());
    EXPECT_EQ(error_text([&] { full.submatrix(0, 0, 1, 1, 0, 1); }), "Strides (0,1) cannot be zero.");
}

TEST(MatView, ViewAndCopyFrom) {
    std::vector<std::uint8_t> source_cells{1, 2, 3, 4, 5, 6};
    std::vector<std::uint8_t> target_cells(6, 0);
    MatView<std::uint8_t> source(source_cells.data(), 2, 3, 3, 1);
    MatView<std::uint8_t> transposed;
    // With strides 1 and 2, cell (r, c) lies at r + 2 * c. The source's second value, at (0, 1),
    // therefore lands at index 2.
    transposed.view(target_cells.data(), 2, 3, 1, 2);  // column-major storage
    transposed.copy_from(source);
    EXPECT_EQ(target_cells, (std::vector<std::uint8_t>{1, 4, 2, 5, 3, 6}));

    // Holds six cells like the source, but as 3 by 2. Equal cell counts are not enough, since rows
    // and columns must match.
    MatView<std::uint8_t> wrong(target_cells.data(), 3, 2, 2, 1);
    EXPECT_EQ(error_text([&] { wrong.copy_from(source); }), "MatView sizes don't match.");

    EXPECT_EQ(error_text([&] { transposed.view(nullptr, 1, 1, 5, 0); }), "Strides (5,0) cannot be zero.");
    // The strides are checked before any member is set, so the failed call leaves the old view
    // usable.
    EXPECT_EQ(transposed.data, target_cells.data());
    EXPECT_EQ(transposed.col_stride, 2);
}

}  // namespace
