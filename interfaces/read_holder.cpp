#include "interfaces/read_holder.h"

#include "common/configuration/target_configurations.h"

#include <stdexcept>
#include <typeinfo>

namespace interfaces {

using common::diagnostics::timings::EventMode;
using common::diagnostics::timings::ReadEventId;
using common::diagnostics::timings::ReadEventRecorder;
using common::diagnostics::timings::TimeStamps;

const TimeStamps EMPTY_TIMESTAMPS;

namespace {

template <typename T>
std::string format_value(const quarl::data_wrappers::v2::Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    if (!metadata.extract(key, value)) {
        throw std::out_of_range("Could not find key '" + key + "' in map.");
    }
    return common::ValueFormatter().format(*value);
}

}  // namespace

ReadHolder::ReadHolder() = default;

ReadHolder::ReadHolder(ReadHolder&& other)
        : read_tag(other.read_tag),
          priority(other.priority),
          metadata(std::move(other.metadata)),
          datasets(std::move(other.datasets)),
          split_coordinator(std::move(other.split_coordinator)),
          sub_tag(other.sub_tag),
          configuration(std::move(other.configuration)),
          event_recorder(std::move(other.event_recorder)) {
    other.datasets.clear();
}

ReadHolder& ReadHolder::operator=(ReadHolder&& other) {
    if (this != &other) {
        read_tag = other.read_tag;
        priority = other.priority;
        metadata = std::move(other.metadata);
        datasets = std::move(other.datasets);
        other.datasets.clear();
        split_coordinator = std::move(other.split_coordinator);
        sub_tag = other.sub_tag;
        configuration = std::move(other.configuration);
        event_recorder = std::move(other.event_recorder);
    }
    return *this;
}

ReadHolder::~ReadHolder() = default;

void ReadHolder::clear() {
    read_tag = 0;
    priority = ReadPriority::medium;
    sub_tag = 0;
    metadata.clear();
    datasets.clear();
    split_coordinator.reset();
}

void ReadHolder::set_event_recorder(std::unique_ptr<ReadEventRecorder> recorder) {
    event_recorder = std::move(recorder);
}

void ReadHolder::create_read_event(ReadEventId id, EventMode mode) {
    if (event_recorder) {
        event_recorder->record_event(id, mode);
    }
}

const TimeStamps& ReadHolder::get_timestamps() const {
    return event_recorder ? event_recorder->get_timestamps() : EMPTY_TIMESTAMPS;
}

std::optional<std::string> ReadHolder::get_by_name(const std::string& key) const {
    if (!metadata.exists(key)) {
        return std::nullopt;
    }
    const std::type_info& type = metadata.check_type(key);
    if (type == typeid(std::string)) return format_value<std::string>(metadata, key);
    if (type == typeid(bool)) return format_value<bool>(metadata, key);
    if (type == typeid(signed char)) return format_value<signed char>(metadata, key);
    if (type == typeid(unsigned char)) return format_value<unsigned char>(metadata, key);
    if (type == typeid(short)) return format_value<short>(metadata, key);
    if (type == typeid(unsigned short)) return format_value<unsigned short>(metadata, key);
    if (type == typeid(int)) return format_value<int>(metadata, key);
    if (type == typeid(unsigned int)) return format_value<unsigned int>(metadata, key);
    if (type == typeid(long)) return format_value<long>(metadata, key);
    if (type == typeid(unsigned long)) return format_value<unsigned long>(metadata, key);
    if (type == typeid(float)) return format_value<float>(metadata, key);
    if (type == typeid(double)) return format_value<double>(metadata, key);
    return std::string("unsupported_type");
}

std::string ReadHolder::get_display_tag(std::pair<std::uint64_t, std::uint64_t> tags) {
    return "read " + std::to_string(tags.first) + " : " + std::to_string(tags.second);
}

}  // namespace interfaces
