/*
 * Builds and edits the plain option structs that say what each of the four log sinks admits, and
 * hands finished sets to the process-wide LoggerGroup, which turns them into sinks. The edits
 * change only the struct passed in, so they have no effect on output until that struct is applied.
 * The ready-made set-ups share one once-flag, which lets the default options be applied at most
 * once and keeps them from replacing a set-up that consumed the flag earlier. The last part is
 * independent of the options: it shortens function signatures while a record is being formatted.
 */
#include "common/logger_utils.h"

#include "common/logger.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace common::logging {

// Consumed by the first of the two default set-ups in the process.
std::once_flag is_initialised_flag;

namespace {

using attributes::SeverityLevel;

// Does no range check of its own, so kinds that come from a caller must have passed check_kinds
// first.
SinkOptions& sink_of(LoggerOptions& options, Loggers kind) { return options.sinks[static_cast<std::size_t>(kind)]; }

// Kinds index the sink array: one outside it is a caller's error, refused
// before anything is edited.
void check_kinds(const std::vector<Loggers>& kinds) {
    for (Loggers kind : kinds) {
        // The enumeration has a fixed 32-bit signed type and can hold any such value. Comparing it
        // signed catches negatives too: -1 is refused here, whereas sink_of would turn it into a
        // huge index.
        const auto value = static_cast<std::int32_t>(kind);
        if (value < 0 || value >= static_cast<std::int32_t>(LoggerOptions::NUM_SINKS)) {
            throw std::invalid_argument("invalid logger kind " + std::to_string(value) +
                                        ": expected 0 (main_log_file) to 3 (verbose_log_file)");
        }
    }
}

// No list means all four sinks, but a list that is present and empty means none, so the removal
// then changes nothing.
std::vector<Loggers> kinds_or_all(const boost::optional<std::vector<Loggers>>& kinds) {
    if (kinds) {
        check_kinds(*kinds);
        return *kinds;
    }
    return {Loggers::main_log_file, Loggers::stderr_stream, Loggers::stdout_stream, Loggers::verbose_log_file};
}

// Only ever switches a sink off. A sink that keeps one custom trace but no levels stays as it was,
// because the trace alone still gives it records to admit.
void disable_if_empty(SinkOptions& sink) {
    if (sink.severities.empty() && sink.custom_traces.empty()) {
        sink.enabled = false;
    }
}

// The arguments are five plain bools that the compiler cannot tell apart, so their order matters:
// switches(false, true, false, true, false) shows channel and function only.
FormatterSettings switches(bool timestamp, bool channel, bool severity, bool function, bool thread_id) {
    FormatterSettings settings;
    settings.show_timestamp = timestamp;
    settings.show_channel = channel;
    settings.show_severity = severity;
    settings.show_function = function;
    settings.show_thread_id = thread_id;
    return settings;
}

// Every comma separates two channel texts, taken as they stand.
std::unordered_set<std::string> split_trace_list(const std::string& trace_list) {
    std::vector<std::string> pieces;
    // Adjacent commas are not merged and blanks are not trimmed: "net,,db, net" gives "net", "",
    // "db" and " net". Exact duplicates collapse in the returned set.
    boost::algorithm::split(pieces, trace_list, boost::algorithm::is_any_of(","));
    return {pieces.begin(), pieces.end()};
}

}  // namespace

void LoggerOptionsUtils::AddSeverity(LoggerOptions& options, SeverityLevel level, const std::vector<Loggers>& kinds) {
    check_kinds(kinds);
    for (Loggers kind : kinds) {
        SinkOptions& sink = sink_of(options, kind);
        // The search keeps levels unique, so a kind listed twice has no further effect. A sink
        // that already has the level is left wholly alone, its enabled switch included.
        if (std::find(sink.severities.begin(), sink.severities.end(), level) == sink.severities.end()) {
            sink.enabled = true;
            sink.severities.push_back(level);
        }
    }
}

void LoggerOptionsUtils::RemoveSeverity(LoggerOptions& options, SeverityLevel level,
                                        const boost::optional<std::vector<Loggers>>& kinds) {
    for (Loggers kind : kinds_or_all(kinds)) {
        SinkOptions& sink = sink_of(options, kind);
        // std::remove only moves the kept levels to the front; erase then cuts off the tail. A
        // level that is absent leaves the list unchanged.
        sink.severities.erase(std::remove(sink.severities.begin(), sink.severities.end(), level),
                              sink.severities.end());
        disable_if_empty(sink);
    }
}

