// Severity texts, channel loggers and log statements. The tests here change the
// logging core's process-wide state, so they live in their own executable; the
// one that needs a process before any set-up runs in a re-executed child.

#include "common/log.h"
#include "common/logger.h"
#include "tests/common/logging_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using common::logging::attributes::SeverityLevel;
namespace detail = common::logging::detail;

// Each listed level is converted to its text and back, so a table row fixes both directions at
// once and a mistyped name can't pass one way only.
TEST(SeverityLevelTest, TextsBothWays) {
    const struct {
        SeverityLevel level;
        const char* text;
    } cases[] = {
        {SeverityLevel::trace, "trace"}, {SeverityLevel::verbose, "verbose"}, {SeverityLevel::message, "message"},
        {SeverityLevel::info, "info"},   {SeverityLevel::warning, "warning"}, {SeverityLevel::error, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(common::logging::attributes::to_string(c.level), c.text);
        EXPECT_EQ(common::logging::attributes::get_severity_by_name(c.text), c.level);
    }
    // Neither 6 nor 255 matches a listed level, so the conversion falls back to a fixed text
    // instead of failing.
    EXPECT_STREQ(common::logging::attributes::to_string(static_cast<SeverityLevel>(6)), "unknown");
    EXPECT_STREQ(common::logging::attributes::to_string(static_cast<SeverityLevel>(255)), "unknown");
}

TEST(SeverityLevelTest, UnknownNamesAreRefusedWithTheNameInTheMessage) {
    // The lookup is exact: a different case, a prefix of a real name, the empty string and a
    // leading space are refused alike. The loop variable is a std::string so that the name can be
    // appended to the expected message.
    for (const std::string name : {"Warning", "warn", "", " warning"}) {
        SCOPED_TRACE(name);
        try {
            common::logging::attributes::get_severity_by_name(name);
            // Reached only if the call returned. ADD_FAILURE is not fatal, so the remaining names
            // are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& failure) {
            EXPECT_EQ(std::string(failure.what()), "unable to find severity for string: " + name);
        }
    }
}

TEST(ChannelLoggerTest, EachTagHasOneLoggerWithItsChannelAndDefaultSeverity) {
    EXPECT_EQ(&common::logging::warning::get(), &common::logging::warning::get());
    // Casting to void* lets the two addresses be compared whatever the static types of the loggers
    // are.
    EXPECT_NE(static_cast<void*>(&common::logging::warning::get()), static_cast<void*>(&common::logging::error::get()));

    logging_test::CapturedRecords captured;
    const struct {
        // A reference, so the loop below opens and pushes records on the tag's own logger and not
        // on a copy.
        common::logging::BoostLoggerWrapper& logger;
        const char* channel;
        SeverityLevel severity;
    } cases[] = {
        {common::logging::verbose::get(), "verbose", SeverityLevel::verbose},
        {common::logging::info::get(), "info", SeverityLevel::info},
        {common::logging::message::get(), "message", SeverityLevel::message},
        {common::logging::warning::get(), "warning", SeverityLevel::warning},
        {common::logging::error::get(), "error", SeverityLevel::error},
        {common::logging::custom::get(), "custom", SeverityLevel::trace},
    };
    // The records are opened without naming a severity, so each one shows the default its logger
    // was built with. For five tags that matches the channel name; custom has trace.
    for (const auto& c : cases) {
        auto record = c.logger.open_record();
        // push_record needs a valid record, and a record refused by the core tests as false, so
        // the test stops here in that case.
        ASSERT_TRUE(record);
        c.logger.push_record(std::move(record));
    }
    const auto records = captured.records();
    // Fatal on a mismatch, because the loop below uses one index for both the records and the
    // table.
    ASSERT_EQ(records.size(), std::size(cases));
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(cases[i].channel);
        EXPECT_EQ(records[i].channel, cases[i].channel);
        EXPECT_EQ(records[i].severity, cases[i].severity);
    }
}

// The signature is part of what the tests check: renaming this function or changing its return or
// parameter type changes the function text they expect.
void write_error_record(int number) { ZAV_LOG_ERROR << "record " << number; }

TEST(LogStatementTest, RecordCarriesChannelSeverityFunctionAndMessage) {
    logging_test::CapturedRecords captured;
    write_error_record(7);
    const auto records = captured.records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].channel, "error");
    EXPECT_EQ(records[0].severity, SeverityLevel::error);
    // The text is the full signature, with the unnamed namespace spelled the way GCC does.
    EXPECT_EQ(records[0].function, "void {anonymous}::write_error_record(int)");
    EXPECT_EQ(records[0].message, "record 7");
}

