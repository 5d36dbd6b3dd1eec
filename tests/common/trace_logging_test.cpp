// Where tracing meets logging: verbose_log domains, the info records of
// unreadable configuration files and the active object's default handler.

#include "common/active_object.h"
#include "common/logger_utils.h"
#include "common/trace.h"
#include "common/trace_internal.h"
#include "tests/common/logging_capture.h"

#include "tests/common/trace_test_match.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace tracing = common::diagnostics::tracing;
using common::logging::attributes::SeverityLevel;
using tracing::TraceMode;

// Compares the channel name exactly and keeps the order of the records, so tests can count one
// channel without being disturbed by records on others.
std::vector<logging_test::Record> on_channel(const std::vector<logging_test::Record>& records,
                                             const std::string& channel) {
    std::vector<logging_test::Record> selected;
    for (const auto& record : records) {
        if (record.channel == channel) {
            selected.push_back(record);
        }
    }
    return selected;
}

TEST(TraceLoggingTest, VerboseLogDomainWritesOneVerboseRecordPerLine) {
    logging_test::CapturedRecords captured;  // lets verbose records through
    // Set before the domain is listed, because the listed name carries no mode of its own and
    // takes the default.
    tracing::testability::set_default_trace_mode(TraceMode::verbose_log);
    tracing::testability::set_enabled_trace_domains("verbose::Domain");
    const auto context = tracing::details::create_trace_context("verbose::Domain");
    ASSERT_TRUE(context->is_active());
    context->write_message("op", "hello");
    // The record is made when the output stage handles the line, so the flush must come before the
    // records are read.
    tracing::flush();
    const auto records = on_channel(captured.records(), "verbose");
    // Stops the test when nothing was recorded, since the checks below index the first element.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, SeverityLevel::verbose);
    EXPECT_TRUE(
        trace_test::matches(records[0].message, "{D13}.{D3}ms  thread:{D} verbose::Domain::op [TRACE]  hello"))
        << records[0].message;
    // Only part of the function text is compared, which leaves the rest of the signature free to
    // differ between compilers.
    EXPECT_NE(records[0].function.find("ActiveTraceContext"), std::string::npos) << records[0].function;
}

TEST(TraceLoggingTest, UnreadableConfigurationFileWritesAnInfoRecord) {
    logging_test::CapturedRecords captured;
    tracing::testability::configure_trace_domains(std::string("/no/such/trace.cfg"));
    // Read without a flush: the record has to be there as soon as the configuring call returns.
    const auto records = on_channel(captured.records(), "info");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "Could not read trace configuration file: /no/such/trace.cfg");
}

TEST(TraceLoggingTest, DefaultExceptionHandlerLogsExactlyTheExceptionText) {
    logging_test::CapturedRecords captured;
    {
        // No handler is passed, so the exception from the function ends up in the default one. The
        // block makes sure the object is joined and destroyed before the records are read.
        common::ActiveObject object("logged");
        object.send([] { throw std::runtime_error("disk on fire"); });
        object.join();
    }
    const auto records = on_channel(captured.records(), "error");
    ASSERT_EQ(records.size(), 1u);
    // Full equality: a prefix or the object's name in the message would fail the test.
    EXPECT_EQ(records[0].message, "disk on fire");
    EXPECT_EQ(records[0].severity, SeverityLevel::error);
}

// The default logging set-up is once per process: these run in processes of
// their own.
TEST(TraceLoggingDeathTest, DefaultSetUpLeavesVerboseDomainsDisabled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The default set-up comes first, and the state of the domain is taken before the capture is
    // created, because the capture lets verbose records through and could change the answer. The
    // second part builds an enabled context directly, going round the check in
    // create_trace_context(), and expects no record on the verbose channel. The child returns 0
    // only if both parts hold.
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            tracing::testability::set_enabled_trace_domains("verbose::Domain");
            const bool disabled = !tracing::details::create_trace_context("verbose::Domain")->is_active();
            // A verbose line that reaches the stage anyway makes no record.
            logging_test::CapturedRecords captured;
            tracing::details::EnabledTraceContext("verbose::Forced", TraceMode::verbose_log).write_message("op", "x");
            tracing::flush();
            std::exit(disabled && on_channel(captured.records(), "verbose").empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TraceLoggingDeathTest, BuilderFileThatCannotBeReadWritesAnInfoRecord) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first result is stored in ok before initialise() is called again. A second record from
    // that call would raise the count from 1 to 2 and make the child exit with 1. The process of
    // its own matters because initialisation acts on state that lasts as long as the process.
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            logging_test::CapturedRecords captured;
            tracing::context().with_trace_domains_file("/no/such/builder.cfg").initialise();
            const auto records = on_channel(captured.records(), "info");
            const bool ok = records.size() == 1 &&
                            records[0].message == "Could not read trace configuration file: /no/such/builder.cfg";
            tracing::context().initialise();  // does nothing, logs nothing
            std::exit(ok && on_channel(captured.records(), "info").size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
