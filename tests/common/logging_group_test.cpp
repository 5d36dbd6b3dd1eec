// The logger group: sinks on the standard streams and in log files, the core
// filter and switch. Each test configures a group of its own and removes its
// sinks afterwards; the core is process-wide, so these tests have their own
// executable.

#include "common/log.h"
#include "common/logger.h"
#include "tests/common/logging_capture.h"

#include "tests/common/std_capture.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/log/core/core.hpp>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using common::logging::LoggerGroup;
using common::logging::LoggerOptions;
using common::logging::Loggers;
using common::logging::SinkOptions;
using common::logging::attributes::SeverityLevel;

// Returns a reference into the caller's options, so assigning to the result changes that slot. The
// kind is used as an index unchecked and must be one of the four sinks.
SinkOptions& sink(LoggerOptions& options, Loggers kind) { return options.sinks[static_cast<int>(kind)]; }

SinkOptions sink_options(std::vector<SeverityLevel> levels, bool channel, bool function) {
    SinkOptions options;
    // Sinks start out disabled, so a severity list alone would produce no output.
    options.enabled = true;
    options.severities = std::move(levels);
    // The switches are set by position. The second is the channel and the fourth the function;
    // timestamp, severity and thread id stay off, which keeps the expected lines free of changing
    // text.
    options.format_settings = {false, channel, false, function, false};
    return options;
}

using logging_test::capture;
using logging_test::Output;

// The function names of these helpers appear in the output, for example "{anonymous}::log_error:
// ". Renaming one, or logging straight from a test body, changes the expected lines.
void log_error(const std::string& text) { ZAV_LOG_ERROR << text; }
void log_warning(const std::string& text) { ZAV_LOG_WARNING << text; }
void log_info(const std::string& text) { ZAV_LOG_INFO << text; }
void log_message(const std::string& text) { ZAV_LOG_MESSAGE << text; }

