/*
 * Checks how a ReadHolder starts out, moves, clears, copies and answers lookups by name. Tests
 * that need a populated read take one from make_read, while the others fill an empty read by hand.
 * A recorder defined here turns each event into a predictable number, so event tests compare exact
 * values instead of clock readings. The copy tests destroy or compare against the source, because
 * a copy has to own its data. Each test builds its own reads, so they can run in any order.
 */
#include "interfaces/read_holder.h"

#include "common/configuration/target_configurations.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using common::diagnostics::timings::EventMode;
using common::diagnostics::timings::ReadEventId;
using common::diagnostics::timings::ReadEventRecorder;
using common::diagnostics::timings::TimeStamps;
using interfaces::ReadHolder;
using interfaces::ReadPriority;
using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;

// Records each event as one time stamp whose count encodes id and mode.
class CountingRecorder : public ReadEventRecorder {
public:
    void record_event(ReadEventId id, EventMode mode) override {
        // Multiplying the id by ten leaves the last digit for the mode, so both can be read back
        // while the mode stays below ten.
        const auto ticks = static_cast<std::int64_t>(id) * 10 + static_cast<std::int64_t>(mode);
        m_stamps.emplace_back(std::chrono::nanoseconds(ticks));
    }
    const TimeStamps& get_timestamps() const override { return m_stamps; }
    // The copy constructor carries over the stamps recorded so far, so a clone does not start
    // empty.
    std::unique_ptr<ReadEventRecorder> clone() const override { return std::make_unique<CountingRecorder>(*this); }

private:
    TimeStamps m_stamps;
};

// Each call creates a fresh configuration and recorder, so pointer comparisons between reads mean
// something. The split coordinator stays unset; a test that needs one adds it.
ReadHolder make_read() {
    ReadHolder read;
    read.read_tag = 12;
    read.priority = ReadPriority::high;
    read.sub_tag = 3;
    read.metadata.insert("read_id", std::string("r1"));
    read.datasets[dataset::sequence].own(std::string("ACGT"));
    read.datasets[dataset::movement].own(std::vector<std::uint8_t>{1, 0, 1});
    read.configuration = std::make_shared<common::configuration::TargetConfigurations>();
    read.set_event_recorder(std::make_unique<CountingRecorder>());
    return read;
}

TEST(ReadHolder, DefaultsAndDatasetKeys) {
    const ReadHolder read;
    EXPECT_EQ(read.read_tag, 0u);
    EXPECT_EQ(read.priority, ReadPriority::medium);
    // The number itself is pinned, so reordering the enumerators fails here even though the named
    // comparison above would still pass.
    EXPECT_EQ(static_cast<int>(read.priority), 1);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_TRUE(read.metadata.empty());
    EXPECT_TRUE(read.datasets.empty());
    EXPECT_EQ(read.split_coordinator, nullptr);
    EXPECT_EQ(read.configuration, nullptr);
    EXPECT_EQ(read.event_recorder, nullptr);
    EXPECT_EQ(static_cast<int>(dataset::raw_data), 0);
    EXPECT_EQ(static_cast<int>(dataset::align_results), 5);
}

TEST(ReadHolder, MoveKeepsOnlyTagPriorityAndSubTagInTheSource) {
    ReadHolder source = make_read();
    ReadHolder target(std::move(source));
    // Reading the source after the move is intended: it must still be identifiable by its tags,
    // although its containers and pointers are emptied.
    for (const ReadHolder* read : {&source, &target}) {
        EXPECT_EQ(read->read_tag, 12u);
        EXPECT_EQ(read->priority, ReadPriority::high);
        EXPECT_EQ(read->sub_tag, 3u);
    }
    EXPECT_TRUE(source.metadata.empty());
    EXPECT_TRUE(source.datasets.empty());
    EXPECT_EQ(source.configuration, nullptr);
    EXPECT_EQ(source.event_recorder, nullptr);
    EXPECT_EQ(target.datasets.at(dataset::sequence).view_string(), "ACGT");
    EXPECT_NE(target.configuration, nullptr);

    ReadHolder assigned;
    // An entry that exists only in the target shows that move assignment replaces the metadata and
    // does not merge into it.
    assigned.metadata.insert("old", 1);
    assigned = std::move(target);
    EXPECT_FALSE(assigned.metadata.exists("old"));
    EXPECT_TRUE(assigned.metadata.exists("read_id"));
    EXPECT_TRUE(target.datasets.empty());
    EXPECT_EQ(target.read_tag, 12u);
}

TEST(ReadHolder, ClearKeepsConfigurationAndRecorder) {
    ReadHolder read = make_read();
    // Holding a second shared pointer keeps the object alive, so the later comparison is against
    // the same configuration.
    const auto configuration = read.configuration;
    read.clear();
    EXPECT_EQ(read.read_tag, 0u);
    EXPECT_EQ(read.priority, ReadPriority::medium);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_TRUE(read.metadata.empty());
    EXPECT_TRUE(read.datasets.empty());
    EXPECT_EQ(read.configuration, configuration);
    // The recorder survived clear() if this event reaches it: id 4 and mode 2 give 4 * 10 + 2 =
    // 42.
    read.create_read_event(static_cast<ReadEventId>(4), static_cast<EventMode>(2));
    ASSERT_EQ(read.get_timestamps().size(), 1u);
    EXPECT_EQ(read.get_timestamps()[0].time_since_epoch().count(), 42);
}

TEST(ReadHolder, WithoutRecorderEventsDoNothing) {
    ReadHolder read;
    read.create_read_event(static_cast<ReadEventId>(1), static_cast<EventMode>(0));
    EXPECT_TRUE(read.get_timestamps().empty());
    // Comparing addresses shows that the shared empty list itself is returned, so the reference
    // does not point at a temporary.
    EXPECT_EQ(&read.get_timestamps(), &interfaces::EMPTY_TIMESTAMPS);
}

