#pragma once

// The light front end of logging: what every component includes to write log
// records. Boost.Log stays behind common/logger.h and the logging sources; a
// statement here tests the core's filter through one call and builds its message
// only when a sink will take the record.
//
//   ZAV_LOG_WARNING << "queue is full";
//
// writes a warning record on the warning channel whose "Function" attribute is
// the enclosing function's full signature.
//
// Where records go is set up once per process by
// common::logging::LoggerOptionsUtils::SetDefaultLogOptions (common/logger_utils.h):
// warnings and errors to standard error as "[zav/<channel>] <function>: <message>".
// Before any set-up, Boost.Log's own default sink prints every record on
// standard output; tests that look for records on standard error set up first.

#include <cstdint>
#include <memory>
#include <ostream>

namespace common::logging {

namespace attributes {

enum class SeverityLevel : std::uint8_t {
    trace = 0,
    verbose = 1,
    message = 2,
    info = 3,
    warning = 4,
    error = 5,
};

}  // namespace attributes

namespace detail {

// The six channels, in the order of their tags in common/logger.h.
enum class Channel : std::uint8_t { verbose, info, message, warning, error, custom };

struct OpenRecordImpl;

// A record that the core has opened (a sink will take it). Streaming goes into
// the record's message; push() writes it. A record dropped without push() (for
// example because streaming the message threw) is discarded.
class OpenRecord {
public:
    OpenRecord() noexcept;
    explicit OpenRecord(std::unique_ptr<OpenRecordImpl> impl) noexcept;
    OpenRecord(OpenRecord&&) noexcept;
    OpenRecord& operator=(OpenRecord&&) noexcept;
    ~OpenRecord();

    explicit operator bool() const noexcept { return static_cast<bool>(m_impl); }
    std::ostream& stream();
    // Adds the "Function" attribute and hands the record to the core; the
    // record is empty afterwards. Never throws.
    void push(const char* function) noexcept;

private:
    std::unique_ptr<OpenRecordImpl> m_impl;
};

// Steps 1 to 4 of a statement: an empty record when logging is off or no sink
// takes a record of this channel at this level.
OpenRecord open_record(Channel channel, attributes::SeverityLevel level) noexcept;

// Builds the loggers and the Boost.Log singletons that a statement uses, now.
// Statics are destroyed at exit in reverse order of construction, so a static
// object made after this call may still log from its destructor.
void make_ready_for_exit() noexcept;

// Whether a record on the channel at its default severity would be written now;
// opens and discards the record.
bool probe(Channel channel) noexcept;

}  // namespace detail
}  // namespace common::logging

#define ZAV_LOG_STATEMENT_(channel_, level_)                                                          \
    for (::common::logging::detail::OpenRecord zav_log_record_ = ::common::logging::detail::open_record( \
             ::common::logging::detail::Channel::channel_,                                            \
             ::common::logging::attributes::SeverityLevel::level_);                                   \
         zav_log_record_; zav_log_record_.push(__PRETTY_FUNCTION__))                                  \
    zav_log_record_.stream()

#define ZAV_LOG_VERBOSE ZAV_LOG_STATEMENT_(verbose, verbose)
#define ZAV_LOG_INFO ZAV_LOG_STATEMENT_(info, info)
#define ZAV_LOG_MESSAGE ZAV_LOG_STATEMENT_(message, message)
#define ZAV_LOG_WARNING ZAV_LOG_STATEMENT_(warning, warning)
#define ZAV_LOG_ERROR ZAV_LOG_STATEMENT_(error, error)