// Whether text has the shape of pattern, where each '#' stands for one digit.
bool fits(const std::string& text, const std::string& pattern) {
    // Equal lengths are required first, so one index is valid for both strings in the loop.
    // "##:##" fits "07:08" but not "7:08".
    if (text.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast is needed because isdigit() is undefined for negative values, which a plain
        // char may hold.
        const bool ok = pattern[i] == '#' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == pattern[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Lists the direct entries of a directory, subdirectories included, without descending. The
// directory must exist, as the iterator throws otherwise.
std::vector<fs::path> files_in(const fs::path& directory) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        files.push_back(entry.path());
    }
    // Directory iteration has no fixed order; sorting makes the result repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

std::string contents_of(const std::vector<fs::path>& files) {
    std::string all;
    for (const auto& file : files) {
        std::ifstream in(file.string());
        std::ostringstream text;
        // Streaming an empty file's buffer sets the fail bit on the target. That does no harm,
        // because the string stream is new for each file and simply stays empty.
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

class LoggerGroupTest : public testing::Test {
protected:
    void SetUp() override {
        // Each percent sign is replaced by a random hexadecimal digit, so test runs do not share a
        // directory. Only the path is chosen here; the directory appears when the group or the
        // test creates it.
        m_directory = fs::temp_directory_path() / fs::unique_path("logger-group-%%%%-%%%%-%%%%");
    }
    void TearDown() override {
        // The sinks go first, so no log file is still in use when the directory is deleted.
        m_group.RemoveSinks();
        // The filter and the switch belong to the process-wide core, not to the group.
        // AllDisabledSwitchesLoggingOff, for one, leaves logging off, and later tests would stay
        // silent without this reset.
        boost::log::core::get()->reset_filter();
        boost::log::core::get()->set_logging_enabled(true);
        boost::system::error_code ignored;
        // The overload with an error code does not throw, so a failed removal cannot fail a test.
        // For tests that never created the directory there is nothing to remove.
        fs::remove_all(m_directory, ignored);
    }

    // Standard error takes warnings and errors as "[zav/<channel>] <function>: ".
    static LoggerOptions stderr_only() {
        LoggerOptions options;
        sink(options, Loggers::stderr_stream) = sink_options({SeverityLevel::warning, SeverityLevel::error}, true, true);
        return options;
    }

    // The options that the library's default set-up applies, taken from the
    // group it configures; that group's sinks go, so only the test's writes.
    static LoggerOptions defaults() {
        common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
        // This must be a reference, so that the sinks are removed from the shared group itself.
        auto& configured = common::Singleton<LoggerGroup>::instance();
        // If these sinks stayed on the core, a record logged after m_group is configured with the
        // same options would be written twice. Removing them leaves the stored options in place,
        // which the next line returns.
        configured.RemoveSinks();
        return configured.GetLoggerOptions();
    }

    LoggerOptions main_file(const std::string& prefix, const fs::path& directory) {
        LoggerOptions options;
        options.log_directory = directory;
        options.main_log_prefix = prefix;
        // Channel and function are off, so a file holds the bare messages, one per line. The tests
        // rely on this when they compare contents and count bytes.
        sink(options, Loggers::main_log_file) = sink_options({SeverityLevel::error}, false, false);
        return options;
    }

    LoggerGroup m_group;
    fs::path m_directory;
};

TEST_F(LoggerGroupTest, FreshGroupIsInactive) {
    EXPECT_FALSE(m_group.isLoggingActive());
    const LoggerOptions options = m_group.GetLoggerOptions();
    for (const auto& s : options.sinks) {
        EXPECT_FALSE(s.enabled);
    }
}

TEST_F(LoggerGroupTest, StandardErrorSinkWritesOnlyItsLevels) {
    m_group.SetLoggerOptions(stderr_only());
    EXPECT_TRUE(m_group.isLoggingActive());
    EXPECT_TRUE(m_group.GetLoggerOptions().sinks[1].enabled);
    // The error must arrive on standard error and the info line nowhere, since info is not in the
    // sink's list and no other sink is enabled.
    Output output = capture([] {
        log_error("broken");
        log_info("chatter");
    });
    EXPECT_EQ(output.err, "[zav/error] {anonymous}::log_error: broken\n");
    EXPECT_EQ(output.out, "");
}

TEST_F(LoggerGroupTest, AllDisabledSwitchesLoggingOff) {
    m_group.SetLoggerOptions(stderr_only());
    // Logging is switched on first, so the checks below see a real change and not just the state
    // of a new group.
    m_group.SetLoggerOptions(LoggerOptions{});
    EXPECT_FALSE(m_group.isLoggingActive());
    EXPECT_FALSE(boost::log::core::get()->get_logging_enabled());
    int evaluations = 0;
    // The counter shows that the macro skips its streamed operands when logging is off. Code must
    // not rely on side effects inside a log statement.
    Output output = capture([&] { ZAV_LOG_ERROR << ++evaluations; });
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(evaluations, 0);
}

TEST_F(LoggerGroupTest, SettingOptionsAgainReplacesSinksAndKeepsCountingLines) {
    logging_test::CapturedRecords captured;
    m_group.SetLoggerOptions(stderr_only());
    // Had the first call's sink survived, "once" would appear twice in the output.
    m_group.SetLoggerOptions(stderr_only());
    Output output = capture([] { log_error("once"); });
    EXPECT_EQ(output.err, "[zav/error] {anonymous}::log_error: once\n");
    m_group.SetLoggerOptions(stderr_only());
    capture([] { log_error("twice"); });
    const auto records = captured.records();
    ASSERT_EQ(records.size(), 2U);
    ASSERT_TRUE(records[0].line_id && records[1].line_id);
    // Another set-up lies between the two records, yet their line ids are consecutive. Replacing
    // the sinks must not restart the count.
    EXPECT_EQ(*records[1].line_id, *records[0].line_id + 1);
}

TEST_F(LoggerGroupTest, RemoveSinksSilencesEverything) {
    m_group.SetLoggerOptions(defaults());
    m_group.RemoveSinks();
    // Removing sinks is not the same as disabling logging: the core's switch stays on, and the
    // probe still reports that an error would go nowhere.
    EXPECT_TRUE(boost::log::core::get()->get_logging_enabled());
    EXPECT_FALSE(common::logging::detail::probe(common::logging::detail::Channel::error));
    Output output = capture([] {
        log_error("gone");
        log_message("gone too");
    });
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "");
}

TEST_F(LoggerGroupTest, RemovingBothLevelsOfStandardErrorKeepsStandardOutput) {
    m_group.SetLoggerOptions(defaults());
    // An empty optional means every sink, not none.
    boost::optional<std::vector<Loggers>> all;
    m_group.RemoveSeverity(SeverityLevel::warning, all);
    // This takes the last level from the standard-error sink, which then becomes disabled.
    // Standard output keeps its message level, and that layout adds nothing around the text, hence
    // the plain "kept".
    m_group.RemoveSeverity(SeverityLevel::error, all);
    EXPECT_FALSE(m_group.GetLoggerOptions().sinks[1].enabled);
    Output output = capture([] {
        log_error("dropped");
        log_warning("dropped");
        log_message("kept");
    });
    EXPECT_EQ(output.err, "");
    EXPECT_EQ(output.out, "kept\n");
}

TEST_F(LoggerGroupTest, EditsUpdateFiltersAndCreateMissingSinks) {
    m_group.SetLoggerOptions(stderr_only());
    std::vector<Loggers> std_out{Loggers::stdout_stream};
    // No standard-output sink exists yet, so the edit has to enable and create one. The next edit
    // finds a live sink and has to update its filter instead.
    m_group.AddSeverity(SeverityLevel::info, std_out);
    std::vector<Loggers> std_err{Loggers::stderr_stream};
    m_group.AddSeverity(SeverityLevel::info, std_err);
    Output output = capture([] { log_info("hello"); });
    // The new standard-output sink has the default switches.
    EXPECT_TRUE(fits(output.out, "####-##-## ##:##:##.###### {info} {anonymous}::log_info: hello\n")) << output.out;
    EXPECT_EQ(output.err, "[zav/info] {anonymous}::log_info: hello\n");

    // An invalid kind must throw before anything changes. The check after it confirms that the
    // standard-output sink still lists info alone.
    std::vector<Loggers> bad{static_cast<Loggers>(7)};
    EXPECT_THROW(m_group.AddSeverity(SeverityLevel::verbose, bad), std::invalid_argument);
    EXPECT_EQ(m_group.GetLoggerOptions().sinks[2].severities, std::vector<SeverityLevel>{SeverityLevel::info});
}

TEST_F(LoggerGroupTest, LogFileNameAndMissingDirectory) {
    // Two levels are missing below a directory that does not exist either, so creating just the
    // last one would not be enough.
    const fs::path directory = m_directory / "nested" / "logs";
    m_group.SetLoggerOptions(main_file("run", directory));
    ASSERT_TRUE(fs::is_directory(directory));
    // The directory is made at set-up, but the file waits for its first record. A run that logs
    // nothing leaves no empty file.
    EXPECT_TRUE(files_in(directory).empty()) << "a file was opened before its first record";
    log_error("into the file");
    const auto files = files_in(directory);
    ASSERT_EQ(files.size(), 1U);
    // The name is the prefix, "_log-", then date and time, as in run_log-2024-03-05_07-08-09.log.
    EXPECT_TRUE(fits(files[0].filename().string(), "run_log-####-##-##_##-##-##.log")) << files[0];
    EXPECT_EQ(contents_of(files), "into the file\n");
}

TEST_F(LoggerGroupTest, PercentSignsInPrefixAndDirectoryStayLiteral) {
    // Boost.Log expands percent sequences in file name patterns, and "%d" stands for the day of
    // the month. Without escaping, the directory "50%d" would become something like "5005".
    const fs::path directory = m_directory / "50%d";
    m_group.SetLoggerOptions(main_file("100%", directory));
    log_error("percent");
    // The parent must hold one entry, the literal directory. An expanded name would show up as a
    // different or second entry.
    ASSERT_EQ(files_in(m_directory).size(), 1U) << "records went to another directory";
    const auto files = files_in(directory);
    ASSERT_EQ(files.size(), 1U);
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    EXPECT_EQ(files[0].filename().string().rfind("100%_log-", 0), 0U) << files[0];
}

// A file opened again within the same second must not lose what it held.
TEST_F(LoggerGroupTest, ReopeningKeepsEarlierRecords) {
    m_group.SetLoggerOptions(main_file("again", m_directory));
    log_error("first set-up");
    // Both set-ups usually fall within one second and so produce the same time stamp. The test
    // reads whatever files result and asks just that both records are there.
    m_group.SetLoggerOptions(main_file("again", m_directory));
    log_error("second set-up");
    const std::string all = contents_of(files_in(m_directory));
    EXPECT_NE(all.find("first set-up\n"), std::string::npos) << all;
    EXPECT_NE(all.find("second set-up\n"), std::string::npos) << all;
}

// Rotations within one second give new files, each within the limit, and lose
// nothing; a later set-up in the same second starts a file of its own.
TEST_F(LoggerGroupTest, RotationKeepsEveryFileWithinItsLimitAndLosesNoRecord) {
    m_group.SetLoggerOptions(main_file("big", m_directory));
    const std::string payload(16 * 1024, 'x');
    // Each record takes 16385 bytes, the payload and its newline. Three limits' worth of payloads
    // plus 40 more exceeds three full files, so at least four are needed. The later set-up adds
    // its own, which gives the minimum of five checked below.
    const int records = static_cast<int>(3 * LoggerGroup::FILE_ROTATION_SIZE / payload.size()) + 40;
    for (int i = 0; i < records; ++i) {
        log_error(payload);
    }
    m_group.SetLoggerOptions(main_file("big", m_directory));
    log_error("after a new set-up");
    const auto files = files_in(m_directory);
    EXPECT_GE(files.size(), 5U);
    for (const auto& file : files) {
        EXPECT_LE(fs::file_size(file), LoggerGroup::FILE_ROTATION_SIZE) << file;
        EXPECT_EQ(file.filename().string().rfind("big_log-", 0), 0U) << file;
        EXPECT_EQ(file.extension().string(), ".log") << file;
    }
    const std::string all = contents_of(files);
    // The total must match to the byte: each payload with its newline, then the last line. A lost
    // record makes it smaller, while a repeated one or a file header makes it larger.
    EXPECT_EQ(all.size(), records * (payload.size() + 1) + std::string("after a new set-up\n").size());
}

TEST_F(LoggerGroupTest, UnwritableLogFileLosesItsTextQuietly) {
    fs::create_directories(m_directory);
    const fs::path not_a_directory = m_directory / "plain-file";
    // The temporary stream closes at the end of the statement. The path is then an ordinary file,
    // so no log directory can be created there.
    std::ofstream(not_a_directory.string()) << "occupied";
    LoggerOptions options = main_file("run", not_a_directory);
    // A second, working sink shows that the failing file sink does not stop a record from reaching
    // the others.
    sink(options, Loggers::stderr_stream) = sink_options({SeverityLevel::error}, true, false);
    m_group.SetLoggerOptions(std::move(options));
    // Declared outside the macro because the assignment happens in a block of its own and the
    // result is needed afterwards.
    Output output;
    EXPECT_NO_THROW(output = capture([] { log_error("still here"); }));
    EXPECT_EQ(output.err, "[zav/error] still here\n");
}

}  // namespace
