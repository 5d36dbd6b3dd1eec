/*
 * Checks the text built for an unmapped SAM record and for its move table tag, comparing whole
 * strings so that a changed separator or field order fails. Both functions under test return a
 * bool and write through two references, one for the result and one for the error. The tests fill
 * these with marker text beforehand, which shows that a success leaves the error alone and a
 * failure leaves the result alone.
 */
#include "data_library/bam/sam_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quarl::bam::util::ByteView;
using quarl::bam::util::generate_move_table_string;
using quarl::bam::util::make_unmapped_sam_line;

TEST(UnmappedSamLine, WritesTheElevenFieldsOrReportsTheFirstFailure) {
    struct Case {
        std::string name, sequence, qstring;
        bool ok;
        std::string expected;  // the line, or the error text
    };
    // Flag 4 marks the read as unmapped. An empty sequence with an empty quality string is valid,
    // and both are written as "*" so that no field is left blank.
    const std::vector<Case> cases = {
        {"r1", "ACGT", "!!!!", true, "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!!!"},
        {"r1", "", "", true, "r1\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*"},
        {"a;b", "A", "+", true, "a;b\t4\t*\t0\t0\t*\t*\t0\t0\tA\t+"},
        // The length check comes before the name check.
        {"", "ACGT", "!!!", false, "sequence and qscore do not match size!"},
        {"r1", "", "!", false, "sequence and qscore do not match size!"},
        {"", "ACGT", "!!!!", false, "Empty read_name string provided!"},
        // SAM has no escape: a name that would split the record is refused.
        {"r\t1", "A", "+", false, "read_name contains a tab or line break, which would break the SAM record"},
        {"r1\n", "A", "+", false, "read_name contains a tab or line break, which would break the SAM record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "/" + c.sequence + "/" + c.qstring);
        std::string line = "previous line";
        std::string error = "previous error";
        EXPECT_EQ(make_unmapped_sam_line(line, c.name, c.sequence, c.qstring, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(line, c.expected);
            EXPECT_EQ(error, "previous error");
        } else {
            EXPECT_EQ(line, "previous line");
            EXPECT_EQ(error, c.expected);
        }
    }
}

// A move of 127 or more does not fit one signed byte, so it is written as 127s followed by a
// remainder below 127, and a reader adds them up: 200 becomes 127,73 and 254 becomes 127,127,0.
// The closing 0 is needed, since a 127 means that more follows.
TEST(MoveTableString, SplitsLargeMovesIntoSignedBytes) {
    struct Case {
        std::vector<std::uint8_t> moves;
        // Has to come out as a decimal number: an 8-bit integer put into a stream directly prints
        // as a character.
        std::int8_t stride;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{1, 0, 0, 1}, 5, "mv:B:c,5,1,0,0,1"},
        {{0}, -1, "mv:B:c,-1,0"},
        {{126, 127, 128}, 6, "mv:B:c,6,126,127,0,127,1"},
        {{200, 254, 255}, 10, "mv:B:c,10,127,73,127,127,0,127,127,1"},
        {{7}, -128, "mv:B:c,-128,7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::vector<std::uint8_t> moves = c.moves;
        std::string text = "previous";
        std::string error = "previous error";
        ASSERT_TRUE(generate_move_table_string(text, ByteView(moves.data(), moves.size(), 1), c.stride, error));
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(error, "previous error");
    }
}

// The view covers 3 elements, 2 bytes apart, so it reads 1, 0 and 200. A 99 in the text would mean
// the step was ignored.
TEST(MoveTableString, ReadsEveryStrideThElementOfTheView) {
    std::vector<std::uint8_t> bytes = {1, 99, 0, 99, 200};
    std::string text, error;
    ASSERT_TRUE(generate_move_table_string(text, ByteView(bytes.data(), 3, 2), 5, error));
    EXPECT_EQ(text, "mv:B:c,5,1,0,127,73");
}

TEST(MoveTableString, EmptyTableFailsAndLeavesTheOutput) {
    std::string text = "previous";
    std::string error;
    // With a count of zero the null pointer has nothing behind it to read, so the length must be
    // checked first.
    EXPECT_FALSE(generate_move_table_string(text, ByteView(nullptr, 0, 1), 5, error));
    EXPECT_EQ(text, "previous");
    EXPECT_EQ(error, "Zero length move table provided to generate_move_table_string");
}

}  // namespace
