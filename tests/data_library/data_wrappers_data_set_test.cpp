/*
 * Checks how DataSetData holds a value: own() takes over a string, a byte array or a table and
 * sets the type, sizes and pointers to match. Other tests fill the fields by hand, either as a
 * view of outside memory or with an owner class defined here. Copies must always end up with
 * storage of their own, while moves hand over the existing buffer and leave the source unset.
 * Several tests destroy the source before reading the copy, so that a pointer left behind would
 * show.
 */
#include "data_library/data_wrappers/data_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;
using quarl::data_wrappers::v2::DataTable;

// The state shared by a new, a cleared and a moved-from object, and by one whose own() threw.
void expect_unset(const DataSetData& ds) {
    EXPECT_EQ(ds.type, DataSetType::unset);
    // Pins the number as well as the name, so reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(ds.type), 13);
    EXPECT_EQ(ds.data, nullptr);
    EXPECT_EQ(ds.text, nullptr);
    EXPECT_EQ(ds.element_size, 0u);
    EXPECT_EQ(ds.count, 0u);
    EXPECT_EQ(ds.rows, 0u);
    EXPECT_EQ(ds.cols, 0u);
    EXPECT_TRUE(ds.fields.empty());
    EXPECT_EQ(ds.owner, nullptr);
    EXPECT_TRUE(ds.attributes.empty());
}

// Stands in for the raw-signal owner that the Python module defines in its own
// build: the library must destroy and clone it only through its virtual operations.
struct SampleOwner : DataSetData::OwnerBase {
    explicit SampleOwner(std::vector<short> samples_, int* destroyed_) : samples(std::move(samples_)), destroyed(destroyed_) {}
    // Counts destructions through a pointer, so the counter must outlive every owner, clones
    // included.
    ~SampleOwner() override { ++*destroyed; }
    // The clone gets its own samples but shares the counter.
    std::unique_ptr<OwnerBase> clone() const override { return std::make_unique<SampleOwner>(samples, destroyed); }
    void* data_ptr() override { return samples.data(); }
    std::vector<short> samples;
    int* destroyed;
};

DataSetData make_samples(std::vector<short> samples, int* destroyed) {
    DataSetData ds;
    auto owner = std::make_unique<SampleOwner>(std::move(samples), destroyed);
    ds.type = DataSetType::int16;
    ds.element_size = 2;
    // The size and the data pointer are read before the owner is moved away. The pointer stays
    // valid afterwards because moving a unique_ptr does not move the object it points to.
    ds.count = owner->samples.size();
    ds.data = owner->data_ptr();
    ds.owner = std::move(owner);
    return ds;
}

// The 5-byte name starts at 0 and the int32 is aligned to 8, so a record ends at 12 and is padded
// to 16.
DataTable two_column_table(std::uint64_t records) {
    DataTable table;
    table.add_field("name", DataSetType::char_array, 5);
    table.add_field("value", DataSetType::int32, 0);
    table.record_count = records;
    // Rounds up to a multiple of 8: (12 + 7) / 8 * 8 = 16. The buffer is sized afterwards because
    // it depends on the padded value.
    table.record_size = (table.record_size + 7) / 8 * 8;
    table.data.assign(table.record_size * records, 0);
    return table;
}

TEST(DataSetData, NewAndClearedDatasetsAreUnset) {
    DataSetData ds;
    expect_unset(ds);
    ds.own(std::vector<std::uint8_t>{1, 2, 3}, 1, 3);
    ds.attributes.insert("a", 1);
    ds.clear();
    expect_unset(ds);
}

