/*
 * Formats times, numbers, type names and paths as text, and reads tab-separated tables into
 * memory. The text functions keep no changing state between calls. For a table, each line passes
 * through clean_string and split_fields into the cells of a TextFile, which stay text until
 * LoadColumn parses a column. load_model drives that path: it reads a file, finds four columns by
 * name, converts them into lists of its own and swaps these into the caller's lists after its last
 * check.
 */
#include "common/io_utils.h"

#include "common/class_name.h"
#include "common/timer.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/path.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <memory>
#include <stdexcept>
#include <utility>

namespace common {

// The milliseconds are cut off, not rounded: 1,500,999,999 ns past the epoch splits into 1 second
// and 500 ms.
std::string currentDateTime() {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
    const auto milliseconds = static_cast<unsigned>((nanoseconds % 1000000000) / 1000000);
    const std::tm local = localtime_threadsafe(&seconds);

    char buffer[255];
    // tm_year counts from 1900 and tm_mon from 0, hence the two offsets. The casts match the %u
    // conversions, because the fields of std::tm are int.
    std::snprintf(buffer, sizeof(buffer), "%04u-%02u-%02u %02u:%02u:%02u.%03u",
                  static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                  static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                  static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec), milliseconds);
    return buffer;
}

// remove_if packs the kept characters at the front and erase cuts the leftover tail, so "a b "
// becomes "ab". The cast to unsigned char is needed because std::isspace is undefined for a
// negative char other than EOF.
std::string trim(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }),
               text.end());
    return text;
}

std::string clean_string(const std::string& text) {
    std::size_t length = text.size();
    if (length == 0) {
        return {};
    }
    // At most one carriage return goes, and the shorter length is used from here on; a lone "\r"
    // therefore ends as an empty string.
    if (text[length - 1] == '\r') {
        --length;
    }
    // Two characters or fewer cannot hold the three-byte mark, so the comparison below has three
    // characters to look at.
    if (length <= 2) {
        return text.substr(0, length);
    }
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        return text.substr(3, length - 3);
    }
    return text.substr(0, length);
}

std::string trunc_long_str(const std::string& text, int max_length) {
    // The sign is tested before the cast, since a negative limit would turn into a huge size and
    // let any text through. This test also comes before the ellipsis, so "ab" with a limit of 2
    // stays whole.
    if (max_length >= 0 && static_cast<std::size_t>(max_length) >= text.size()) {
        return text;
    }
    static const std::string ellipsis = "...";
    if (max_length < static_cast<int>(ellipsis.size())) {
        // No room for any text: as much of the ellipsis as fits.
        return ellipsis.substr(0, static_cast<std::size_t>(std::max(max_length, 0)));
    }
    // With a limit of 8, "abcdefghij" keeps 8 - 3 = 5 characters and becomes "abcde...".
    return text.substr(0, static_cast<std::size_t>(max_length) - ellipsis.size()) + ellipsis;
}

std::string relativePath(const std::string& path, const std::string& base) {
    std::string base_text = base;
    // A trailing separator would give the base one more component when iterated, which would match
    // nothing in the target and add a wrong "..".
    while (!base_text.empty() && (base_text.back() == '/' || base_text.back() == '\\')) {
        base_text.pop_back();
    }
    const boost::filesystem::path base_path(base_text);
    const boost::filesystem::path target(path);

    auto base_it = base_path.begin();
    auto target_it = target.begin();
    // Skips the shared leading components. What is left of the base becomes one ".." each, then
    // the rest of the target follows: "/a/c/d" against "/a/b" gives "../c/d". Components are
    // compared as they stand, so a "." or ".." in either path is not resolved, and equal paths
    // give an empty result.
    while (base_it != base_path.end() && target_it != target.end() && *base_it == *target_it) {
        ++base_it;
        ++target_it;
    }
    boost::filesystem::path result;
    for (; base_it != base_path.end(); ++base_it) {
        result /= "..";
    }
    for (; target_it != target.end(); ++target_it) {
        result /= *target_it;
    }
    return result.string();
}

