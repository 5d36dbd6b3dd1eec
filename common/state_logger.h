#pragma once

// A state report: named values in nested, named sections, held as one flat list
// of records. StateLogger appends to the caller's list; a ChildSection keeps a
// section open for as long as it lives.
//
//   std::vector<StateRecord> records;
//   StateLogger logger(records);
//   logger.log("status", "connected");
//   {
//       auto section = logger.create_child_section("Client");
//       section.log("m_accept_data", true);
//   }

#include <any>
#include <cstdint>
#include <string>
#include <vector>

namespace common::diagnostics::state {

enum class StateRecordType : std::int32_t {
    entry = 0,
    section_start = 1,
    section_end = 2,
};

// One entry, section start or section end. An entry's value holds one of bool,
// double, long, unsigned long or std::string; section records hold nothing.
struct StateRecord {
    StateRecordType type = StateRecordType::entry;
    std::string name;
    std::any value;
};

// Tag types naming the trace domains of the logger and of its sections.
class StateLoggerTrace {};
class StateLoggerChildSectionTrace {};

// Appends records to a vector that the caller owns and keeps alive for as long
// as the logger and its sections.
class StateLogger {
public:
    class ChildSection;

    explicit StateLogger(std::vector<StateRecord>& records);

    void log(std::string name, bool value);
    void log(std::string name, double value);
    void log(std::string name, long value);
    void log(std::string name, unsigned long value);
    void log(std::string name, std::string value);
    // Recorded as a string, never as a bool. Throws std::logic_error for null.
    void log(std::string name, const char* value);

    // Opens a section over the same vector; it closes when the result is destroyed.
    ChildSection create_child_section(std::string name);

protected:
    // For ChildSection: the same vector, without the logger's trace line.
    struct NoTrace {};
    StateLogger(std::vector<StateRecord>& records, NoTrace) noexcept : m_records(&records) {}

    std::vector<StateRecord>* m_records;
};

// An open section: appends its start record when made and its end record when
// destroyed. A moved-from section appends nothing more.
class StateLogger::ChildSection : public StateLogger {
public:
    ChildSection(std::vector<StateRecord>& records, std::string name);
    ChildSection(ChildSection&& other) noexcept;
    ChildSection& operator=(ChildSection&&) = delete;
    ChildSection(const ChildSection&) = delete;
    ChildSection& operator=(const ChildSection&) = delete;
    ~ChildSection();

private:
    std::string m_name;
};

}  // namespace common::diagnostics::state
