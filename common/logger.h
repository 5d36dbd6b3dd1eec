#pragma once

// The logging core of the library: the six process-wide channel loggers over
// Boost.Log, the record attributes, and the logger group that owns the sinks.
// Components write records through common/log.h; this header is for the
// logging sources, configuration code and tests.

#include "common/log.h"
#include "common/logger_utils.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions/keyword.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/channel_feature.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/threading_models.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace common {

// Process-wide instance of T, made on first access and destroyed at exit. The
// access takes no lock: its callers serialise their first use.
template <typename T>
class Singleton {
public:
    static T& instance() {
        if (!s_instance) {
            s_instance = std::make_unique<T>();
        }
        return *s_instance;
    }

private:
    static std::unique_ptr<T> s_instance;
};

template <typename T>
std::unique_ptr<T> Singleton<T>::s_instance;

}  // namespace common

namespace common::logging {

namespace attributes {

// The level's text; "unknown" for a value outside the enumeration.
const char* to_string(SeverityLevel level);
// The level whose text equals name exactly; std::runtime_error otherwise.
SeverityLevel get_severity_by_name(const std::string& name);

namespace names {
// The attribute name of "Function", looked up once per process.
const boost::log::attribute_name& function();
}  // namespace names

BOOST_LOG_ATTRIBUTE_KEYWORD(log_channel, "Channel", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(severity, "Severity", SeverityLevel)
BOOST_LOG_ATTRIBUTE_KEYWORD(function, "Function", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(thread_id, "ThreadID", boost::log::attributes::current_thread_id::value_type)

}  // namespace attributes

// The logger of every channel: severity and channel features, thread-safe
// under a light reader/writer lock.
class BoostLoggerWrapper
    : public boost::log::sources::basic_composite_logger<
          char, BoostLoggerWrapper, boost::log::sources::multi_thread_model<boost::log::aux::light_rw_mutex>,
          boost::log::sources::features<boost::log::sources::severity<attributes::SeverityLevel>,
                                        boost::log::sources::channel<std::string>>> {
    BOOST_LOG_FORWARD_LOGGER_MEMBERS(BoostLoggerWrapper)
};

// The six channel loggers. get() returns the process-wide instance, built on
// first use by construct_logger().
BOOST_LOG_GLOBAL_LOGGER(verbose, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(info, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(message, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(warning, BoostLoggerWrapper)
BOOST_LOG_GLOBAL_LOGGER(error, BoostLoggerWrapper)
// Writes trace records, which sinks admit only for their custom-trace channels.
BOOST_LOG_GLOBAL_LOGGER(custom, BoostLoggerWrapper)

namespace detail {
// The Boost.Log core, made on first use.
const boost::log::core_ptr& logging_core();
}  // namespace detail

// Hands the standard streams to sinks without ever closing or freeing them.
using null_deleter = boost::null_deleter;

// The backend of the log files. Each file is named directory / prefix +
// "_log-%Y-%m-%d_%H-%M-%S.log" (local time of opening) and is opened when the
// first record arrives. Names have a resolution of one second: a name already
// taken (a rotation, a new set-up or another run within the same second) gets
// a counter before ".log", so nothing is overwritten and every file stays
// within the rotation size (bar a single record larger than it). Each record
// gets a line break if it lacks one and is flushed at once.
class LogFileBackend
    : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding> {
public:
    LogFileBackend() = default;
    LogFileBackend(boost::filesystem::path directory, std::string prefix, std::uintmax_t rotation_size);

    // Writes one formatted record, first starting a new file if the record
    // would take the current one past the rotation size. Throws when the file
    // cannot be opened or written; the next record then tries a new file.
    void consume(const boost::log::record_view& record, const string_type& message);

private:
    boost::filesystem::path free_file_name() const;

    boost::filesystem::path m_directory;
    std::string m_prefix;
    std::uintmax_t m_rotation_size = std::numeric_limits<std::uintmax_t>::max();
    std::uintmax_t m_written = 0;
    std::ofstream m_file;
};

// Owner of the four sinks and of the core's filter and logging switch. It has
// no lock: the library configures it only under the once-only default set-up,
// and other callers must not run two of its operations at once.
class LoggerGroup {
public:
    using StreamSink = boost::log::sinks::synchronous_sink<boost::log::sinks::basic_text_ostream_backend<char>>;
    using FileSink = boost::log::sinks::synchronous_sink<LogFileBackend>;

    struct StreamSinkWrapper {
        boost::shared_ptr<StreamSink> sink;
    };
    struct FileSinkWrapper {
        boost::shared_ptr<FileSink> sink;
    };

    // Size at which a log file is closed and a new one started.
    static constexpr std::uintmax_t FILE_ROTATION_SIZE = 5242880;

    LoggerGroup();
    // Leaves the sinks attached to the core, so records written up to the end
    // of the process are still written.
    ~LoggerGroup();
    LoggerGroup(const LoggerGroup&) = delete;
    LoggerGroup& operator=(const LoggerGroup&) = delete;

    // Replaces every sink by new ones built from the options, installs the
    // process-wide attributes and the core filter, creates a missing log
    // directory, and switches logging on when some sink is active.
    void SetLoggerOptions(LoggerOptions&& options);
    LoggerOptions GetLoggerOptions() const;
    // Whether some sink exists whose current options are enabled.
    bool isLoggingActive() const;
    // Detaches all sinks and makes the core reject every record.
    void RemoveSinks();

    // The option edits of LoggerOptionsUtils applied to the current options:
    // existing sinks get new filters, missing enabled sinks are created.
    void AddSeverity(attributes::SeverityLevel level, std::vector<Loggers>& kinds);
    void RemoveSeverity(attributes::SeverityLevel level, boost::optional<std::vector<Loggers>>& kinds);
    void AddCustomTrace(const std::string& channel, std::vector<Loggers>& kinds);
    void RemoveCustomTrace(std::string& channel, boost::optional<std::vector<Loggers>>& kinds);

private:
    std::unique_ptr<StreamSinkWrapper> createStreamSink(SinkOptions&& options, std::ostream* stream);
    std::unique_ptr<FileSinkWrapper> createFileSink(const boost::filesystem::path& directory, const std::string& prefix,
                                                    SinkOptions&& options);
    void updateFileSink(Loggers kind, const boost::filesystem::path& directory, const std::string& prefix,
                        SinkOptions&& options);
    void updateStreamSink(Loggers kind, SinkOptions&& options);
    void updateSeverityFilters(LoggerOptions&& options);
    template <typename WrapperT>
    static void removeSink(std::unique_ptr<WrapperT>& slot);

    std::unique_ptr<FileSinkWrapper> m_main_log_file_sink;
    std::unique_ptr<StreamSinkWrapper> m_stderr_sink;
    std::unique_ptr<StreamSinkWrapper> m_stdout_sink;
    std::unique_ptr<FileSinkWrapper> m_verbose_log_file_sink;
    LoggerOptions m_options;
};

}  // namespace common::logging
