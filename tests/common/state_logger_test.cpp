/*
 * Checks which records a state logger appends to the vector it was given. Logging a value adds one
 * entry, creating a child section adds a start record, and the section's destruction adds the
 * matching end, so C++ scopes decide the nesting. The describe() functions turn the records into
 * short lines that include the type held, and the tests compare those lines in order.
 */
#include "common/state_logger.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using common::diagnostics::state::StateLogger;
using common::diagnostics::state::StateRecord;
using common::diagnostics::state::StateRecordType;

// One line per record: "entry name type=value", "start name", "end name".
std::string describe(const StateRecord& record) {
    switch (record.type) {
        case StateRecordType::section_start:
            // A section record should hold no value. The marker makes the line differ from the
            // expected text if one turns up.
            return "start " + record.name + (record.value.has_value() ? " !value" : "");
        case StateRecordType::section_end:
            return "end " + record.name + (record.value.has_value() ? " !value" : "");
        case StateRecordType::entry:
            break;
    }
    const std::any& v = record.value;
    std::string text = "entry " + record.name + " ";
    // typeid comparison is exact, so a number stored under a neighbouring type shows up as a
    // different line; 2L must give "long=2" and not "ulong=2".
    if (v.type() == typeid(bool)) return text + "bool=" + (std::any_cast<bool>(v) ? "true" : "false");
    // std::to_string prints six decimals, so 0.5 becomes "0.500000".
    if (v.type() == typeid(double)) return text + "double=" + std::to_string(std::any_cast<double>(v));
    if (v.type() == typeid(long)) return text + "long=" + std::to_string(std::any_cast<long>(v));
    if (v.type() == typeid(unsigned long)) return text + "ulong=" + std::to_string(std::any_cast<unsigned long>(v));
    if (v.type() == typeid(std::string)) return text + "string=" + std::any_cast<std::string>(v);
    // Covers an empty value as well as an unexpected type; both reach this line instead of making
    // any_cast throw.
    return text + "other";
}

std::vector<std::string> describe(const std::vector<StateRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& record : records) {
        lines.push_back(describe(record));
    }
    return lines;
}

TEST(StateLoggerTest, RecordsInCallOrder) {
    struct Case {
        const char* name;
        std::function<void(StateLogger&)> write;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing logged", [](StateLogger&) {}, {}},
        {"example",
         [](StateLogger& logger) {
             logger.log("status", "connected");
             {
                 // The inner braces destroy client before priority is logged; without them the
                 // priority entry would come ahead of the section's end record.
                 auto client = logger.create_child_section("Client");
                 client.log("m_accept_data", true);
             }
             logger.log("priority", 2L);
         },
         {"entry status string=connected", "start Client", "entry m_accept_data bool=true", "end Client",
          "entry priority long=2"}},
        {"every value type",
         [](StateLogger& logger) {
             logger.log("b", false);
             logger.log("d", 0.5);
             logger.log("l", -7L);
             // The largest 64-bit unsigned value, which a signed long could not hold, so the value
             // has to stay unsigned on its way into the record.
             logger.log("u", 18446744073709551615UL);
             logger.log("s", std::string("text"));
             // A string literal converts to bool more readily than to std::string under the
             // overload rules, so this row guards against text being recorded as true.
             logger.log("c", "literal");
         },
         {"entry b bool=false", "entry d double=0.500000", "entry l long=-7", "entry u ulong=18446744073709551615",
          "entry s string=text", "entry c string=literal"}},
        {"empty name", [](StateLogger& logger) { logger.log("", 1UL); }, {"entry  ulong=1"}},
        {"empty section", [](StateLogger& logger) { logger.create_child_section("S"); }, {"start S", "end S"}},
        {"nested sections close in reverse",
         [](StateLogger& logger) {
             // Locals are destroyed in reverse order, so inner closes before outer and the records
             // nest properly.
             auto outer = logger.create_child_section("outer");
             auto inner = outer.create_child_section("inner");
             inner.log("x", true);
         },
         {"start outer", "start inner", "entry x bool=true", "end inner", "end outer"}},
        {"parent logger writes inside the open section",
         [](StateLogger& logger) {
             auto section = logger.create_child_section("S");
             // The section and its parent append to the same vector. An entry belongs to whichever
             // section is open at that point, not to the object it was logged through.
             logger.log("through parent", true);
         },
         {"start S", "entry through parent bool=true", "end S"}},
        {"empty section name leaves no end",
         [](StateLogger& logger) {
             // An empty name still gives a start record, but destroying the section adds no end
             // record.
             auto section = logger.create_child_section("");
             section.log("x", true);
         },
         {"start ", "entry x bool=true"}},
        {"moved section ends once",
         [](StateLogger& logger) {
             auto section = logger.create_child_section("S");
             {
                 // The end record is written when moved leaves this block. The emptied section is
                 // destroyed later and adds nothing, so "after" stands outside the section.
                 auto moved = std::move(section);
                 moved.log("x", true);
             }
             logger.log("after", true);
         },
         {"start S", "entry x bool=true", "end S", "entry after bool=true"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the logger, so that the vector outlives the logger writing to it.
        std::vector<StateRecord> records;
        StateLogger logger(records);
        c.write(logger);
        EXPECT_EQ(describe(records), c.expected);
    }
}

TEST(StateLoggerTest, NullTextThrowsAndAppendsNothing) {
    std::vector<StateRecord> records;
    StateLogger logger(records);
    logger.log("before", true);
    const char* missing = nullptr;
    // The failure must come before anything is appended: the vector still holds just the earlier
    // entry, with no nameless or empty record behind it.
    EXPECT_THROW(logger.log("null", missing), std::logic_error);
    EXPECT_EQ(describe(records), std::vector<std::string>{"entry before bool=true"});
}

TEST(StateLoggerTest, AppendsToWhatTheVectorHeld) {
    // One record is already there. The logger must add behind it without clearing or changing it.
    std::vector<StateRecord> records(1);
    records[0].name = "kept";
    StateLogger logger(records);
    logger.log("added", true);
    // Fatal on a wrong size, because the checks below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "kept");
    EXPECT_EQ(records[1].name, "added");
}

}  // namespace
