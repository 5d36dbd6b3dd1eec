// Interim log back end: writes warning and error records to standard error as
// "[zav/<channel>] <function>: <message>". Replaced by the Boost.Log logger group.
#include "common/log.h"

#include <iostream>
#include <sstream>
#include <string>

namespace common::logging::detail {

struct OpenRecordImpl {
    Channel channel;
    std::ostringstream message;
};

OpenRecord::OpenRecord() noexcept = default;
OpenRecord::OpenRecord(std::unique_ptr<OpenRecordImpl> impl) noexcept : m_impl(std::move(impl)) {}
OpenRecord::OpenRecord(OpenRecord&&) noexcept = default;
OpenRecord& OpenRecord::operator=(OpenRecord&&) noexcept = default;
OpenRecord::~OpenRecord() = default;

std::ostream& OpenRecord::stream() { return m_impl->message; }

void OpenRecord::push(const char* function) noexcept {
    static const char* const names[] = {"verbose", "info", "message", "warning", "error", "custom"};
    try {
        std::cerr << "[zav/" << names[static_cast<int>(m_impl->channel)] << "] " << function << ": "
                  << m_impl->message.str() << '\n';
    } catch (...) {
    }
    m_impl.reset();
}

OpenRecord open_record(Channel channel, attributes::SeverityLevel) noexcept {
    if (channel != Channel::warning && channel != Channel::error) {
        return {};
    }
    try {
        auto impl = std::make_unique<OpenRecordImpl>();
        impl->channel = channel;
        return OpenRecord(std::move(impl));
    } catch (...) {
        return {};
    }
}

bool probe(Channel channel) noexcept { return channel == Channel::warning || channel == Channel::error; }

}  // namespace common::logging::detail