std::string encode_float(float value, int precision) {
    std::ostringstream stream;
    stream << std::fixed << std::showpoint << std::setprecision(precision) << static_cast<double>(value);
    std::string text = stream.str();

    const auto point = text.find('.');
    // Text without a point, such as "inf", is left as it is.
    if (point != std::string::npos && text.back() == '0') {
        // The search stops at the point at the latest, and point + 1 protects the first decimal:
        // "1.5000" is cut to "1.5", while "2.0000" keeps one zero and becomes "2.0".
        const auto last_kept = std::max(text.find_last_not_of('0'), point + 1);
        text.erase(last_kept + 1);
    }
    // A small negative value can round to zero and keep its sign: -0.00001 with 3 decimals prints
    // "-0.000", which the cut above turns into "-0.0".
    if (text == "-0.0") {
        text = "0.0";
    }
    return text;
}

std::string Sprintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Sprintf_va throws on a formatting error, and va_end has to run on that path too, before the
    // exception leaves this function.
    try {
        std::string text = Sprintf_va(format, arguments);
        va_end(arguments);
        return text;
    } catch (...) {
        va_end(arguments);
        throw;
    }
}

std::string Sprintf_va(const char* format, va_list arguments) {
    constexpr std::size_t BUFFER_SIZE = 1024;
    va_list kept;
    // vsnprintf uses up the list it is given, so a second pass needs a copy taken before the
    // first.
    va_copy(kept, arguments);
    char buffer[BUFFER_SIZE];
    const int length = std::vsnprintf(buffer, BUFFER_SIZE, format, arguments);
    if (length < 0) {
        va_end(kept);
        throw std::runtime_error(std::string("Error in printf for fmt: '") + format + "'");
    }
    // The returned length leaves out the terminating zero: 1023 characters still fit in the
    // buffer, 1024 do not. The larger string gets one extra character for that zero, dropped again
    // by the resize.
    if (static_cast<std::size_t>(length) >= BUFFER_SIZE) {
        // Did not fit: format again into a buffer of the size vsnprintf asked for.
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, kept);
        va_end(kept);
        text.resize(static_cast<std::size_t>(length));
        return text;
    }
    va_end(kept);
    return std::string(buffer);
}

std::string shortenClassname(std::string name) {
    // Applied from top to bottom, and the order matters. Blanks go first because the later
    // patterns are written without them. ",allocator<char>" must go before the basic_string
    // pattern can match, and that one must yield "string" before ",allocator<string>" can. The
    // last entry puts back a blank lost in the first step: "unsigned int" becomes "unsignedint"
    // and then "unsigned int" again.
    static const std::pair<const char*, const char*> REPLACEMENTS[] = {
        {" ", ""},
        {"std::", ""},
        {"class", ""},
        {"struct", ""},
        {",allocator<float>", ""},
        {",allocator<int>", ""},
        {",allocator<char>", ""},
        {"basic_string<char,char_traits<char>>", "string"},
        {",allocator<string>", ""},
        {"signed", "signed "},
    };
    for (const auto& [from, to] : REPLACEMENTS) {
        boost::algorithm::replace_all(name, from, to);
    }
    return name;
}

std::string demangle(const char* name) { return shortenClassname(demangled_name(name)); }

namespace {

// Adjacent tabs are not merged, so an empty cell keeps its place: "a\t\tb" gives three fields. An
// empty line gives one empty field, not none.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    boost::algorithm::split(fields, line, boost::algorithm::is_any_of("\t"));
    return fields;
}

}  // namespace

void TextFile::read_input(std::stringstream& input) {
    // Comment lines come only before the header; the first other line (or an
    // empty text when the input ends first) is the header.
    std::string line;
    while (std::getline(input, line)) {
        line = clean_string(line);
        if (line.empty() || line[0] != '#') {
            break;
        }
    }
    // When the input ends inside the comments, a last comment without a line break can still stand
    // in the line, because getline at end of input leaves its argument untouched. It must not be
    // taken for the header.
    if (!input) {
        line.clear();
    }

    m_column_names = split_fields(line);
    m_column_index.clear();
    // If a column name occurs twice, the later position replaces the earlier one.
    for (std::size_t i = 0; i < m_column_names.size(); ++i) {
        m_column_index[m_column_names[i]] = static_cast<int>(i);
    }
    m_columns.assign(m_column_names.size(), {});

    int line_number = 1;
    while (std::getline(input, line)) {
        ++line_number;
        const std::vector<std::string> fields = split_fields(clean_string(line));
        // Checked before any cell of the row is stored, so all columns keep the same length even
        // when this throws. A blank line counts as one field and therefore fails in a table of two
        // or more columns.
        if (fields.size() != m_columns.size()) {
            throw std::runtime_error("Error: Incomplete row in line " + std::to_string(line_number) + ": expecting " +
                                     std::to_string(m_columns.size()) + " columns but got " +
                                     std::to_string(fields.size()));
        }
        for (std::size_t i = 0; i < fields.size(); ++i) {
            m_columns[i].push_back(fields[i]);
        }
    }
}

