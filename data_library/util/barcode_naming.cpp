/*
 * Turns barcode indices into names through a printf-style pattern, and joins or takes apart the
 * names of dual barcodes. Taking apart with a pattern reads a number from each half, then sends
 * both through the same pattern check as single barcodes. A bad pattern throws, while a name that
 * does not fit answers false.
 */
#include "data_library/util/barcode_naming.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace quarl::util::barcode_naming {

const std::string DUAL_BARCODE_OUTER_PREFIX = "barcode_external";
const std::string DUAL_BARCODE_INNER_PREFIX = "_internal";

namespace {

struct ExtractedIndex {
    bool parsed = false;
    std::int32_t index = 0;
    bool suffix = false;
};

template <typename... Args>
std::string format(const std::string& format_text, Args... args) {
    // The first pass only measures; the second may write size() + 1 bytes because the terminator
    // lands on the string's own.
    const int length = std::snprintf(nullptr, 0, format_text.c_str(), args...);
    if (length < 0) {
        throw std::runtime_error("Error during formatting.");
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, format_text.c_str(), args...);
    return text;
}

// "external12a" becomes "12a", then index 12 with suffix set; "internal02" gives index 2 without
// it.
ExtractedIndex extract_index(std::string name) {
    ExtractedIndex result;
    // Drops the words "external" or "internal" of a dual-name part.
    name.erase(0, std::min<std::size_t>(8, name.size()));
    if (!name.empty() && name.back() == 'a') {
        name.pop_back();
        result.suffix = true;
    }
    const char* first = name.data();
    const char* last = name.data() + name.size();
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // Requiring the parse to reach the end rejects "01x"; an empty rest or a number beyond 32 bits
    // sets error instead.
    if (error == std::errc() && end == last) {
        result.parsed = true;
        result.index = value;
    }
    return result;
}

[[noreturn]] void invalid_pattern(const std::string& pattern) {
    throw std::runtime_error("Invalid normalised pattern: " + pattern);
}

}  // namespace

std::string generate_normalised_id(const std::string& pattern, std::int32_t index, bool suffix_12a) {
    // Exactly one '%' means the formatter reads exactly one argument; this also refuses "%%".
    if (pattern.empty() || std::count(pattern.begin(), pattern.end(), '%') != 1) {
        invalid_pattern(pattern);
    }
    unsigned width = 0;
    for (auto it = pattern.begin() + static_cast<std::ptrdiff_t>(pattern.find('%')) + 1;; ++it) {
        if (it == pattern.end()) {
            invalid_pattern(pattern);
        }
        if (*it == 'i') {
            break;
        }
        if (*it < '0' || *it > '9') {
            invalid_pattern(pattern);
        }
        width = width * 10 + static_cast<unsigned>(*it - '0');
        // Checked after each digit, so width never passes 649 and cannot overflow however many
        // digits follow.
        if (width > MAX_FIELD_WIDTH) {
            invalid_pattern(pattern);
        }
    }
    std::string id = format(pattern, index);
    if (index == 12 && suffix_12a) {
        id += "a";
    }
    return id;
}

std::string generate_dual_normalised_id(const std::string& outer, const std::string& inner) {
    // For a name under two characters the subtraction wraps to a huge position, and substr throws
    // std::out_of_range. "barcode01" and "barcode02" give "barcode_external01_internal02".
    const std::string outer_tail = outer.substr(outer.size() - 2);
    const std::string inner_tail = inner.substr(inner.size() - 2);
    return DUAL_BARCODE_OUTER_PREFIX + outer_tail + DUAL_BARCODE_INNER_PREFIX + inner_tail;
}

bool extract_dual_barcodes(const std::string& name, const std::string* pattern, std::string& outer,
                           std::string& inner) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, name, boost::algorithm::is_any_of("_"));
    // More than 8 characters means something must follow "external" or "internal". Adjacent
    // underscores yield empty parts, so a doubled one fails the count of three.
    if (parts.size() != 3 || parts[0] != "barcode" || parts[1].size() <= 8 ||
        !boost::algorithm::starts_with(parts[1], "external") || parts[2].size() <= 8 ||
        !boost::algorithm::starts_with(parts[2], "internal")) {
        return false;
    }
    if (pattern == nullptr) {
        outer = parts[1];
        inner = parts[2];
        return true;
    }
    const ExtractedIndex outer_index = extract_index(parts[1]);
    const ExtractedIndex inner_index = extract_index(parts[2]);
    // Both halves are checked before either output is written. With "barcode%02i",
    // "barcode_external01_internal02" yields "barcode01" and "barcode02".
    if (!outer_index.parsed || !inner_index.parsed) {
        return false;
    }
    outer = generate_normalised_id(*pattern, outer_index.index, outer_index.suffix);
    inner = generate_normalised_id(*pattern, inner_index.index, inner_index.suffix);
    return true;
}

}  // namespace quarl::util::barcode_naming