TEST(LogStatementTest, ConcurrentStatementsGiveCompleteRecords) {
    logging_test::CapturedRecords captured;
    constexpr int PER_THREAD = 200;
    // PER_THREAD needs no capture because it is a constant expression whose value alone is used.
    auto writer = [](int base) {
        for (int i = 0; i < PER_THREAD; ++i) {
            write_error_record(base + i);
        }
    };
    // The bases keep the numbers apart: the first thread writes 0 to 199 and the second 1000 to
    // 1199, so a number tells which thread wrote it.
    std::thread first(writer, 0);
    std::thread second(writer, 1000);
    first.join();
    second.join();
    const auto records = captured.records();
    ASSERT_EQ(records.size(), 2U * PER_THREAD);
    int from_first = 0;
    for (const auto& record : records) {
        EXPECT_EQ(record.function, "void {anonymous}::write_error_record(int)");
        const std::string& message = record.message;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check. It is fatal because std::stoi below throws on text that does not begin with a
        // number.
        ASSERT_EQ(message.rfind("record ", 0), 0U) << message;
        // The prefix "record " is seven characters long, so "record 1005" gives 1005 and adds
        // nothing, while "record 42" adds one.
        from_first += std::stoi(message.substr(7)) < 1000 ? 1 : 0;
    }
    // With 400 records in total, 200 from the first thread means the other 200 came from the
    // second, so neither lost any to the other.
    EXPECT_EQ(from_first, PER_THREAD);
}

TEST(LogStatementTest, SwitchedOffLoggingEvaluatesNothing) {
    logging_test::CapturedRecords captured;
    // This switch acts on the whole process. The check made while it is off is not fatal, so the
    // line that turns logging on again is reached even when that check fails.
    boost::log::core::get()->set_logging_enabled(false);
    int evaluations = 0;
    auto count = [&evaluations] { return ++evaluations; };
    // The streamed expression must be skipped along with the record; had it run, evaluations would
    // be 1.
    ZAV_LOG_ERROR << count();
    EXPECT_FALSE(detail::probe(detail::Channel::error));
    boost::log::core::get()->set_logging_enabled(true);
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(captured.records().empty());
}

TEST(LogStatementTest, MessageThatThrowsDropsTheRecordAndPropagates) {
    logging_test::CapturedRecords captured;
    // The declared int return type is what makes the call streamable, although the lambda never
    // returns.
    auto fail = []() -> int { throw std::logic_error("no message"); };
    // "before " comes ahead of the throwing operand, so the test covers a message that is already
    // partly written when the exception leaves the statement.
    EXPECT_THROW(ZAV_LOG_ERROR << "before " << fail(), std::logic_error);
    EXPECT_TRUE(captured.records().empty());
}

// Records written before the logger group's first set-up carry only their own
// attributes; afterwards the process-wide ones too.
TEST(LogStatementDeathTest, ProcessWideAttributesComeWithTheFirstSetUp) {
    // The default style forks the running process, which would hand the child whatever set-up
    // earlier tests had done.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports back through its exit code alone, so its checks are gathered in one flag.
    // After the set-up, logging is switched on and the filter cleared so that the second record is
    // not held back by the options just applied.
    EXPECT_EXIT(
        {
            logging_test::CapturedRecords captured;
            write_error_record(1);
            common::logging::LoggerGroup group;
            common::logging::LoggerOptions options;
            options.sinks[1].severities = {SeverityLevel::error};
            group.SetLoggerOptions(std::move(options));
            boost::log::core::get()->set_logging_enabled(true);
            boost::log::core::get()->reset_filter();
            write_error_record(2);
            const auto records = captured.records();
            bool ok = records.size() == 2;
            for (const char* name : {"Channel", "Severity", "Function"}) {
                // Once ok is false the && stops early, so a wrong record count never leads to
                // indexing a record that is not there.
                ok = ok && records[0].has(name) && records[1].has(name);
            }
            for (const char* name : {"TimeStamp", "ThreadID", "LineID", "ProcessID"}) {
                // Both halves matter: the attribute must be missing from the record written before
                // the set-up and present on the one written after it.
                ok = ok && !records[0].has(name) && records[1].has(name);
            }
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