template <typename T>
int TextFile::LoadColumn(int column, std::vector<T>& values, const T& default_value) const {
    if (column < 0 || static_cast<std::size_t>(column) >= m_columns.size()) {
        throw std::out_of_range("Error: column " + std::to_string(column) + " is outside a table of " +
                                std::to_string(m_columns.size()) + " columns");
    }
    const std::vector<std::string>& cells = m_columns[static_cast<std::size_t>(column)];
    values.resize(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].empty()) {
            values[i] = default_value;
            continue;
        }
        std::istringstream stream(cells[i]);
        // A cell without a number extracts as 0; text after the number is ignored.
        T value{};
        stream >> value;
        values[i] = value;
    }
    return static_cast<int>(values.size());
}

// The template's body is in this source file, so each element type used elsewhere needs an
// instantiation here.
template int TextFile::LoadColumn<float>(int, std::vector<float>&, const float&) const;

int load_model(const std::string& path,
               std::vector<float>& level_mean,
               std::vector<float>& level_stdv,
               std::vector<float>& sd_mean,
               std::vector<float>& sd_stdv) {
    TextFile table;
    {
        std::ifstream file(path);
        if (!file.is_open()) {
            throw std::runtime_error("Error: Failed to open file \"" + path + "\"");
        }
        std::stringstream contents;
        contents << file.rdbuf();
        table.read_input(contents);
    }
    table.m_file_name = path;

    // Looks a column up by name, so the order of columns in the file does not matter. An empty
    // file ends here as well, since its header is a single empty name.
    auto position = [&](const std::string& name) {
        const auto found = table.m_column_index.find(name);
        if (found == table.m_column_index.end()) {
            throw std::runtime_error("Error: Missing column \"" + name + "\" in file \"" + path + "\"");
        }
        return found->second;
    };
    const int level_mean_column = position("level_mean");
    const int level_stdv_column = position("level_stdv");
    const int sd_mean_column = position("sd_mean");
    const int sd_stdv_column = position("sd_stdv");

    // Filled aside and handed over only once the table is known to be good.
    std::vector<float> new_level_mean, new_level_stdv, new_sd_mean, new_sd_stdv;
    table.LoadColumn(level_mean_column, new_level_mean, 0.0f);
    table.LoadColumn(level_stdv_column, new_level_stdv, 0.0f);
    table.LoadColumn(sd_mean_column, new_sd_mean, 0.0f);
    table.LoadColumn(sd_stdv_column, new_sd_stdv, 0.0f);

    // Inverse Gaussian shape: lambda = mu^3 / sigma^2.
    for (std::size_t i = 0; i < new_sd_stdv.size(); ++i) {
        // Both inputs are read before the slot is overwritten: a mean of 2 and a deviation of 0.5
        // give 8 / 0.25 = 32.
        const float mean = new_sd_mean[i];
        const float stdv = new_sd_stdv[i];
        new_sd_stdv[i] = mean * mean * mean / (stdv * stdv);
    }

    int k = 0;
    // The row count must be 4^k, for example 1024 = 4^5 for k = 5. Testing one list is enough,
    // because every column of a table has one cell per row.
    switch (new_level_mean.size()) {
        case 64: k = 3; break;
        case 256: k = 4; break;
        case 1024: k = 5; break;
        case 4096: k = 6; break;
        case 16384: k = 7; break;
        default: throw std::runtime_error("Invalid model length.");
    }
    // Swapping vectors does not throw, so the caller sees either all four lists replaced or none.
    level_mean.swap(new_level_mean);
    level_stdv.swap(new_level_stdv);
    sd_mean.swap(new_sd_mean);
    sd_stdv.swap(new_sd_stdv);
    return k;
}

}  // namespace common
