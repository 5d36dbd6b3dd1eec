/*
 * Carries log records from a statement to Boost.Log and configures where they end up. A statement
 * opens a record on its channel's logger, where the filters decide at once whether it is wanted;
 * text is then streamed into it and push hands it to the core, which passes it to the sinks.
 * LoggerGroup owns up to four sinks, two on files and two on standard streams, and keeps them, the
 * core's filter and its enabled flag in step with m_options. SetLoggerOptions rebuilds the sinks,
 * while the severity and trace calls change filters on those that exist. The core is shared by the
 * whole process.
 */
#include "common/logger.h"

#include "common/format_options.h"
#include "common/sink_filters.h"
#include "common/timer.h"

#include <boost/filesystem/operations.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/keywords/auto_flush.hpp>
#include <boost/log/keywords/auto_newline_mode.hpp>
#include <boost/log/keywords/channel.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/make_shared.hpp>

#include <ctime>
#include <iostream>
#include <stdexcept>
#include <utility>

namespace common::logging {

namespace attributes {

namespace {
// One table serves both directions of the conversion, so a level and its name cannot drift apart.
// A new level needs an entry here to be printed and parsed.
struct LevelText {
    SeverityLevel level;
    const char* text;
};
constexpr LevelText LEVEL_TEXTS[] = {
    {SeverityLevel::trace, "trace"}, {SeverityLevel::verbose, "verbose"}, {SeverityLevel::message, "message"},
    {SeverityLevel::info, "info"},   {SeverityLevel::warning, "warning"}, {SeverityLevel::error, "error"},
};
}  // namespace

// The result points to a string literal and stays valid for good. A value without an entry gives
// "unknown" instead of failing.
const char* to_string(SeverityLevel level) {
    for (const auto& entry : LEVEL_TEXTS) {
        if (entry.level == level) {
            return entry.text;
        }
    }
    return "unknown";
}

// The match is exact and case-sensitive: "warning" is found, "Warning" throws. "unknown", the
// fallback of to_string, is not accepted either.
SeverityLevel get_severity_by_name(const std::string& name) {
    for (const auto& entry : LEVEL_TEXTS) {
        if (name == entry.text) {
            return entry.level;
        }
    }
    throw std::runtime_error("unable to find severity for string: " + name);
}

namespace names {
const boost::log::attribute_name& function() {
    // Built on the first call, so it can be used during static initialisation, and the name is
    // registered with Boost.Log just once.
    static const boost::log::attribute_name name("Function");
    return name;
}
}  // namespace names

}  // namespace attributes

namespace {
// The level given here is the logger's default. open_record overrides it for each record, while
// probe relies on it.
BoostLoggerWrapper make_logger(const char* channel, attributes::SeverityLevel level) {
    return BoostLoggerWrapper(boost::log::keywords::channel = std::string(channel),
                              boost::log::keywords::severity = level);
}
}  // namespace

// The body of each of these definitions runs once, when the logger is first fetched through its
// get().
BOOST_LOG_GLOBAL_LOGGER_INIT(verbose, BoostLoggerWrapper) {
    return make_logger("verbose", attributes::SeverityLevel::verbose);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(info, BoostLoggerWrapper) { return make_logger("info", attributes::SeverityLevel::info); }
BOOST_LOG_GLOBAL_LOGGER_INIT(message, BoostLoggerWrapper) {
    return make_logger("message", attributes::SeverityLevel::message);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(warning, BoostLoggerWrapper) {
    return make_logger("warning", attributes::SeverityLevel::warning);
}
BOOST_LOG_GLOBAL_LOGGER_INIT(error, BoostLoggerWrapper) {
    return make_logger("error", attributes::SeverityLevel::error);
}
// This channel defaults to the lowest level, so probe(Channel::custom) asks whether a trace record
// would be written.
BOOST_LOG_GLOBAL_LOGGER_INIT(custom, BoostLoggerWrapper) {
    return make_logger("custom", attributes::SeverityLevel::trace);
}

// ---------------------------------------------------------------------------
// The log statement of common/log.h.

namespace detail {

// Boost.Log makes its core and its global loggers under a once-only guard
// whose fast path is a plain read; reaching them through function-local
// statics gives every later use a well-defined happens-before.
// The copy is never destroyed, so statements written by static destructors at
// exit still find it.
const boost::log::core_ptr& logging_core() {
    static const boost::log::core_ptr* const core = new boost::log::core_ptr(boost::log::core::get());
    return *core;
}

// Keeps an opened record together with the stream that fills it. It lives on the heap because the
// stream refers to the record beside it: moving an OpenRecord moves the pointer alone, and that
// reference stays valid.
struct OpenRecordImpl {
    OpenRecordImpl(BoostLoggerWrapper& source, boost::log::record&& opened)
        : logger(source), record(std::move(opened)), stream(record) {}

    // A plain reference is enough, since the loggers handed out by logger_of are never destroyed.
    BoostLoggerWrapper& logger;
    boost::log::record record;
    // Declared after the record: it detaches from it before the record goes.
    boost::log::record_ostream stream;
};

namespace {
// Copies of the channel loggers that are never destroyed: Boost.Log's global
// loggers go at exit, while a library thread may still write a record.
BoostLoggerWrapper* logger_of(Channel channel) {
    // Makes sure the core's lasting copy exists before any logger is built.
    logging_core();
    // Each case has its own static, so a channel's logger is built when that channel is first
    // used, and the language guarantees that concurrent first uses build it once.
    switch (channel) {
        case Channel::verbose: {
            static BoostLoggerWrapper* const logger = new BoostLoggerWrapper(logging::verbose::get());
            return logger;
        }
        case Channel::info: {
            static BoostLoggerWrapper* const logger = new BoostLoggerWrapper(logging::info::get());
            return logger;
        }
        case Channel::message: {
            static BoostLoggerWrapper* const logger = new BoostLoggerWrapper(logging::message::get());
            return logger;
        }
        case Channel::warning: {
            static BoostLoggerWrapper* const logger = new BoostLoggerWrapper(logging::warning::get());
            return logger;
        }
        case Channel::error: {
            static BoostLoggerWrapper* const logger = new BoostLoggerWrapper(logging::error::get());
            return logger;
        }
        case Channel::custom: {
            static BoostLoggerWrapper* const logger = new BoostLoggerWrapper(logging::custom::get());
            return logger;
        }
    }
    // Reached for a value outside the enumeration; open_record and probe treat the null pointer as
    // logging switched off.
    return nullptr;
}
}  // namespace

void make_ready_for_exit() noexcept {
    try {
        logging_core();
        // All channels are listed, because one left out would build its logger at its first
        // statement, possibly after the static objects that are meant to outlive it by none.
        for (Channel channel : {Channel::verbose, Channel::info, Channel::message, Channel::warning, Channel::error,
                                Channel::custom}) {
            logger_of(channel);
        }
        // Severity loggers keep the level of the record being opened in a
        // per-thread slot of a Boost.Log singleton that is made on first use.
        boost::log::sources::aux::get_severity_level();
    } catch (...) {
        // Logging then works as before; only the order at exit is not assured.
    }
}

// These members are defined here and not in the header because destroying the unique_ptr needs the
// complete OpenRecordImpl, which the header merely declares.
OpenRecord::OpenRecord() noexcept = default;
OpenRecord::OpenRecord(std::unique_ptr<OpenRecordImpl> impl) noexcept : m_impl(std::move(impl)) {}
OpenRecord::OpenRecord(OpenRecord&&) noexcept = default;
OpenRecord& OpenRecord::operator=(OpenRecord&&) noexcept = default;
OpenRecord::~OpenRecord() = default;

// The record must not be empty, as the pointer is not tested. The log macro ensures this by
// testing the record before it streams.
std::ostream& OpenRecord::stream() { return m_impl->stream.stream(); }

// Runs as the step expression of the macro's for loop. Since the record is empty afterwards, the
// loop's condition fails and the statement's body runs exactly once. On an empty record the call
// does nothing.
void OpenRecord::push(const char* function) noexcept {
    if (!m_impl) {
        return;
    }
    try {
        // The order matters: flushing moves buffered text into the record's message, and detaching
        // makes the stream let go of the record before it is moved away below.
        m_impl->stream.flush();
        m_impl->stream.detach_from_record();
        // Added after the filters have run, so a filter cannot select by function, but a formatter
        // can print it. Records that were turned down never pay for building this string.
        m_impl->record.attribute_values().insert(
            attributes::names::function(), boost::log::attributes::make_attribute_value(std::string(function)));
        m_impl->logger.push_record(std::move(m_impl->record));
    } catch (...) {
        // A statement never throws into the code that logs; the record is lost.
    }
    // Outside the try block, so that the record is emptied after a failure too; otherwise the
    // macro's loop would go round again.
    m_impl.reset();
}

// An unknown channel, a refusal by the filters and an exception all give the same empty record, on
// which the macro skips its body. The message's operands are then not evaluated at all.
OpenRecord open_record(Channel channel, attributes::SeverityLevel level) noexcept {
    try {
        BoostLoggerWrapper* logger = logger_of(channel);
        if (logger == nullptr) {
            return {};
        }
        // The logger checks the core's enabled flag before it takes its lock.
        boost::log::record record = logger->open_record(boost::log::keywords::severity = level);
        // The record is empty when logging is disabled, the core's filter rejects it or no sink
        // accepts it.
        if (!record) {
            return {};
        }
        return OpenRecord(std::make_unique<OpenRecordImpl>(*logger, std::move(record)));
    } catch (...) {
        return {};
    }
}

// False covers both a record that nobody takes and a failure while asking.
bool probe(Channel channel) noexcept {
    try {
        BoostLoggerWrapper* logger = logger_of(channel);
        // Opened at the logger's default severity and dropped unpushed.
        return logger != nullptr && static_cast<bool>(logger->open_record());
    } catch (...) {
        return false;
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The log-file backend.

LogFileBackend::LogFileBackend(boost::filesystem::path directory, std::string prefix, std::uintmax_t rotation_size)
        : m_directory(std::move(directory)), m_prefix(std::move(prefix)), m_rotation_size(rotation_size) {}

// Writes one formatted record and opens or changes the file when needed. The file is opened at the
// first record, not at construction, so a sink can be set up before its directory exists. Both
// exceptions end in the handler set on the sink: that record's text is lost, and the next record
// tries again with a newly opened file.
void LogFileBackend::consume(const boost::log::record_view&, const string_type& message) {
    // Every record ends in a line break without doubling one already there; an empty message
    // counts as 1 byte.
    const bool add_line_break = message.empty() || message.back() != '\n';
    const std::uintmax_t size = message.size() + (add_line_break ? 1 : 0);
    // With a limit of 100 and 90 bytes written, a record of 10 still fits and one of 11 starts a
    // new file. The test for m_written > 0 lets a record larger than the limit go whole into a
    // fresh file instead of changing files without end.
    if (m_file.is_open() && m_written > 0 && m_written + size > m_rotation_size) {
        m_file.close();
    }
    if (!m_file.is_open()) {
        const boost::filesystem::path path = m_directory / free_file_name();
        // Drops error flags left by an earlier failed open or write, so the new attempt starts
        // from a good state.
        m_file.clear();
        // Append mode as a second guard: a file that another process made
        // under the same name in the meantime is added to, never truncated.
        m_file.open(path.string(), std::ios_base::out | std::ios_base::app | std::ios_base::binary);
        if (!m_file.is_open()) {
            throw std::runtime_error("cannot open log file " + path.string());
        }
        // Counts what this backend writes to the file, not what the file may already hold.
        m_written = 0;
    }
    m_file.write(message.data(), static_cast<std::streamsize>(message.size()));
    if (add_line_break) {
        m_file.put('\n');
    }
    // Flushing each record brings a write error to light while the record it belongs to is still
    // at hand, and leaves no finished record waiting in the stream's buffer.
    m_file.flush();
    if (!m_file) {
        // Closing makes the next record take the opening path above, with a new file name and a
        // count of zero.
        m_file.close();
        throw std::runtime_error("cannot write log file");
    }
    m_written += size;
}

// The stamp has a resolution of one second, so two files begun within the same second would share
// a name. The counter tells them apart: "app_log-<stamp>.log", then "app_log-<stamp>_1.log", then
// "_2". If the existence check itself fails, it reports false and the current name is used.
boost::filesystem::path LogFileBackend::free_file_name() const {
    const std::time_t now = std::time(nullptr);
    const std::tm local = common::localtime_threadsafe(&now);
    char stamp[32] = {};
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &local);
    const std::string stem = m_prefix + "_log-" + stamp;
    boost::filesystem::path name = stem + ".log";
    boost::system::error_code ignored;
    for (unsigned counter = 1; boost::filesystem::exists(m_directory / name, ignored); ++counter) {
        name = stem + "_" + std::to_string(counter) + ".log";
    }
    return name;
}

// ---------------------------------------------------------------------------
// The logger group.

namespace {

// A failing sink loses its text; the statement that logged carries on.
template <typename SinkPtr>
void suppress_sink_failures(const SinkPtr& sink) {
    sink->set_exception_handler(boost::log::make_exception_suppressor());
}

}  // namespace

// This handler covers exceptions raised in the core outside a sink, for example in a filter; each
// sink gets its own when it is created. It applies to the whole process, not just to this group.
LoggerGroup::LoggerGroup() {
    detail::logging_core()->set_exception_handler(boost::log::make_exception_suppressor());
}

LoggerGroup::~LoggerGroup() = default;

// Starts from nothing: the old sinks are detached first, so none of them keeps writing beside its
// replacement. Formatters, directory and prefixes take effect here, since sinks are always new on
// this path.
void LoggerGroup::SetLoggerOptions(LoggerOptions&& options) {
    removeSink(m_main_log_file_sink);
    removeSink(m_stderr_sink);
    removeSink(m_stdout_sink);
    removeSink(m_verbose_log_file_sink);

    // Copied, not moved, although the parameter is an rvalue reference: the lists inside the local
    // options are moved into the sinks below, while m_options must stay complete for later
    // updates.
    m_options = options;

    // Attributes already present stay, so the line counter is not restarted.
    boost::log::add_common_attributes();

    auto core = detail::logging_core();
    // Built before the sinks take the lists out of the options, as the filter is derived from the
    // same options.
    core->set_filter(DefineGlobalFilter(options));

    auto& sinks = options.sinks;
    // A disabled entry leaves its slot null. Building a file sink does not touch the disk, which
    // is why the directory can be created further down.
    m_main_log_file_sink = createFileSink(options.log_directory, options.main_log_prefix,
                                          std::move(sinks[static_cast<std::size_t>(Loggers::main_log_file)]));
    m_stderr_sink = createStreamSink(std::move(sinks[static_cast<std::size_t>(Loggers::stderr_stream)]), &std::cerr);
    m_stdout_sink = createStreamSink(std::move(sinks[static_cast<std::size_t>(Loggers::stdout_stream)]), &std::cout);
    m_verbose_log_file_sink = createFileSink(options.log_directory, options.verbose_log_prefix,
                                             std::move(sinks[static_cast<std::size_t>(Loggers::verbose_log_file)]));

    // Any existing path, directory or not, is left alone; a file sink that
    // cannot open its file loses its records.
    if (!options.log_directory.empty() && !boost::filesystem::exists(options.log_directory)) {
        boost::filesystem::create_directories(options.log_directory);
    }

    // With no active sink the core is switched off, so a statement ends at the flag check and
    // builds no message.
    core->set_logging_enabled(isLoggingActive());
}

LoggerOptions LoggerGroup::GetLoggerOptions() const { return m_options; }

// A kind counts when it has both a sink and its enabled flag, as either can be present alone:
// RemoveSinks drops the sinks but leaves the flags in m_options, and an update with a flag
// switched off leaves an existing sink in its slot.
bool LoggerGroup::isLoggingActive() const {
    const auto enabled = [this](Loggers kind) { return m_options.sinks[static_cast<std::size_t>(kind)].enabled; };
    return (m_main_log_file_sink && enabled(Loggers::main_log_file)) ||
           (m_verbose_log_file_sink && enabled(Loggers::verbose_log_file)) ||
           (m_stdout_sink && enabled(Loggers::stdout_stream)) || (m_stderr_sink && enabled(Loggers::stderr_stream));
}

// m_options is kept, so a later severity or trace change creates the enabled sinks again.
void LoggerGroup::RemoveSinks() {
    removeSink(m_main_log_file_sink);
    removeSink(m_stderr_sink);
    removeSink(m_stdout_sink);
    removeSink(m_verbose_log_file_sink);
    // Needed because a core without sinks falls back on Boost.Log's default sink, which would
    // print the records; the filter rejects them before that.
    detail::logging_core()->set_filter(DefineRejectFilter());
}

// Edits a copy, so an exception during the edit leaves m_options and the running filters
// unchanged. The other three calls of this kind work the same way, and updateSeverityFilters puts
// the result into force.
void LoggerGroup::AddSeverity(attributes::SeverityLevel level, std::vector<Loggers>& kinds) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::AddSeverity(options, level, kinds);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::RemoveSeverity(attributes::SeverityLevel level, boost::optional<std::vector<Loggers>>& kinds) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::RemoveSeverity(options, level, kinds);
    updateSeverityFilters(std::move(options));
}

// Traces take the same route as severities because a sink's filter is set from both lists
// together.
void LoggerGroup::AddCustomTrace(const std::string& channel, std::vector<Loggers>& kinds) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::AddCustomTrace(options, channel, kinds);
    updateSeverityFilters(std::move(options));
}

void LoggerGroup::RemoveCustomTrace(std::string& channel, boost::optional<std::vector<Loggers>>& kinds) {
    LoggerOptions options = m_options;
    LoggerOptionsUtils::RemoveCustomTrace(options, channel, kinds);
    updateSeverityFilters(std::move(options));
}

std::unique_ptr<LoggerGroup::StreamSinkWrapper> LoggerGroup::createStreamSink(SinkOptions&& options,
                                                                              std::ostream* stream) {
    // The null result means "no sink" to isLoggingActive, removeSink and the update functions.
    if (!options.enabled) {
        return {};
    }
    namespace keywords = boost::log::keywords;
    auto backend = boost::make_shared<boost::log::sinks::basic_text_ostream_backend<char>>(
        keywords::auto_flush = true,
        keywords::auto_newline_mode = boost::log::sinks::auto_newline_mode::insert_if_missing);
    auto sink = boost::make_shared<StreamSink>(backend);
    sink->set_formatter(CreateLogFormatters(options.format_settings));
    // The backend wants a shared pointer, but the standard streams are not ours to delete, so the
    // deleter does nothing.
    backend->add_stream(boost::shared_ptr<std::ostream>(stream, null_deleter()));
    suppress_sink_failures(sink);
    SinkFiltersUtils<StreamSink>::SetFiltersForSink(sink, std::move(options.severities),
                                                    std::move(options.custom_traces));
    // Attached last, so that no record reaches a half-configured sink.
    detail::logging_core()->add_sink(sink);
    // The wrapper shares the sink with the core, so that its filters can be changed and it can be
    // detached later.
    return std::make_unique<StreamSinkWrapper>(StreamSinkWrapper{sink});
}

std::unique_ptr<LoggerGroup::FileSinkWrapper> LoggerGroup::createFileSink(const boost::filesystem::path& directory,
                                                                          const std::string& prefix,
                                                                          SinkOptions&& options) {
    if (!options.enabled) {
        return {};
    }
    // The limit goes to the backend, which decides on a new file while writing.
    auto backend = boost::make_shared<LogFileBackend>(directory, prefix, FILE_ROTATION_SIZE);
    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(CreateLogFormatters(options.format_settings));
    suppress_sink_failures(sink);
    SinkFiltersUtils<FileSink>::SetFiltersForSink(sink, std::move(options.severities),
                                                  std::move(options.custom_traces));
    detail::logging_core()->add_sink(sink);
    return std::make_unique<FileSinkWrapper>(FileSinkWrapper{sink});
}

// Replaces the filters of an existing sink in place, so its open file and byte count carry on. The
// directory, prefix and format settings are used just when the slot is empty and a sink must be
// created.
void LoggerGroup::updateFileSink(Loggers kind, const boost::filesystem::path& directory, const std::string& prefix,
                                 SinkOptions&& options) {
    std::unique_ptr<FileSinkWrapper>* slot = nullptr;
    if (kind == Loggers::main_log_file) {
        slot = &m_main_log_file_sink;
    } else if (kind == Loggers::verbose_log_file) {
        slot = &m_verbose_log_file_sink;
    } else {
        // A stream kind has no file slot; the call reports this through the normal log and changes
        // nothing.
        ZAV_LOG_ERROR << "Failed to update file sink - received wrong logger type";
        return;
    }
    if (!options.enabled) {
        return;
    }
    if (*slot) {
        SinkFiltersUtils<FileSink>::SetFiltersForSink((*slot)->sink, std::move(options.severities),
                                                      std::move(options.custom_traces));
    } else {
        *slot = createFileSink(directory, prefix, std::move(options));
    }
}

// The counterpart for the two standard streams: an existing sink gets new filters, and an empty
// slot gets a new sink on the stream that belongs to the kind.
void LoggerGroup::updateStreamSink(Loggers kind, SinkOptions&& options) {
    std::unique_ptr<StreamSinkWrapper>* slot = nullptr;
    std::ostream* stream = nullptr;
    if (kind == Loggers::stderr_stream) {
        slot = &m_stderr_sink;
        stream = &std::cerr;
    } else if (kind == Loggers::stdout_stream) {
        slot = &m_stdout_sink;
        stream = &std::cout;
    } else {
        ZAV_LOG_ERROR << "Failed to update stream sink - received wrong logger type";
        return;
    }
    if (!options.enabled) {
        return;
    }
    if (*slot) {
        SinkFiltersUtils<StreamSink>::SetFiltersForSink((*slot)->sink, std::move(options.severities),
                                                        std::move(options.custom_traces));
    } else {
        *slot = createStreamSink(std::move(options), stream);
    }
}

// Puts edited options into force without detaching the sinks. The options are copied into
// m_options first, because the calls below move the lists out of the local object.
void LoggerGroup::updateSeverityFilters(LoggerOptions&& options) {
    m_options = options;
    auto core = detail::logging_core();
    core->set_filter(DefineGlobalFilter(options));
    auto& sinks = options.sinks;
    updateFileSink(Loggers::main_log_file, options.log_directory, options.main_log_prefix,
                   std::move(sinks[static_cast<std::size_t>(Loggers::main_log_file)]));
    updateFileSink(Loggers::verbose_log_file, options.log_directory, options.verbose_log_prefix,
                   std::move(sinks[static_cast<std::size_t>(Loggers::verbose_log_file)]));
    updateStreamSink(Loggers::stderr_stream, std::move(sinks[static_cast<std::size_t>(Loggers::stderr_stream)]));
    updateStreamSink(Loggers::stdout_stream, std::move(sinks[static_cast<std::size_t>(Loggers::stdout_stream)]));
    // Worked out again at the end, since an update may have filled an empty slot and logging that
    // was off must then be switched on.
    core->set_logging_enabled(isLoggingActive());
}

// Does nothing for an empty slot, so it can be called repeatedly. The sink is detached from the
// core first: the core shares ownership, and resetting the slot alone would leave the sink
// attached.
template <typename WrapperT>
void LoggerGroup::removeSink(std::unique_ptr<WrapperT>& slot) {
    if (slot) {
        detail::logging_core()->remove_sink(slot->sink);
        slot.reset();
    }
}

}  // namespace common::logging