TEST(DataSetData, OwnSetsTypeSizesAndPointers) {
    DataSetData text;
    std::string sequence = "ACGT";
    text.own(std::move(sequence));
    EXPECT_TRUE(sequence.empty());
    EXPECT_EQ(text.type, DataSetType::string);
    // A string counts as one element whose size includes the terminator: 4 + 1 = 5. The empty
    // string below therefore has size 1, not 0.
    EXPECT_EQ(text.element_size, 5u);
    EXPECT_EQ(text.count, 1u);
    ASSERT_NE(text.text, nullptr);
    EXPECT_EQ(text.data, text.text->data());
    EXPECT_EQ(text.data, text.owner->data_ptr());
    EXPECT_EQ(text.view_string(), "ACGT");

    DataSetData empty_text;
    empty_text.own(std::string());
    EXPECT_EQ(empty_text.type, DataSetType::string);
    EXPECT_EQ(empty_text.element_size, 1u);
    EXPECT_EQ(empty_text.count, 1u);

    DataSetData probs;
    // Attributes belong to the old value, so own() has to drop them.
    probs.attributes.insert("stale", 1);
    probs.own(std::vector<std::uint8_t>(6, 9), 3, 2);
    EXPECT_EQ(probs.type, DataSetType::uint8);
    EXPECT_EQ(probs.element_size, 1u);
    EXPECT_EQ(probs.count, 6u);
    EXPECT_EQ(probs.rows, 3u);
    EXPECT_EQ(probs.cols, 2u);
    EXPECT_EQ(probs.text, nullptr);
    EXPECT_TRUE(probs.attributes.empty());
    EXPECT_EQ(probs.view_array<std::uint8_t>()[5], 9);

    DataSetData table;
    table.own(two_column_table(3));
    EXPECT_EQ(table.type, DataSetType::table);
    EXPECT_EQ(table.element_size, 16u);
    EXPECT_EQ(table.count, 3u);
    ASSERT_EQ(table.fields.size(), 2u);
    EXPECT_EQ(table.fields[1].offset, 8u);
    EXPECT_EQ(table.data, table.owner->data_ptr());
}

TEST(DataSetData, OwningATableWhoseBufferIsShortThrows) {
    DataTable table = two_column_table(2);
    // The buffer holds 2 * 16 = 32 bytes, while three records need 48.
    table.record_count = 3;
    DataSetData ds;
    EXPECT_THROW(ds.own(std::move(table)), std::runtime_error);
    expect_unset(ds);
}

TEST(DataSetData, WrongViewsThrowFixedTexts) {
    DataSetData bytes;
    bytes.own(std::vector<std::uint8_t>{1});
    try {
        // Views demand the exact element type. int8 is refused for uint8 data even though both are
        // one byte wide.
        bytes.view_array<std::int8_t>();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid array type requested.");
    }
    try {
        bytes.view_string();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Data does not view string data.");
    }
    const DataSetData& as_const = bytes;
    EXPECT_EQ(as_const.view_array<std::uint8_t>().size, 1u);
    EXPECT_THROW(DataSetData().view_array<short>(), std::runtime_error);
}

TEST(DataSetData, CopiesOfOwnedDataSurviveTheirSource) {
    auto source = std::make_unique<DataSetData>();
    source->own(std::string("ACGT"));
    source->attributes.insert("attr", std::string("x"));
    // The string goes through the copy constructor and the table below through copy assignment, so
    // both paths are covered.
    DataSetData copy(*source);
    EXPECT_NE(copy.data, source->data);
    ASSERT_NE(copy.text, nullptr);
    EXPECT_NE(copy.text, source->text);
    // The pointers must be set anew to the copied string, not taken over from the source.
    EXPECT_EQ(copy.data, copy.text->data());

    auto table_source = std::make_unique<DataSetData>();
    DataTable table = two_column_table(2);
    table.view_field<int>("value")[1] = 42;
    table_source->own(std::move(table));
    DataSetData table_copy;
    table_copy = *table_source;

    // Both sources go away before the copies are read, so a copy that still pointed into them
    // would be reading freed memory.
    source.reset();
    table_source.reset();
    EXPECT_EQ(copy.view_string(), "ACGT");
    EXPECT_EQ(copy.attributes.get_as_string("attr"), "x");
    EXPECT_EQ(table_copy.type, DataSetType::table);
    ASSERT_EQ(table_copy.count, 2u);
    int value = 0;
    // Skips one 16-byte record and then the 8 bytes before the value column.
    std::memcpy(&value, static_cast<const char*>(table_copy.data) + 16 + 8, sizeof(value));
    EXPECT_EQ(value, 42);
}

