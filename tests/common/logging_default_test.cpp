// The once-only default set-up. Process-wide logging state: this executable
// holds only these tests, and scenarios that need a process whose set-up has not
// run yet run in a forked child.

#include "common/log.h"
#include "common/logger.h"
#include "common/logger_utils.h"

#include "tests/common/std_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace ns {
// Counts how often describe runs, which shows whether a log statement evaluated its message. The
// named namespace is part of the expected warning text, which spells out ns::Widget::update.
struct Widget {
    int evaluations = 0;
    std::string describe() {
        ++evaluations;
        return "queue is full";
    }
    void update() { ZAV_LOG_WARNING << describe(); }
    void inform() { ZAV_LOG_INFO << describe(); }
    void announce() { ZAV_LOG_MESSAGE << describe(); }
};
}  // namespace ns

namespace {

using common::logging::LoggerOptionsUtils;

using logging_test::capture;
using logging_test::Output;

TEST(LoggingDefaultTest, WarningsGoToStandardErrorAndInfoCostsNothing) {
    LoggerOptionsUtils::SetDefaultLogOptions();
    ns::Widget widget;

    Output warning = capture([&] { widget.update(); });
    EXPECT_EQ(warning.err, "[zav/warning] ns::Widget::update: queue is full\n");
    EXPECT_EQ(warning.out, "");
    EXPECT_EQ(widget.evaluations, 1);

    Output info = capture([&] { widget.inform(); });
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out, "");
    // Still 1 after two statements: with info disabled, the macro must skip the streamed
    // expression and its side effects.
    EXPECT_EQ(widget.evaluations, 1) << "an info statement evaluated its message";

    // Message records are the only ones that reach standard output.
    Output message = capture([&] { widget.announce(); });
    EXPECT_EQ(message.err, "");
    EXPECT_EQ(message.out, "queue is full\n");

    EXPECT_TRUE(common::logging::detail::probe(common::logging::detail::Channel::error));
    EXPECT_FALSE(common::logging::detail::probe(common::logging::detail::Channel::verbose));
}

TEST(LoggingDefaultTest, LaterCallsChangeNothing) {
    LoggerOptionsUtils::SetDefaultLogOptions();
    auto& group = common::Singleton<common::logging::LoggerGroup>::instance();
    // Left unset, so no particular logger is named; afterwards the warning must no longer reach
    // standard error.
    boost::optional<std::vector<common::logging::Loggers>> all;
    group.RemoveSeverity(common::logging::attributes::SeverityLevel::warning, all);

    // Were the defaults applied again, warnings would be back on standard error and the capture
    // below would not be empty.
    LoggerOptionsUtils::SetDefaultLogOptions();
    ns::Widget widget;
    EXPECT_EQ(capture([&] { widget.update(); }).err, "") << "the second set-up re-applied the defaults";

    // Undo the removal: the logger settings are shared by the whole process, and the test that
    // expects warnings on standard error may run after this one.
    std::vector<common::logging::Loggers> std_err{common::logging::Loggers::stderr_stream};
    group.AddSeverity(common::logging::attributes::SeverityLevel::warning, std_err);
}

// Every concurrent first caller returns only once the options are in force.
TEST(LoggingDefaultDeathTest, ConcurrentFirstCallersFindTheOptionsInForce) {
    // The child must be a freshly started process: in a forked copy the set-up may have been done
    // by an earlier test, and the threads would not be first callers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            std::atomic<int> early{0};
            std::vector<std::thread> callers;
            for (int i = 0; i < 8; ++i) {
                callers.emplace_back([&] {
                    // Spin until go is set, so that the threads enter the set-up close together
                    // rather than one after the other as they are created.
                    while (!go.load()) {
                    }
                    LoggerOptionsUtils::SetDefaultLogOptions();
                    // Before the set-up every record would be written; the
                    // defaults stop info records at the core.
                    if (common::logging::detail::probe(common::logging::detail::Channel::info)) {
                        early.fetch_add(1);
                    }
                });
            }
            go.store(true);
            for (auto& caller : callers) {
                // The joins come before early is read, so the count includes the result of each
                // thread.
                caller.join();
            }
            std::exit(early.load() == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LoggingDefaultDeathTest, ServerStyleSetUpConsumesTheDefaultOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string directory = testing::TempDir() + "logging_default_test_server";
    // The server-style set-up uses up the one run, so the default call after it must leave
    // sinks[0] on, sinks[2] off and the prefix main in place. The exit code carries the result out
    // of the child.
    EXPECT_EXIT(
        {
            LoggerOptionsUtils::SetDefaultTarponLogOptions(directory, "main", "verbose", true, false, "");
            LoggerOptionsUtils::SetDefaultLogOptions();
            const auto options = common::Singleton<common::logging::LoggerGroup>::instance().GetLoggerOptions();
            const bool server_style = options.sinks[0].enabled && !options.sinks[2].enabled &&
                                      options.main_log_prefix == "main";
            std::exit(server_style ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LoggingDefaultDeathTest, DisableAllLogsBeforeSetUpIsUndoneByTheDefaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // DisableAllLogs does not count as the set-up: the error channel goes quiet, and the first
    // SetDefaultLogOptions after it still runs and opens the channel again. Each probe reads the
    // state of its moment, so its place between the calls matters.
    EXPECT_EXIT(
        {
            LoggerOptionsUtils::DisableAllLogs();
            const bool silenced = !common::logging::detail::probe(common::logging::detail::Channel::error);
            LoggerOptionsUtils::SetDefaultLogOptions();
            const bool restored = common::logging::detail::probe(common::logging::detail::Channel::error);
            std::exit(silenced && restored ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
