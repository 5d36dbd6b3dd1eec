/*
 * Checks apps::validate_read_holder, which returns whether a holder contains what a read needs and
 * otherwise writes the reasons into a string. A case starts from complete_read, applies its change
 * to that holder, and compares both the result and the full text. The reasons follow PREFIX in a
 * fixed order, so the order of the checks is part of what is tested.
 */
#include "apps/read_validation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

const std::string PREFIX = "Missing data in ReadHolder object:";

// Everything a read needs, duplex keys included.
interfaces::ReadHolder complete_read() {
    interfaces::ReadHolder read;
    // Indexing creates an empty raw_data entry. That is enough for a valid read, since the
    // dataset's presence counts and not its content.
    read.datasets[dataset::raw_data];
    read.metadata.insert("read_id", std::string("r1"));
    read.metadata.insert("daq_offset", 1.0f);
    read.metadata.insert("daq_scaling", 0.5f);
    read.metadata.insert("sampling_rate", 4000.0f);
    read.metadata.insert<std::uint64_t>("start_time", 10);
    read.metadata.insert<std::int32_t>("channel", 3);
    read.metadata.insert<std::uint32_t>("mux", 1);
    read.metadata.insert("run_id", std::string("run"));
    return read;
}

TEST(ReadValidation, EachMissingItemAddsItsPieceInTableOrder) {
    struct Case {
        std::string label;
        std::function<void(interfaces::ReadHolder&)> change;
        bool duplex;
        std::string reason;  // empty: valid
    };
    // Builds a change function from a list of keys. The inner lambda copies the keys, because it
    // is called long after this outer call has returned.
    const auto remove = [](std::vector<std::string> keys) {
        return [keys](interfaces::ReadHolder& r) {
            for (const std::string& key : keys) {
                r.metadata.remove(key);
            }
        };
    };
    const Case cases[] = {
            {"complete", [](interfaces::ReadHolder&) {}, true, ""},
            {"no raw data and no daq_offset",
             [&](interfaces::ReadHolder& r) {
                 r.datasets.clear();
                 remove({"daq_offset"})(r);
             },
             false, PREFIX + " raw_data dataset not found. daq_offset field not found."},
            {"duplex keys missing, duplex", remove({"channel", "run_id"}), true,
             PREFIX + " channel metadata field not found. run_id metadata field not found."},
            {"duplex keys missing, not duplex", remove({"channel", "mux", "run_id"}), false, ""},
            {"values of any type count as present",
             [](interfaces::ReadHolder& r) {
                 // A text scaling and a boolean start time still pass. Among the keys tried here,
                 // the type matters for read_id alone.
                 r.metadata.insert("daq_scaling", std::string("x"));
                 r.metadata.insert<bool>("start_time", true);
             },
             false, ""},
            {"read_id present but not text", [](interfaces::ReadHolder& r) { r.metadata.insert<std::int32_t>("read_id", 5); },
             false, PREFIX + " read_id metadata field is not text."},
            {"read_id not text and sampling_rate missing",
             [&](interfaces::ReadHolder& r) {
                 r.metadata.insert<std::uint64_t>("read_id", 5);
                 remove({"sampling_rate"})(r);
             },
             false, PREFIX + " read_id metadata field is not text. sampling_rate metadata field not found."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        interfaces::ReadHolder read = complete_read();
        c.change(read);
        // A marker value: a valid read must leave the string as it is, and an invalid one must
        // overwrite it and not append to it.
        std::string reason = "untouched";
        EXPECT_EQ(apps::validate_read_holder(read, c.duplex, reason), c.reason.empty());
        EXPECT_EQ(reason, c.reason.empty() ? "untouched" : c.reason);
    }
}

// The nine pieces are one dataset and eight metadata keys. An absent read_id is reported as not
// found and does not also count as "not text", so it adds one piece. The daq_offset piece lacks
// the word "metadata" that the other keys have, and the comparison is exact.
TEST(ReadValidation, AnEmptyDuplexReadListsAllNinePieces) {
    std::string reason;
    EXPECT_FALSE(apps::validate_read_holder(interfaces::ReadHolder(), true, reason));
    EXPECT_EQ(reason, PREFIX +
                              " raw_data dataset not found. read_id metadata field not found. daq_offset field not "
                              "found. daq_scaling metadata field not found. sampling_rate metadata field not found. "
                              "start_time metadata field not found. channel metadata field not found. mux metadata "
                              "field not found. run_id metadata field not found.");
}

}  // namespace