TEST(ReadHolder, GetByName) {
    ReadHolder read;
    auto& m = read.metadata;
    m.insert("bool_true", true);
    m.insert("bool_false", false);
    // 65 is the code of 'A'; expecting "65" makes sure that one-byte integers are printed as
    // numbers, not characters.
    m.insert("int8", static_cast<signed char>(65));
    m.insert("uint8", static_cast<unsigned char>(200));
    m.insert("int16", static_cast<short>(-300));
    // Too large for a signed 32-bit integer, so a conversion through int would show up as a
    // negative number.
    m.insert("uint32", 4000000000u);
    m.insert("int64", -9l);
    m.insert("uint64", 18446744073709551615ul);
    m.insert("float", 1.5f);
    // NaN and both infinities come back as "0", unlike finite values, which print with six
    // decimals.
    m.insert("double_nan", std::numeric_limits<double>::quiet_NaN());
    m.insert("float_inf", std::numeric_limits<float>::infinity());
    m.insert("double_minus_inf", -std::numeric_limits<double>::infinity());
    m.insert("text", std::string("abc"));
    struct Case {
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
            {"bool_true", "TRUE"},        {"bool_false", "FALSE"},    {"int8", "65"},
            {"uint8", "200"},             {"int16", "-300"},          {"uint32", "4000000000"},
            {"int64", "-9"},              {"uint64", "18446744073709551615"},
            {"float", "1.500000"},        {"double_nan", "0"},        {"float_inf", "0"},
            {"double_minus_inf", "0"},    {"text", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(read.get_by_name(c.key), std::optional<std::string>(c.expected));
    }
    // An absent key gives no value at all, which callers can tell apart from an empty text.
    EXPECT_EQ(read.get_by_name("absent"), std::nullopt);
}

TEST(ReadHolder, DisplayTag) {
    EXPECT_EQ(ReadHolder::get_display_tag({12, 3}), "read 12 : 3");
    EXPECT_EQ(ReadHolder::get_display_tag({18446744073709551615ul, 0}), "read 18446744073709551615 : 0");
}

// The engine copies every dataset and the metadata of a submitted read into
// the parts the server split off; those copies must not depend on the source.
TEST(ReadHolder, CopiedReadSurvivesItsSource) {
    // Declared outside the block so that it outlives both the source and the vector behind the raw
    // data. A dataset that had kept a borrowed pointer would be reading freed memory in the checks
    // below.
    ReadHolder copy;
    {
        ReadHolder source = make_read();
        std::vector<std::int16_t> outside{5, 6, 7};
        DataSetData raw;
        raw.type = DataSetType::int16;
        raw.element_size = 2;
        // Counted in elements, not bytes: 3 elements of 2 bytes each describe 6 bytes.
        raw.count = outside.size();
        raw.data = outside.data();  // points at memory the dataset does not own
        source.datasets.emplace(dataset::raw_data, std::move(raw));

        for (const auto& [key, data] : source.datasets) {
            copy.datasets.emplace(key, data);
        }
        copy.metadata = source.metadata;
        copy.read_tag = source.read_tag;
        copy.configuration = source.configuration;
    }
    EXPECT_EQ(copy.datasets.at(dataset::sequence).view_string(), "ACGT");
    EXPECT_EQ(copy.datasets.at(dataset::movement).view_array<std::uint8_t>()[2], 1);
    const auto raw = copy.datasets.at(dataset::raw_data).view_array<std::int16_t>();
    ASSERT_EQ(raw.size, 3u);
    EXPECT_EQ(raw[2], 7);
    EXPECT_EQ(copy.get_by_name("read_id"), std::optional<std::string>("r1"));
}

}  // namespace

namespace {

TEST(ReadHolder, CopyAsPartIsADeepCopyWithOnlyTheGivenSubTag) {
    ReadHolder source = make_read();
    source.split_coordinator = std::make_shared<interfaces::ReadCoordinator>(source.read_tag);
    // Taken before the copy, so the buffer addresses can be compared afterwards.
    const auto* source_sequence = source.datasets.at(dataset::sequence).data;

    ReadHolder part = source.copy_as_part(7);
    EXPECT_EQ(part.read_tag, 12u);
    EXPECT_EQ(part.sub_tag, 7u);
    EXPECT_EQ(part.priority, ReadPriority::high);
    EXPECT_EQ(part.configuration, source.configuration);
    // Coordinator and recorder are left out of the part although the source has both, whereas the
    // configuration is shared.
    EXPECT_EQ(part.split_coordinator, nullptr);
    EXPECT_EQ(part.event_recorder, nullptr);
    EXPECT_EQ(part.get_by_name("read_id"), std::optional<std::string>("r1"));
    EXPECT_EQ(part.datasets.at(dataset::sequence).view_string(), "ACGT");
    // Equal text at a different address proves that the bytes were duplicated.
    EXPECT_NE(part.datasets.at(dataset::sequence).data, source_sequence);

    // The source is untouched: its sub-tag, recorder and coordinator stay.
    EXPECT_EQ(source.sub_tag, 3u);
    EXPECT_NE(source.event_recorder, nullptr);
    EXPECT_NE(source.split_coordinator, nullptr);
    // Overwriting the key in the part must leave "r1" in the source, so the metadata is not shared
    // either.
    part.metadata.insert("read_id", std::string("changed"));
    EXPECT_EQ(source.get_by_name("read_id"), std::optional<std::string>("r1"));
}

}  // namespace
