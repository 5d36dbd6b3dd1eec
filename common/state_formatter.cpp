/*
 * Renders a flat list of records as JSON or as indented lines. The JSON side recurses once per
 * section and passes the list index back up, while the indented side walks the list once with a
 * depth counter. Both pick a value's text by its exact held type, and both refuse a list whose
 * section starts and ends do not pair up.
 */
#include "common/state_formatter.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace common::diagnostics::state {
namespace {

using Json = nlohmann::ordered_json;

// The name in the message is the implementation's own spelling of the type, which may be mangled;
// a leading '*' is left out.
[[noreturn]] void throw_invalid_type(const std::any& value) {
    const char* name = value.type().name();
    if (*name == '*') {
        ++name;
    }
    throw std::runtime_error(std::string("invalid type held as state record value: ") + name);
}

Json to_json(const std::any& value) {
    if (!value.has_value()) {
        return nullptr;
    }
    // The pointer form of any_cast gives null on a mismatch instead of throwing, and it matches
    // the exact type only: an int is not taken for a long and would end in throw_invalid_type.
    if (const auto* number = std::any_cast<long>(&value)) {
        return static_cast<std::int64_t>(*number);
    }
    if (const auto* number = std::any_cast<unsigned long>(&value)) {
        return static_cast<std::uint64_t>(*number);
    }
    if (const auto* number = std::any_cast<double>(&value)) {
        return *number;
    }
    if (const auto* text = std::any_cast<std::string>(&value)) {
        return *text;
    }
    if (const auto* flag = std::any_cast<bool>(&value)) {
        return *flag;
    }
    throw_invalid_type(value);
}

// Reads records from `index` into `object` until the section's end record,
// whose index it returns, or the end of the list (an index at or past its length).
std::size_t read_section_to_json(Json& object, const std::vector<StateRecord>& records, std::size_t index) {
    while (index < records.size()) {
        const StateRecord& record = records[index];
        switch (record.type) {
            case StateRecordType::section_start: {
                Json section = Json::object();
                // The nested call returns the index of the section's end record, and the increment
                // below the switch steps over it. For start, entry, end, the call begins at 1 and
                // returns 2, and the loop goes on at 3.
                index = read_section_to_json(section, records, index + 1);
                // Insert-or-assign: a repeated name keeps its first place.
                object[record.name] = std::move(section);
                break;
            }
            case StateRecordType::section_end:
                // At the top level this is an end without a start: the index returned is below the
                // list's length, which the caller detects.
                return index;
            case StateRecordType::entry:
                object[record.name] = to_json(record.value);
                break;
            default:
                break;
        }
        ++index;
    }
    return index;
}

// Differs from to_json in two ways: a missing value becomes empty text rather than null, and
// std::to_string gives a double six decimals, so 0.5 reads "0.500000".
std::string value_text(const std::any& value) {
    if (!value.has_value()) {
        return {};
    }
    if (const auto* number = std::any_cast<long>(&value)) {
        return std::to_string(*number);
    }
    if (const auto* number = std::any_cast<unsigned long>(&value)) {
        return std::to_string(*number);
    }
    if (const auto* number = std::any_cast<double>(&value)) {
        return std::to_string(*number);
    }
    if (const auto* text = std::any_cast<std::string>(&value)) {
        return *text;
    }
    if (const auto* flag = std::any_cast<bool>(&value)) {
        return *flag ? "true" : "false";
    }
    throw_invalid_type(value);
}

std::string create_indent(std::int32_t depth) {
    // Reached by a section end without a start. The check must precede the cast, which would turn
    // -1 into a huge length.
    if (depth < 0) {
        throw std::runtime_error("Malformed StateTable detected while formatting.");
    }
    return std::string(static_cast<std::size_t>(depth) * 4, ' ');
}

}  // namespace

std::string JsonFormatter::operator()(const std::vector<StateRecord>& records) const {
    auto trace = create_trace("operator()");
    Json root = Json::object();
    // Only a balanced list ends exactly at its length. A stray end stops short of it, and an
    // unclosed section overshoots: for start, entry, the nested call returns 2 and the increment
    // makes it 3, against a length of 2.
    if (read_section_to_json(root, records, 0) != records.size()) {
        throw std::runtime_error("malformed state_table");
    }
    try {
        // Bad UTF-8 in a provider's text must not cost the whole report.
        return "\n" + root.dump(4, ' ', false, Json::error_handler_t::replace);
    } catch (const Json::exception& error) {
        throw std::runtime_error(error.what());
    }
}

std::string IndentationFormatter::operator()(const std::vector<StateRecord>& records) const {
    auto trace = create_trace("operator()");
    std::ostringstream stream;
    stream << '\n';
    std::int32_t depth = 0;
    std::string indent;
    for (const StateRecord& record : records) {
        switch (record.type) {
            case StateRecordType::section_start:
                // The section's name is written at the outer level; only what follows it is
                // indented further.
                stream << indent << record.name << '\n';
                indent = create_indent(++depth);
                break;
            case StateRecordType::section_end:
                indent = create_indent(--depth);
                break;
            case StateRecordType::entry:
                stream << indent << record.name << ": " << value_text(record.value) << '\n';
                break;
            default:
                break;
        }
    }
    // Only unclosed sections can show up here, since a surplus end has already thrown in
    // create_indent.
    if (depth != 0) {
        throw std::runtime_error("Malformed state_table");
    }
    return stream.str();
}

}  // namespace common::diagnostics::state
