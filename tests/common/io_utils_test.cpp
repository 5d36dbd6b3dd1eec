/*
 * Checks the string, number, path and table helpers, mostly by running a list of inputs with
 * expected results, where SCOPED_TRACE names the failing row. Table reading is tested in two
 * layers: TextFile parses tab-separated text from a stream into columns, and load_model turns a
 * model file into four lists and returns a k derived from the row count. The model tests share a
 * fixture that writes files to a temporary folder and fills the lists with markers, so that a
 * failed load which touched them would show.
 */
#include "common/io_utils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string DATA_DIR = std::string(TRELLUM_TEST_DATA_DIR) + "/common/";

// Shared by several tests below; where input is already the computed result, the loop compares it
// with expected directly.
struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(IoUtilsTest, CleanString) {
    // One leading byte order mark (EF BB BF) and one final CR are removed, so the mark followed by
    // CR gives an empty string. In the literals a hex escape runs on through further hex digits,
    // so the character after \xBF must not be one.
    const TextCase cases[] = {
        {"empty", "", ""},
        {"plain", "abc", "abc"},
        {"trailing CR", "abc\r", "abc"},
        {"only the last CR", "a\r\r", "a\r"},
        {"BOM and text", "\xEF\xBB\xBFh1\th2", "h1\th2"},
        {"BOM only", "\xEF\xBB\xBF", ""},
        {"BOM and CR", "\xEF\xBB\xBF\r", ""},
        {"BOM, one character, CR", "\xEF\xBB\xBFx\r", "x"},
        {"two characters and CR", "ab\r", "ab"},
        {"two bytes ending in CR", "a\r", "a"},
        {"BOM not at the start", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::clean_string(c.input), c.expected);
    }
}

TEST(IoUtilsTest, TrimRemovesEveryWhiteSpace) {
    const TextCase cases[] = {
        {"outer and inner", " \ta b\tc\nd \r\v\f", "abcd"},
        {"nothing to remove", "abc", "abc"},
        {"only blanks", " \t\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::trim(c.input), c.expected);
    }
}

TEST(IoUtilsTest, TruncLongStr) {
    struct Case {
        std::string text;
        int max_length;
        std::string expected;
    };
    // The limit includes the dots: 12 characters with limit 10 keep 7 and add 3, while exactly 10
    // stay whole. Negative limits count as 0.
    const Case cases[] = {
        {"abcdefghijkl", 10, "abcdefg..."},
        {"abcdefghij", 10, "abcdefghij"},
        {"abc", 100, "abc"},
        {"abcdef", 3, "..."},
        // Below 3 no text fits: the part of "..." that does.
        {"abcdef", 2, ".."},
        {"abcdef", 0, ""},
        {"abcdef", -5, ""},
        {"", 0, ""},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.max_length));
        const std::string result = common::trunc_long_str(c.text, c.max_length);
        EXPECT_EQ(result, c.expected);
        // Clamped because a negative limit cast to size_t becomes a huge number, and the check
        // would then pass for practically every length.
        EXPECT_LE(result.size(), static_cast<std::size_t>(std::max(c.max_length, 0)));
    }
}

