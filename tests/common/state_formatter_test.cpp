/*
 * Feeds hand-built record lists to the JSON and the indentation formatter and compares their
 * output byte for byte. Each table row holds one list with both expected texts, which shows where
 * the formats differ: JSON merges repeated names within an object, while the indented text prints
 * records as they come. A malformed list or an unsupported value makes a formatter throw, and
 * run() turns that into text so that such rows fit the same table.
 */
#include "common/state_formatter.h"

#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::diagnostics::state::IndentationFormatter;
using common::diagnostics::state::JsonFormatter;
using common::diagnostics::state::StateRecord;
using common::diagnostics::state::StateRecordType;

// std::any keeps the exact type it is given, so callers must pass 1L, 1UL or a std::string; a
// plain 1 would be stored as int, which the formatters reject.
StateRecord entry(std::string name, std::any value) {
    return {StateRecordType::entry, std::move(name), std::move(value)};
}
// Section records carry a name and an empty value.
StateRecord start(std::string name) { return {StateRecordType::section_start, std::move(name), {}}; }
StateRecord end(std::string name) { return {StateRecordType::section_end, std::move(name), {}}; }

// What a formatter gave: its text, or "error: " and the exception's text.
template <typename Formatter>
std::string run(const std::vector<StateRecord>& records) {
    // A new formatter is made for each list. Exceptions other than std::runtime_error are not
    // turned into text and fail the test.
    try {
        return Formatter{}(records);
    } catch (const std::runtime_error& error) {
        return std::string("error: ") + error.what();
    }
}

TEST(StateFormatterTest, ExampleByteForByte) {
    const std::vector<StateRecord> records = {entry("status", std::string("connected")), start("Client"),
                                              entry("m_accept_data", true), end("Client")};
    // The JSON text starts with a line break but does not end with one; the indented text has
    // both.
    EXPECT_EQ(JsonFormatter{}(records),
              "\n{\n    \"status\": \"connected\",\n    \"Client\": {\n        \"m_accept_data\": true\n    }\n}");
    EXPECT_EQ(IndentationFormatter{}(records), "\nstatus: connected\nClient\n    m_accept_data: true\n");
}

TEST(StateFormatterTest, BothFormatsOfEachList) {
    // JSON has no number for NaN or infinity, so the table expects null there, while the indented
    // text prints them as nan and -inf.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<StateRecord> records;
        std::string json;
        std::string indented;
    };
    // For a=1, b=2, a=3 the JSON keeps a in first place with the value 3, and the indented text
    // has three lines. A later value likewise replaces a whole section of the same name. The
    // smallest long is written as a subtraction because its magnitude does not fit in a long
    // literal. In the invalid UTF-8 row, the byte C3 announces a second byte that 28 cannot be, so
    // C3 alone is replaced and 28 stays as "(".
    const Case cases[] = {
        {"empty list", {}, "\n{}", "\n"},
        {"same name twice keeps first place, last value",
         {entry("a", 1L), entry("b", 2L), entry("a", 3L)},
         "\n{\n    \"a\": 3,\n    \"b\": 2\n}",
         "\na: 1\nb: 2\na: 3\n"},
        {"section and value share a name",
         {start("x"), entry("in", true), end("x"), entry("y", false), entry("x", std::string("v"))},
         "\n{\n    \"x\": \"v\",\n    \"y\": false\n}",
         "\nx\n    in: true\ny: false\nx: v\n"},
        {"empty section", {start("S"), end("S")}, "\n{\n    \"S\": {}\n}", "\nS\n"},
        {"empty value", {entry("nothing", std::any())}, "\n{\n    \"nothing\": null\n}", "\nnothing: \n"},
        {"numbers",
         {entry("half", 0.5), entry("neg", -9223372036854775807L - 1),
          entry("big", 18446744073709551615UL), entry("nan", nan), entry("inf", -inf)},
         "\n{\n    \"half\": 0.5,\n    \"neg\": -9223372036854775808,\n    \"big\": 18446744073709551615,\n"
         "    \"nan\": null,\n    \"inf\": null\n}",
         "\nhalf: 0.500000\nneg: -9223372036854775808\nbig: 18446744073709551615\nnan: nan\ninf: -inf\n"},
        {"nested sections",
         {start("A"), start("B"), entry("x", 1UL), end("B"), entry("y", 2UL), end("A")},
         "\n{\n    \"A\": {\n        \"B\": {\n            \"x\": 1\n        },\n        \"y\": 2\n    }\n}",
         "\nA\n    B\n        x: 1\n    y: 2\n"},
        {"end names are not compared", {start("A"), entry("x", true), end("B")},
         "\n{\n    \"A\": {\n        \"x\": true\n    }\n}", "\nA\n    x: true\n"},
        {"unknown record type is skipped",
         {entry("a", true), {static_cast<StateRecordType>(7), "odd", std::any(1L)}},
         "\n{\n    \"a\": true\n}", "\na: true\n"},
        {"no escaping of solidus or non-ASCII; quotes and controls escaped",
         {entry("p\xC3\xA4th", std::string("/tmp/\xE2\x82\xAC \"q\"\t"))},
         "\n{\n    \"p\xC3\xA4th\": \"/tmp/\xE2\x82\xAC \\\"q\\\"\\t\"\n}",
         "\np\xC3\xA4th: /tmp/\xE2\x82\xAC \"q\"\t\n"},
        {"invalid UTF-8 is replaced, not thrown",
         {entry("bad\xFF", std::string("a\xC3\x28z"))},
         "\n{\n    \"bad\xEF\xBF\xBD\": \"a\xEF\xBF\xBD(z\"\n}",
         "\nbad\xFF: a\xC3\x28z\n"},
        {"unclosed section", {start("A"), entry("x", true)}, "error: malformed state_table",
         "error: Malformed state_table"},
        {"end record first", {end("A"), entry("x", true)}, "error: malformed state_table",
         "error: Malformed StateTable detected while formatting."},
        {"int is not a state value", {entry("i", 1)},
         std::string("error: invalid type held as state record value: ") + typeid(int).name(),
         std::string("error: invalid type held as state record value: ") + typeid(int).name()},
    };
    // SCOPED_TRACE adds the row's name to a failure, which is the quickest way to find the list
    // behind two long strings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run<JsonFormatter>(c.records), c.json);
        EXPECT_EQ(run<IndentationFormatter>(c.records), c.indented);
    }
}

}  // namespace
