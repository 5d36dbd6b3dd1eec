#pragma once

// Text helpers and a reader of tab-separated table files. Failures are thrown
// as std::runtime_error with fixed texts; nothing here logs.

#include <cstdarg>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace common {

// Local date and time now: "YYYY-MM-DD hh:mm:ss.mmm".
std::string currentDateTime();

// The text without any white-space character, wherever it stands.
std::string trim(std::string text);

// One line without a trailing carriage return and a leading UTF-8 byte-order mark.
std::string clean_string(const std::string& text);

// The text when it fits in max_length characters; otherwise its first
// max_length - 3 characters and "...", exactly max_length characters. A limit
// below 3 leaves no room for text: the result is the first max_length
// characters of "..." (empty for a limit of 0 or less).
std::string trunc_long_str(const std::string& text, int max_length);

// `path` relative to `base`, by path components alone (no file-system access).
std::string relativePath(const std::string& path, const std::string& base);

// Fixed-point text with `precision` decimals, trailing zeros dropped down to one
// decimal; "-0.0" becomes "0.0".
std::string encode_float(float value, int precision);

// printf into a string. The format must be the program's own text, never
// outside input. Throws std::runtime_error on an encoding error.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Sprintf_va(const char* format, va_list arguments) __attribute__((format(printf, 1, 0)));

// A demangled type name without "std::", "class", "struct", blanks and the
// standard allocators of float, int, char and string.
std::string shortenClassname(std::string name);

// The demangled, shortened form of a mangled type name; the name itself
// (shortened) when it does not demangle.
std::string demangle(const char* name);

// A tab-separated table: comment lines ("#") before a header of column names,
// then rows of exactly as many fields. Cells stay text.
class TextFile {
public:
    // Reads the whole table from `input`. Throws std::runtime_error on a row of
    // the wrong width; the rows before it stay.
    void read_input(std::stringstream& input);

    // Parses the cells of column `column` into `values` (resized to the row
    // count); an empty cell gives `default_value`, a cell without a number 0.
    // Throws std::out_of_range for a position outside the table. Returns the
    // number of values.
    template <typename T>
    int LoadColumn(int column, std::vector<T>& values, const T& default_value) const;

    std::vector<std::string> m_column_names;
    std::vector<std::vector<std::string>> m_columns;
    std::map<std::string, int> m_column_index;
    std::string m_file_name;
};

// Loads a k-mer level table ("level_mean", "level_stdv", "sd_mean", "sd_stdv"
// among any columns, 4^k rows for k from 3 to 7) and returns k. sd_stdv comes
// back as the inverse Gaussian shape sd_mean^3 / sd_stdv^2. On any failure the
// four lists are left as they were.
int load_model(const std::string& path,
               std::vector<float>& level_mean,
               std::vector<float>& level_stdv,
               std::vector<float>& sd_mean,
               std::vector<float>& sd_stdv);

}  // namespace common
