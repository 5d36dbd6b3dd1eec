#pragma once

// Logger options: which records each of the four sinks admits, how it lays
// them out and whether it exists, with the static edits and the ready-made
// set-ups that hand such options to the process-wide logger group.

#include "common/log.h"

#include <boost/filesystem/path.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/utility/formatting_ostream_fwd.hpp>
#include <boost/optional.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace common::logging {

// Names a sink and indexes LoggerOptions::sinks.
enum class Loggers : std::int32_t {
    main_log_file = 0,
    stderr_stream = 1,
    stdout_stream = 2,
    verbose_log_file = 3,
};

// The five switches that select one of the 32 record layouts.
struct FormatterSettings {
    bool show_timestamp = true;
    bool show_channel = false;
    bool show_severity = true;
    bool show_function = true;
    bool show_thread_id = false;
};

struct SinkOptions {
    // Levels the sink admits; order carries no meaning.
    std::vector<attributes::SeverityLevel> severities;
    // Channels for which the sink admits trace records.
    std::unordered_set<std::string> custom_traces;
    FormatterSettings format_settings;
    // Whether the sink exists at all.
    bool enabled = false;
};

struct LoggerOptions {
    static constexpr std::size_t NUM_SINKS = 4;

    std::array<SinkOptions, NUM_SINKS> sinks;
    boost::filesystem::path log_directory;
    std::string main_log_prefix;
    std::string verbose_log_prefix;
};

class LoggerOptionsUtils {
public:
    // Option edits. Each works on the options alone and touches no sink. A kind
    // outside the four sinks is refused with std::invalid_argument, and then
    // nothing has been changed.

    // Appends the level to each listed sink that lacks it, enabling that sink.
    static void AddSeverity(LoggerOptions& options, attributes::SeverityLevel level,
                            const std::vector<Loggers>& kinds);
    // Erases the level from the listed sinks (all four when no list is given);
    // a sink left with no levels and no custom traces is disabled.
    static void RemoveSeverity(LoggerOptions& options, attributes::SeverityLevel level,
                               const boost::optional<std::vector<Loggers>>& kinds);
    // Inserts the channel into each listed sink's custom traces that lacks it,
    // enabling that sink.
    static void AddCustomTrace(LoggerOptions& options, const std::string& channel, const std::vector<Loggers>& kinds);
    // Erases the channel from the listed sinks (all four when no list is
    // given); a sink left with no levels and no custom traces is disabled.
    static void RemoveCustomTrace(LoggerOptions& options, const std::string& channel,
                                  boost::optional<std::vector<Loggers>>& kinds);

    // Ready-made set-ups.

    // The first call in the process applies the default options (warnings and
    // errors to standard error, message records to standard output); later
    // calls, also concurrent ones, return once those options are in force and
    // change nothing. A failure propagates and is not retried.
    static void SetDefaultLogOptions();
    // Server-style set-up with log files: consumes the once-only default
    // set-up, then always applies GetDefaultTarponLogOptions with the given
    // directory (created if missing) and file-name prefixes.
    static void SetDefaultTarponLogOptions(const std::string& log_directory, const std::string& main_log_prefix,
                                           const std::string& verbose_log_prefix, bool quiet, bool verbose_logging,
                                           const std::string& trace_list);
    // Server-style options; trace_list is split at commas into custom traces
    // of the verbose log file.
    static LoggerOptions GetDefaultTarponLogOptions(bool quiet, bool verbose_logging, const std::string& trace_list);
    static LoggerOptions GetDefaultInitData();
    // Creates the logger group if needed and switches the core's logging off.
    static void DisableAllLogs();
};

namespace expressions::detail {

// Writes the record's "Function" attribute shortened to a qualified name
// (return type, parameters and template arguments dropped), or nothing.
void format_pretty_function(const boost::log::record_view& record, boost::log::basic_formatting_ostream<char>& stream);

// The shortening itself, on a copy of a compiler's function signature.
std::string shorten_pretty_function(std::string text);

}  // namespace expressions::detail

}  // namespace common::logging
