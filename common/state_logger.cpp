/*
 * Appends typed entries and section marks to a vector owned by the caller. A logger and its
 * sections all point at that one vector, so nesting follows from the order of the records and not
 * from which object wrote them. Sections therefore have to be destroyed in the reverse order of
 * their creation, as nested scopes do.
 */
#include "common/state_logger.h"

#include "common/trace.h"

#include <stdexcept>
#include <utility>

namespace common::diagnostics::state {

using common::diagnostics::tracing::TraceDomain;

StateLogger::StateLogger(std::vector<StateRecord>& records) : m_records(&records) {
    TraceDomain<StateLoggerTrace>::write_trace("StateLogger", "");
}

void StateLogger::log(std::string name, bool value) {
    m_records->push_back({StateRecordType::entry, std::move(name), value});
}

void StateLogger::log(std::string name, double value) {
    m_records->push_back({StateRecordType::entry, std::move(name), value});
}

void StateLogger::log(std::string name, long value) {
    m_records->push_back({StateRecordType::entry, std::move(name), value});
}

void StateLogger::log(std::string name, unsigned long value) {
    m_records->push_back({StateRecordType::entry, std::move(name), value});
}

void StateLogger::log(std::string name, std::string value) {
    m_records->push_back({StateRecordType::entry, std::move(name), std::move(value)});
}

void StateLogger::log(std::string name, const char* value) {
    // Tested before anything is appended, because building a std::string from null is undefined
    // behaviour; the list is unchanged when this throws.
    if (value == nullptr) {
        throw std::logic_error("basic_string: construction from null is not valid");
    }
    log(std::move(name), std::string(value));
}

StateLogger::ChildSection StateLogger::create_child_section(std::string name) {
    return ChildSection(*m_records, std::move(name));
}

StateLogger::ChildSection::ChildSection(std::vector<StateRecord>& records, std::string name)
    : StateLogger(records, NoTrace{}), m_name(std::move(name)) {
    TraceDomain<StateLoggerChildSectionTrace>::write_trace("ChildSection", m_name);
    // The name is copied, not moved: the destructor needs it for the end record and takes a
    // non-empty name as the sign that the section is open.
    m_records->push_back({StateRecordType::section_start, m_name, {}});
}

// Writes no second start record; the new object just takes over closing the section. The explicit
// clear matters because a moved-from string has an unspecified value.
StateLogger::ChildSection::ChildSection(ChildSection&& other) noexcept
    : StateLogger(*other.m_records, NoTrace{}), m_name(std::move(other.m_name)) {
    // The end record belongs to this object now.
    other.m_name.clear();
}

StateLogger::ChildSection::~ChildSection() {
    if (m_name.empty()) {
        return;
    }
    try {
        m_records->push_back({StateRecordType::section_end, std::move(m_name), {}});
    } catch (...) {
        // Out of memory while closing: the report stays unbalanced, and the
        // formatters reject it, rather than ending the process here.
    }
}

}  // namespace common::diagnostics::state