TEST(IoUtilsTest, EncodeFloat) {
    struct Case {
        float value;
        int precision;
        std::string expected;
    };
    // Trailing zeros go but one decimal stays, so 2.0 with precision 3 is "2.0"; precision 0
    // leaves a bare dot. -0.0001 rounds to zero at two decimals and loses its sign. 0.125 is exact
    // in binary, a true tie, and is expected to go to the even digit, 0.12.
    const Case cases[] = {
        {1.5f, 3, "1.5"},
        {2.0f, 3, "2.0"},
        {2.0f, 0, "2."},
        {-0.0001f, 2, "0.0"},
        {-1.25f, 4, "-1.25"},
        {0.125f, 2, "0.12"},
        {100.0f, 1, "100.0"},
        {std::numeric_limits<float>::infinity(), 2, "inf"},
        {-std::numeric_limits<float>::infinity(), 2, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(common::encode_float(c.value, c.precision), c.expected);
    }
    // Kept out of the list because the sign printed for a NaN may differ between platforms, so two
    // texts are accepted.
    const std::string nan_text = common::encode_float(std::numeric_limits<float>::quiet_NaN(), 2);
    EXPECT_TRUE(nan_text == "nan" || nan_text == "-nan") << nan_text;
}

TEST(IoUtilsTest, RelativePath) {
    struct Case {
        std::string path;
        std::string base;
        std::string expected;
    };
    // From /a/b/c to /a/x/y the common part is /a: two levels up for b and c, then down x/y.
    // Slashes and backslashes ending the base are ignored, which leaves nothing of "//", and an
    // empty base returns the path as it is. A slash ending the path turns into a last part ".".
    const Case cases[] = {
        {"/a/b/c/d.txt", "/a/b", "c/d.txt"},
        {"/a/x/y", "/a/b/c", "../../x/y"},
        {"/a/x/y", "/a/b/c/", "../../x/y"},
        {"/a/x/y", "/a/b/c//\\", "../../x/y"},
        {"/a/b", "/a/b", ""},
        {"/a/b", "//", "/a/b"},
        {"/a/b", "", "/a/b"},
        {"a/b/c", "a", "b/c"},
        {"/a/b/", "/a", "b/."},
        {"/a", "/a/b/c", "../.."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " from " + c.base);
        EXPECT_EQ(common::relativePath(c.path, c.base), c.expected);
    }
}

TEST(IoUtilsTest, SprintfFitsAndGrows) {
    EXPECT_EQ(common::Sprintf("%s=%d, %.2f", "x", 42, 1.5), "x=42, 1.50");
    EXPECT_EQ(common::Sprintf("%s", ""), "");
    // 1023 characters fit the first buffer with its NUL; 1024 and more take the second pass.
    for (const std::size_t length : {1022u, 1023u, 1024u, 1025u, 5000u}) {
        SCOPED_TRACE(length);
        // The digit supplies the last character, so the text has exactly length characters and a
        // cut at the end would lose the 7.
        const std::string body(length - 1, 'a');
        const std::string text = common::Sprintf("%s%d", body.c_str(), 7);
        EXPECT_EQ(text, body + "7");
    }
}

TEST(IoUtilsTest, SprintfReportsEncodingErrors) {
    // A wide character that the "C" locale cannot encode.
    const wchar_t wide[] = {static_cast<wchar_t>(0x4E2D), 0};
    try {
        common::Sprintf("%ls", wide);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Error in printf for fmt: '%ls'");
    }
}

TEST(IoUtilsTest, ShortenClassnameAndDemangle) {
    // shortenClassname cuts by letters, not by words: subclassing loses "class" and structure
    // loses "struct", leaving subing::ure. The default allocator disappears for float but stays
    // for unsigned int and strings.
    const TextCase cases[] = {
        {"vector of floats", common::demangle(typeid(std::vector<float>).name()), "vector<float>"},
        {"vector of unsigned int", common::demangle(typeid(std::vector<unsigned int>).name()),
         "vector<unsigned int,allocator<unsigned int>>"},
        {"vector of strings", common::demangle(typeid(std::vector<std::string>).name()),
         "vector<__cxx11::string,allocator<__cxx11::string>>"},
        {"not a mangled name", common::demangle("not a mangled name"), "notamangledname"},
        {"letters of class inside a word", common::shortenClassname("subclassing::structure"), "subing::ure"},
        {"signed char", common::shortenClassname("signed char"), "signed char"},
        {"MSVC style", common::shortenClassname("class std::basic_string<char,struct std::char_traits<char>>"),
         "string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.input, c.expected);
    }
}

TEST(IoUtilsTest, CurrentDateTimeHasMilliseconds) {
    // "YYYY-MM-DD hh:mm:ss.mmm": digits wherever the pattern has a '9'.
    const std::string pattern = "9999-99-99 99:99:99.999";
    const std::string stamp = common::currentDateTime();
    ASSERT_EQ(stamp.size(), pattern.size()) << stamp;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '9') {
            // The cast is needed because isdigit is undefined for negative values, which a plain
            // char can hold.
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
        } else {
            EXPECT_EQ(stamp[i], pattern[i]) << stamp;
        }
    }
}

