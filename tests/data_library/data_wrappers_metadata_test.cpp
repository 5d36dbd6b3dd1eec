/*
 * Checks Metadata, which adds typed access by key type and a filtering constructor to what a
 * MapWrapper does. A key type such as read_data::duration carries both the key name and the value
 * type, and get uses the two together to find an entry. The cases therefore insert values by name
 * with a chosen C++ type and read them back by key type, or hand a filled MapWrapper to the
 * constructor and look at what is left.
 */
#include "data_library/data_wrappers/metadata.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using quarl::data_wrappers::v2::MapWrapper;
using quarl::data_wrappers::v2::Metadata;

// Turns the outcome of get into a string, so that a missing exception shows up as a plain text
// difference. Exception types other than std::out_of_range pass through and fail the test.
template <typename K>
std::string get_error(const Metadata& metadata) {
    try {
        metadata.get<K>();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "no exception";
}

TEST(Metadata, HasTheLayoutOfAMapWrapper) {
    // Metadata may add functions to the map but no data members.
    static_assert(sizeof(Metadata) == sizeof(MapWrapper));
    static_assert(std::is_same_v<read_data::duration::value_type, unsigned long>);
    static_assert(std::is_same_v<poly_tail_data::poly_tail_end_2::value_type, long>);
    static_assert(std::is_same_v<basecall_data::num_events::value_type, unsigned long>);
}

TEST(Metadata, TypedGetReturnsAWritableReference) {
    Metadata metadata;
    // The ul suffix has to agree with the value_type of read_data::duration; get does not convert.
    metadata.insert("duration", 5000ul);
    unsigned long& duration = metadata.get<read_data::duration>();
    EXPECT_EQ(duration, 5000u);
    // Writes through the reference; the extract by name below has to see 7 in the same entry.
    duration = 7;
    unsigned long* stored = nullptr;
    ASSERT_TRUE(metadata.extract("duration", stored));
    EXPECT_EQ(*stored, 7u);

    metadata.insert("strand_id", std::string("s1"));
    metadata.insert("poly_tail_anchor", -3l);
    metadata.insert("trimmed_events", 11ul);
    EXPECT_EQ(metadata.get<read_data::strand_id>(), "s1");
    EXPECT_EQ(metadata.get<poly_tail_data::poly_tail_anchor>(), -3);
    EXPECT_EQ(metadata.get<basecall_data::trimmed_events>(), 11u);
}

TEST(Metadata, WrongTypeReadsLikeAMissingKey) {
    Metadata metadata;
    // A signed long where unsigned long is expected, so the key exists and get still reports it as
    // not found.
    metadata.insert("duration", 5000l);
    metadata.insert("read_id", 5);
    EXPECT_EQ(get_error<read_data::duration>(metadata), "Key 'duration' not found.");
    EXPECT_EQ(get_error<read_data::read_id>(metadata), "Key 'read_id' not found.");
    EXPECT_EQ(get_error<poly_tail_data::poly_tail_start_1>(metadata), "Key 'poly_tail_start_1' not found.");
    EXPECT_EQ(get_error<basecall_data::sequence_length>(Metadata()), "Key 'sequence_length' not found.");
}

TEST(Metadata, SchemaConstructorFiltersAndEmptiesTheSource) {
    const MapWrapper::Schema read_id_schema{{"read_id", typeid(std::string)}};
    struct Case {
        const char* name;
        MapWrapper::Schema schema;
        MapWrapper input;
        std::string expected;
    };
    MapWrapper two;
    two.insert("read_id", std::string("r1"));
    two.insert("channel", 7);
    MapWrapper wrong_type;
    wrong_type.insert("read_id", 5);
    // An empty schema means "no filter" to this constructor, whereas MapWrapper::validate with an
    // empty schema rejects every entry. A schema filters but doesn't fill in: keys it lists are
    // not created.
    Case cases[] = {
            {"empty schema keeps everything", {}, two, "{ (channel=7), (read_id=r1) }"},
            {"schema keeps allowed keys", read_id_schema, two, "{ (read_id=r1) }"},
            {"wrong type is dropped", read_id_schema, wrong_type, "{}"},
            {"schema keys are not added", read_id_schema, MapWrapper(), "{}"},
    };
    // Not const, because the loop body moves each input out of the table.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Metadata metadata(std::move(c.input), c.schema);
        std::ostringstream text;
        metadata.write_to_stream(text);
        EXPECT_EQ(text.str(), c.expected);
        EXPECT_TRUE(c.input.empty());
        // The emptied source has to accept an insert again.
        c.input.insert("usable", 1);
    }
}

TEST(Metadata, WritesWhatTheSameMapWrapperWrites) {
    Metadata metadata;
    metadata.insert("a", 1.5f);
    metadata.insert("b", std::string("x"));
    // Views the same object as a plain map, so any difference in the output would come from
    // Metadata itself.
    const MapWrapper& as_map = metadata;
    std::ostringstream from_metadata, from_map;
    metadata.write_to_stream(from_metadata);
    as_map.write_to_stream(from_map);
    EXPECT_EQ(from_metadata.str(), from_map.str());

    MapWrapper target;
    target.merge(metadata);
    EXPECT_TRUE(target == metadata);

    // Comes last because it empties metadata, which the comparisons above still need.
    Metadata moved(std::move(metadata));
    EXPECT_TRUE(metadata.empty());
    EXPECT_EQ(moved.size(), 2u);
}

}  // namespace