void LoggerOptionsUtils::AddCustomTrace(LoggerOptions& options, const std::string& channel,
                                        const std::vector<Loggers>& kinds) {
    check_kinds(kinds);
    for (Loggers kind : kinds) {
        SinkOptions& sink = sink_of(options, kind);
        if (sink.custom_traces.count(channel) == 0) {
            sink.enabled = true;
            sink.custom_traces.insert(channel);
        }
    }
}

void LoggerOptionsUtils::RemoveCustomTrace(LoggerOptions& options, const std::string& channel,
                                           boost::optional<std::vector<Loggers>>& kinds) {
    for (Loggers kind : kinds_or_all(kinds)) {
        SinkOptions& sink = sink_of(options, kind);
        // Erasing a channel that is not in the set does nothing, but the check for an empty sink
        // still runs.
        sink.custom_traces.erase(channel);
        disable_if_empty(sink);
    }
}

void LoggerOptionsUtils::SetDefaultLogOptions() {
    // The options are applied inside the once-only action, so that a caller
    // arriving meanwhile waits until they are in force. A failure still
    // consumes the flag: it is caught here and handed to this caller.
    std::exception_ptr failure;
    std::call_once(is_initialised_flag, [&failure] {
        try {
            LoggerOptions options;
            SinkOptions& std_err = sink_of(options, Loggers::stderr_stream);
            std_err.enabled = true;
            std_err.severities = {SeverityLevel::warning, SeverityLevel::error};
            std_err.format_settings = switches(false, true, false, true, false);
            SinkOptions& std_out = sink_of(options, Loggers::stdout_stream);
            std_out.enabled = true;
            std_out.severities = {SeverityLevel::message};
            std_out.format_settings = switches(false, false, false, false, false);
            Singleton<LoggerGroup>::instance().SetLoggerOptions(std::move(options));
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Only the caller whose thread ran the action can find an exception here. Callers that waited
    // or came later have their own null pointer and return normally, even if the set-up failed.
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void LoggerOptionsUtils::SetDefaultTarponLogOptions(const std::string& log_directory,
                                                    const std::string& main_log_prefix,
                                                    const std::string& verbose_log_prefix, bool quiet,
                                                    bool verbose_logging, const std::string& trace_list) {
    // The empty action uses up the flag, so a later SetDefaultLogOptions cannot replace the
    // options applied below. If a default set-up is running in another thread, this waits for it
    // to finish first. The flag does not cover the rest of the function, so two calls of it must
    // not overlap.
    std::call_once(is_initialised_flag, [] {});
    LoggerOptions options = GetDefaultTarponLogOptions(quiet, verbose_logging, trace_list);
    options.log_directory = log_directory;
    options.main_log_prefix = main_log_prefix;
    options.verbose_log_prefix = verbose_log_prefix;
    Singleton<LoggerGroup>::instance().SetLoggerOptions(std::move(options));
}

// Leaves the directory and both prefixes empty for the caller to fill in. With quiet set, standard
// output stays disabled while warnings and errors still reach standard error.
LoggerOptions LoggerOptionsUtils::GetDefaultTarponLogOptions(bool quiet, bool verbose_logging,
                                                             const std::string& trace_list) {
    LoggerOptions options;
    SinkOptions& main_log = sink_of(options, Loggers::main_log_file);
    main_log.enabled = true;
    main_log.severities = {SeverityLevel::message, SeverityLevel::info, SeverityLevel::warning, SeverityLevel::error};
    main_log.format_settings = switches(true, true, false, false, false);

    SinkOptions& std_err = sink_of(options, Loggers::stderr_stream);
    std_err.enabled = true;
    std_err.severities = {SeverityLevel::warning, SeverityLevel::error};
    std_err.format_settings = switches(false, true, false, true, false);

    SinkOptions& std_out = sink_of(options, Loggers::stdout_stream);
    std_out.format_settings = switches(false, false, false, false, false);
    if (!quiet) {
        std_out.enabled = true;
        std_out.severities = {SeverityLevel::message};
    }

    SinkOptions& verbose_log = sink_of(options, Loggers::verbose_log_file);
    // Verbose logging admits every level listed here, and trace records only through custom
    // traces. With verbose_logging false and trace_list "net,db", the file is enabled with no
    // levels and admits just the trace records of "net" and "db". With neither, it stays disabled.
    if (verbose_logging) {
        verbose_log.enabled = true;
        verbose_log.format_settings.show_channel = true;
        verbose_log.severities = {SeverityLevel::verbose, SeverityLevel::message, SeverityLevel::info,
                                  SeverityLevel::warning, SeverityLevel::error};
    } else if (trace_list.empty()) {
        return options;
    } else {
        verbose_log.enabled = true;
        verbose_log.format_settings.show_channel = true;
    }
    // Splitting an empty string would yield one empty channel name, so the set is left empty
    // instead.
    if (!trace_list.empty()) {
        verbose_log.custom_traces = split_trace_list(trace_list);
    }
    return options;
}

LoggerOptions LoggerOptionsUtils::GetDefaultInitData() {
    LoggerOptions options;
    options.main_log_prefix = "core";
    options.verbose_log_prefix = "core_verbose";

    // Both file sinks get a layout but stay disabled and without levels. A later AddSeverity or
    // AddCustomTrace on these options enables them, and this layout then applies.
    sink_of(options, Loggers::main_log_file).format_settings = switches(true, true, false, true, true);

    SinkOptions& std_err = sink_of(options, Loggers::stderr_stream);
    std_err.enabled = true;
    std_err.severities = {SeverityLevel::error, SeverityLevel::warning};
    std_err.format_settings = switches(false, true, false, true, true);

    SinkOptions& std_out = sink_of(options, Loggers::stdout_stream);
    std_out.enabled = true;
    std_out.severities = {SeverityLevel::info, SeverityLevel::message};
    std_out.format_settings = switches(false, true, false, true, true);

    sink_of(options, Loggers::verbose_log_file).format_settings = switches(true, true, false, true, true);
    return options;
}

void LoggerOptionsUtils::DisableAllLogs() {
    // Called for its side effect: the group's constructor runs before the switch is turned off,
    // not at some later first use. Applying options with an active sink afterwards turns logging
    // on again.
    Singleton<LoggerGroup>::instance();
    detail::logging_core()->set_logging_enabled(false);
}

namespace expressions::detail {

// The order of the cuts matters. "void ns::Table<int, char>::size(int) const" first loses
// everything from the parenthesis, then the template arguments, giving "void ns::Table<>::size",
// and last the return type, giving "ns::Table<>::size". Looking for the last blank before emptying
// the brackets would find the one after the comma and leave "char>::size". Text without a
// parenthesis is returned unchanged.
std::string shorten_pretty_function(std::string text) {
    if (text.empty()) {
        return text;
    }
    const auto paren = text.find('(');
    if (paren == std::string::npos) {
        return text;
    }
    text.erase(paren);
    if (text.empty()) {
        return text;
    }
    const auto first_open = text.find('<');
    if (first_open != std::string::npos) {
        const auto last_close = text.rfind('>');
        // A name with '<' but no '>', such as "ns::operator<<", has no arguments to drop and keeps
        // its brackets.
        if (last_close != std::string::npos) {
            if (last_close > first_open) {
                // Keep the outer brackets: "Table<T>::size" -> "Table<>::size".
                text.erase(first_open + 1, last_close - first_open - 1);
            } else {
                text.erase(first_open + 1);
            }
        }
    }
    // Drops the return type.
    const auto last_blank = text.rfind(' ');
    if (last_blank != std::string::npos) {
        text.erase(0, last_blank + 1);
    }
    return text;
}

void format_pretty_function(const boost::log::record_view& record, boost::log::basic_formatting_ostream<char>& stream) {
    // The result is empty when the record has no "Function" value or holds one of another type;
    // nothing is written then, and the rest of the line is unaffected.
    const auto function = boost::log::extract<std::string>(attributes::names::function(), record);
    if (!function) {
        return;
    }
    const std::string text = shorten_pretty_function(*function);
    if (!text.empty()) {
        stream << text;
    }
}

}  // namespace expressions::detail

}  // namespace common::logging