TEST(TextFileTest, ReadInput) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> columns;
        std::vector<std::vector<std::string>> cells;
    };
    // cells is stored by column, then row: the rows 1,2 and 3,empty give {1,3} and {2,empty}.
    // Lines starting with # are skipped only up to the header. Input without a header still yields
    // one column, with an empty name and no cells.
    const Case cases[] = {
        {"comments, header, rows", "# c\n#d\r\nx\ty\n1\t2\r\n3\t\n", {"x", "y"}, {{"1", "3"}, {"2", ""}}},
        {"no final line feed", "x\ty\n1\t2", {"x", "y"}, {{"1"}, {"2"}}},
        {"hash after the header is a row", "x\n# not a comment\n", {"x"}, {{"# not a comment"}}},
        {"empty line is one empty field", "x\n\ny\n", {"x"}, {{"", "y"}}},
        {"empty input", "", {""}, {{}}},
        {"comments only", "# a\n# b", {""}, {{}}},
        {"double tab names an empty column", "a\t\tb\n", {"a", "", "b"}, {{}, {}, {}}},
        {"BOM before a comment", "\xEF\xBB\xBF# c\nx\n1\n", {"x"}, {{"1"}}},
        {"cells are not trimmed", "x\ty\n 1 \t\"2\"\n", {"x", "y"}, {{" 1 "}, {"\"2\""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::TextFile table;
        std::stringstream input(c.input);
        table.read_input(input);
        EXPECT_EQ(table.m_column_names, c.columns);
        EXPECT_EQ(table.m_columns, c.cells);
        EXPECT_TRUE(table.m_file_name.empty());
    }
}

TEST(TextFileTest, RepeatedNameIndexesItsLastPosition) {
    common::TextFile table;
    std::stringstream input("a\tb\ta\n1\t2\t3\n");
    table.read_input(input);
    // Both columns named a are kept, but the index holds one position per name and the later
    // column, 2, replaces 0.
    EXPECT_EQ(table.m_column_index, (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
    EXPECT_EQ(table.m_columns.size(), 3u);
}

TEST(TextFileTest, RowOfWrongWidthNamesLineAndCounts) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;
        std::size_t rows_kept;
    };
    std::ifstream fixture(DATA_DIR + "short_row.tsv");
    std::stringstream fixture_text;
    fixture_text << fixture.rdbuf();
    // Line numbers start at the header and leave out the comments before it: in the second case
    // the header is 1, the good rows 2 and 3, the bad one 4. Rows read before the error stay in
    // the table.
    const Case cases[] = {
        {"fixture: comments, 3 names, 2 fields", fixture_text.str(),
         "Error: Incomplete row in line 2: expecting 3 columns but got 2", 0},
        {"too many fields after good rows", "a\tb\n1\t2\n3\t4\n5\t6\t7\n",
         "Error: Incomplete row in line 4: expecting 2 columns but got 3", 2},
        {"empty line in a two-column table", "a\tb\n\n", "Error: Incomplete row in line 2: expecting 2 columns but got 1",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        common::TextFile table;
        std::stringstream input(c.input);
        try {
            table.read_input(input);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.error);
        }
        ASSERT_FALSE(table.m_columns.empty());
        EXPECT_EQ(table.m_columns[0].size(), c.rows_kept);
    }
}

TEST(TextFileTest, LoadColumnParsesCells) {
    common::TextFile table;
    std::stringstream input("v\n1.5\n\n  2.25xyz\nabc\n-3e2\n");
    table.read_input(input);
    std::vector<float> values = {9.0f};
    EXPECT_EQ(table.LoadColumn(0, values, 7.0f), 5);
    // The old 9.0 is replaced. The default 7 stands in for the empty cell alone; 2.25xyz yields
    // its leading number and abc yields 0.
    EXPECT_EQ(values, (std::vector<float>{1.5f, 7.0f, 2.25f, 0.0f, -300.0f}));
    EXPECT_THROW(table.LoadColumn(1, values, 0.0f), std::out_of_range);
    EXPECT_THROW(table.LoadColumn(-1, values, 0.0f), std::out_of_range);
}

class LoadModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        m_folder = std::filesystem::path(::testing::TempDir()) / ("io_utils_test_" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_folder);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    // A table of `rows` rows; row i has level_mean i.
    std::string write_model(std::size_t rows) {
        const auto path = m_folder / ("model_" + std::to_string(rows) + ".tsv");
        std::ofstream out(path);
        // The column order differs from the order of load_model's list arguments, so reading by
        // position would mix them up.
        out << "level_stdv\tsd_stdv\tsd_mean\tlevel_mean\n";
        for (std::size_t i = 0; i < rows; ++i) {
            out << "1\t1\t1\t" << i << '\n';
        }
        return path.string();
    }

    std::filesystem::path m_folder;
    // A different marker for each list, so expect_untouched notices both a write and an exchange
    // of lists.
    std::vector<float> m_level_mean = {-1.0f}, m_level_stdv = {-2.0f}, m_sd_mean = {-3.0f}, m_sd_stdv = {-4.0f};

    int load(const std::string& path) {
        return common::load_model(path, m_level_mean, m_level_stdv, m_sd_mean, m_sd_stdv);
    }
    void expect_untouched() {
        EXPECT_EQ(m_level_mean, std::vector<float>{-1.0f});
        EXPECT_EQ(m_level_stdv, std::vector<float>{-2.0f});
        EXPECT_EQ(m_sd_mean, std::vector<float>{-3.0f});
        EXPECT_EQ(m_sd_stdv, std::vector<float>{-4.0f});
    }
};

TEST_F(LoadModelTest, RowCountGivesK) {
    struct Case {
        std::size_t rows;
        int k;  // 0: "Invalid model length."
    };
    // A valid row count here is 4 to the power k: 64 is 4^3 and 16384 is 4^7. 63 and 65 sit just
    // beside a valid one, and 1000 is no power of 4.
    const Case cases[] = {{64, 3}, {256, 4}, {1024, 5}, {4096, 6}, {16384, 7}, {0, 0}, {63, 0}, {1000, 0}, {65, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows);
        const std::string path = write_model(c.rows);
        if (c.k != 0) {
            EXPECT_EQ(load(path), c.k);
            ASSERT_EQ(m_level_mean.size(), c.rows);
            EXPECT_EQ(m_level_mean.back(), static_cast<float>(c.rows - 1));
            EXPECT_EQ(m_sd_stdv.size(), c.rows);
            // A successful load has replaced the lists; the markers go back so that later failing
            // cases can be checked.
            m_level_mean = {-1.0f}, m_level_stdv = {-2.0f}, m_sd_mean = {-3.0f}, m_sd_stdv = {-4.0f};
        } else {
            try {
                load(path);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Invalid model length.");
            }
            expect_untouched();
        }
    }
}

TEST_F(LoadModelTest, ReadsColumnsByNameAndConvertsSdStdv) {
    EXPECT_EQ(load(DATA_DIR + "model_k3.tsv"), 3);
    ASSERT_EQ(m_level_mean.size(), 64u);
    EXPECT_FLOAT_EQ(m_level_mean[0], 80.0f);
    EXPECT_EQ(m_level_mean[1], 0.0f);  // empty cell
    EXPECT_FLOAT_EQ(m_level_mean[63], 111.5f);
    EXPECT_FLOAT_EQ(m_level_stdv[10], 3.0f);
    EXPECT_FLOAT_EQ(m_sd_mean[0], 2.0f);
    EXPECT_FLOAT_EQ(m_sd_stdv[0], 0.5f);  // 2^3 / 4^2
    EXPECT_TRUE(std::isinf(m_sd_stdv[2]));  // a zero sd_stdv is no error
    EXPECT_FLOAT_EQ(m_sd_stdv[3], 1.03f * 1.03f * 1.03f / 0.25f);
}

TEST_F(LoadModelTest, FailuresLeaveTheListsAlone) {
    // The three failures arise at opening, at looking up a column and at reading a row; the last
    // message names the line but no file.
    const TextCase cases[] = {
        {"missing file", DATA_DIR + "no_such_model.tsv",
         "Error: Failed to open file \"" + DATA_DIR + "no_such_model.tsv\""},
        {"missing column", DATA_DIR + "model_missing_column.tsv",
         "Error: Missing column \"sd_mean\" in file \"" + DATA_DIR + "model_missing_column.tsv\""},
        {"short row", DATA_DIR + "short_row.tsv", "Error: Incomplete row in line 2: expecting 3 columns but got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            load(c.input);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.expected);
        }
        expect_untouched();
    }
}

}  // namespace
