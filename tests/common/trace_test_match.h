#pragma once

// Test helper: matches trace lines and trace-file names against patterns whose
// placeholders are {D} (one or more digits), {Dn} (exactly n digits) and {*}
// (any text, possibly empty); every other character stands for itself. Used
// instead of std::regex, whose headers warn under the sanitizer build.

#include <cctype>
#include <string>
#include <string_view>

namespace trace_test {

inline bool matches(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) {
        return text.empty();
    }
    if (pattern.front() != '{') {
        return !text.empty() && text.front() == pattern.front() && matches(text.substr(1), pattern.substr(1));
    }
    const auto close = pattern.find('}');
    const std::string_view token = pattern.substr(1, close - 1);
    const std::string_view rest = pattern.substr(close + 1);
    if (token == "*") {
        for (std::size_t skip = 0; skip <= text.size(); ++skip) {
            if (matches(text.substr(skip), rest)) {
                return true;
            }
        }
        return false;
    }
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) {
        ++digits;
    }
    if (token == "D") {
        for (std::size_t take = digits; take >= 1; --take) {
            if (matches(text.substr(take), rest)) {
                return true;
            }
        }
        return false;
    }
    const std::size_t count = std::stoul(std::string(token.substr(1)));
    return digits >= count && matches(text.substr(count), rest);
}

}  // namespace trace_test