TEST(DataSetData, CopiesOfUnownedDataTakeStorageOfTheirOwn) {
    // Declared outside the block so that they outlive the samples, text and table they are copied
    // from.
    DataSetData copy_of_bytes, copy_of_text, copy_of_table;
    {
        std::vector<std::int16_t> samples{1, -2, 3};
        DataSetData view;
        view.type = DataSetType::int16;
        view.element_size = 2;
        view.count = samples.size();
        view.data = samples.data();
        copy_of_bytes = view;

        std::string text = "TT";
        DataSetData text_view;
        text_view.type = DataSetType::string;
        // Set by hand to the same size rule that own() uses, terminator included.
        text_view.element_size = text.size() + 1;
        text_view.count = 1;
        text_view.text = &text;
        text_view.data = text.data();
        copy_of_text = text_view;

        DataTable table = two_column_table(1);
        table.view_field<int>("value")[0] = 5;
        DataSetData table_view;
        table_view.type = DataSetType::table;
        table_view.element_size = table.record_size;
        table_view.count = table.record_count;
        table_view.fields = table.fields;
        table_view.data = table.data.data();
        copy_of_table = table_view;
    }
    ASSERT_NE(copy_of_bytes.owner, nullptr);
    EXPECT_EQ(copy_of_bytes.type, DataSetType::int16);
    const auto samples = copy_of_bytes.view_array<std::int16_t>();
    ASSERT_EQ(samples.size, 3u);
    EXPECT_EQ(samples[1], -2);

    EXPECT_EQ(copy_of_text.view_string(), "TT");
    EXPECT_EQ(copy_of_text.data, copy_of_text.text->data());

    ASSERT_NE(copy_of_table.owner, nullptr);
    auto* table_owner = dynamic_cast<DataSetData::OwnerType<DataTable>*>(copy_of_table.owner.get());
    ASSERT_NE(table_owner, nullptr);
    // The view passed on only the fields and the raw bytes. Finding the column by name shows that
    // the copy rebuilt a full table, with its name index.
    EXPECT_EQ(table_owner->value.view_field<int>("value")[0], 5);
}

TEST(DataSetData, ForeignOwnerIsClonedAndDestroyedThroughItsVirtualOperations) {
    int destroyed = 0;
    {
        DataSetData ds = make_samples({1, 2, 3}, &destroyed);
        {
            DataSetData copy(ds);
            EXPECT_NE(copy.data, ds.data);
            EXPECT_EQ(copy.view_array<short>()[2], 3);
            EXPECT_NE(dynamic_cast<SampleOwner*>(copy.owner.get()), nullptr);
        }
        // The count goes to 1 when the copy leaves its scope, to 2 when own() replaces the
        // samples, and to 3 when ds is destroyed at the end. The moved-from object adds nothing,
        // as it no longer has an owner.
        EXPECT_EQ(destroyed, 1);
        ds.own(std::string("replaces the samples"));
        EXPECT_EQ(destroyed, 2);
        DataSetData again = make_samples({4}, &destroyed);
        ds = std::move(again);
        expect_unset(again);
        EXPECT_EQ(ds.view_array<short>()[0], 4);
    }
    EXPECT_EQ(destroyed, 3);
}

TEST(DataSetData, MoveTakesEverythingAndLeavesTheSourceUnset) {
    DataSetData source;
    source.own(std::vector<std::uint8_t>{7, 8});
    source.attributes.insert("k", 1);
    // Saved before the move, to prove that the same buffer is passed along and not copied.
    void* data = source.data;
    DataSetData target(std::move(source));
    expect_unset(source);
    EXPECT_EQ(target.data, data);
    EXPECT_TRUE(target.attributes.exists("k"));

    DataSetData other;
    other.own(std::string("old"));
    // The target already owns a string, so this also covers replacing an old value by a move.
    other = std::move(target);
    expect_unset(target);
    EXPECT_EQ(other.type, DataSetType::uint8);
    EXPECT_EQ(other.data, data);
}

}  // namespace
