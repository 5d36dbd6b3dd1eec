#pragma once

// Turn a finished state report into text: a pretty-printed JSON object (sections
// become nested objects, members in the order first named) or indented lines.
// Both fit as the formatter of request_state.

#include "common/state_logger.h"
#include "common/trace.h"

#include <string>
#include <vector>

namespace common::diagnostics::state {

class JsonFormatter : private tracing::TraceDomain<JsonFormatter> {
public:
    // "\n" followed by the JSON object, four spaces per level. A name given twice
    // keeps its first place and its last value. Throws std::runtime_error for an
    // unbalanced list ("malformed state_table"), a value of another type, or an
    // encoder failure. Texts that are not valid UTF-8 are written with U+FFFD in
    // place of the bad bytes.
    std::string operator()(const std::vector<StateRecord>& records) const;
};

class IndentationFormatter : private tracing::TraceDomain<IndentationFormatter> {
public:
    // "\n" followed by one "name: value" line per entry and one name line per
    // section, four spaces per level. Throws std::runtime_error for an
    // unbalanced list or a value of another type.
    std::string operator()(const std::vector<StateRecord>& records) const;
};

}  // namespace common::diagnostics::state
