// Record filters, judged on attribute values built by hand.

#include "common/logger.h"
#include "common/sink_filters.h"

#include <gtest/gtest.h>

#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/make_shared.hpp>

#include <string>

namespace {

using common::logging::LoggerGroup;
using common::logging::LoggerOptions;
using common::logging::Loggers;
using common::logging::attributes::SeverityLevel;

// A record's attribute values: a severity and a channel, either of which may be
// missing ("none") or stored with another type ("int").
boost::log::attribute_value_set values(const std::string& severity, const std::string& channel) {
    namespace attrs = boost::log::attributes;
    // The names "Severity" and "Channel" must match the ones the filters look up. A misspelt name
    // here would look like a missing attribute and quietly turn a case into a "none" case.
    boost::log::attribute_set set;
    if (severity == "int") {
        // The name is right but the value type is wrong, so a lookup by SeverityLevel finds
        // nothing it can use. The cases expect an int severity to be rejected just as a missing
        // one is.
        set.insert("Severity", attrs::constant<int>(4));
    } else if (severity != "none") {
        set.insert("Severity",
                   attrs::constant<SeverityLevel>(common::logging::attributes::get_severity_by_name(severity)));
    }
    if (channel == "int") {
        set.insert("Channel", attrs::constant<int>(1));
    } else if (channel != "none") {
        set.insert("Channel", attrs::constant<std::string>(channel));
    }
    const boost::log::attribute_set empty;
    // The constructor takes source, thread and global attributes in that order. The test supplies
    // source attributes alone, so the same empty set serves for the other two. These sets are
    // locals that end with the function, so the values must be acquired before the result leaves
    // it.
    boost::log::attribute_value_set result(set, empty, empty);
    // Acquire the values now: the set reads from its sources lazily otherwise.
    result.freeze();
    return result;
}

// One row of a table: the two arguments for values() and the verdict expected from the filter.
struct Case {
    const char* severity;
    const char* channel;
    bool passes;
};

void expect_cases(const boost::log::filter& filter, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        // The first operand must be a std::string, since two character pointers cannot be added. A
        // failing row is then labelled, for instance, "trace on none".
        SCOPED_TRACE(std::string(c.severity) + " on " + c.channel);
        EXPECT_EQ(filter(values(c.severity, c.channel)), c.passes);
    }
}

TEST(SinkFilterTest, SeverityListAdmitsListedLevelsTraceIncluded) {
    // Warning is listed twice to show that duplicates do no harm. The one-list filter looks at the
    // severity alone: a trace passes on "anything" and also with no channel, while a record
    // without a usable severity fails whatever its channel.
    expect_cases(common::logging::DefineSeverityFilter({SeverityLevel::warning, SeverityLevel::trace,
                                                        SeverityLevel::warning}),
                 {
                     {"warning", "warning", true},
                     {"error", "error", false},
                     {"trace", "anything", true},
                     {"trace", "none", true},
                     {"warning", "none", true},
                     {"none", "warning", false},
                     {"int", "warning", false},
                 });
    // An empty list admits nothing; it does not mean "no restriction".
    expect_cases(common::logging::DefineSeverityFilter({}), {{"warning", "warning", false}, {"trace", "x", false}});
}

TEST(SinkFilterTest, SeverityAndTraceFilterAdmitsTracesByChannel) {
    // With a trace set as second argument, warnings still pass by severity, but traces are decided
    // by channel. The comparison is case-sensitive, so "custom" passes and "Custom" does not. A
    // trace whose channel is missing or has another type is let through, whereas a missing or
    // mistyped severity is rejected even on a listed channel.
    expect_cases(common::logging::DefineSeverityFilter({SeverityLevel::warning}, {"custom"}),
                 {
                     {"warning", "warning", true},
                     {"warning", "none", true},
                     {"error", "error", false},
                     {"trace", "custom", true},
                     {"trace", "Custom", false},
                     {"trace", "other", false},
                     {"trace", "none", true},
                     {"trace", "int", true},
                     {"none", "custom", false},
                     {"int", "custom", false},
                 });
    // Listing trace makes no difference here: traces go by channel alone.
    expect_cases(common::logging::DefineSeverityFilter({SeverityLevel::trace}, {"custom"}),
                 {{"trace", "other", false}, {"trace", "custom", true}});
}

TEST(SinkFilterTest, DefiningMovesTheContainersIn) {
    std::vector<SeverityLevel> levels{SeverityLevel::error};
    std::unordered_set<std::string> traces{"custom"};
    // std::move by itself empties nothing. The two containers end up empty below because the call
    // takes their contents, and the filter must go on working from what it took.
    const auto filter = common::logging::DefineSeverityFilter(std::move(levels), std::move(traces));
    EXPECT_TRUE(levels.empty());
    EXPECT_TRUE(traces.empty());
    EXPECT_TRUE(filter(values("error", "error")));
}

TEST(CoreFilterTest, UnionOfEverySinkEnabledOrNot) {
    LoggerOptions options;
    // This sink stays disabled, yet info is expected to pass the core filter. The union is built
    // from the lists and does not consult the enabled flag.
    options.sinks[static_cast<int>(Loggers::main_log_file)].severities = {SeverityLevel::info};  // disabled
    options.sinks[static_cast<int>(Loggers::stderr_stream)].severities = {SeverityLevel::warning,
                                                                          SeverityLevel::trace};
    options.sinks[static_cast<int>(Loggers::stderr_stream)].enabled = true;
    // This sink is disabled too, and its trace name still counts.
    options.sinks[static_cast<int>(Loggers::verbose_log_file)].custom_traces = {"custom"};
    // The lists add up to info, warning and trace, with "custom" as the one trace name. Error is
    // in no list and fails. A trace on "other" fails because the core judges traces by channel,
    // even though the standard-error list contains trace.
    expect_cases(common::logging::DefineGlobalFilter(options),
                 {
                     {"info", "info", true},
                     {"warning", "warning", true},
                     {"error", "error", false},
                     {"trace", "custom", true},
                     // A sink listing trace does not open the core to traces.
                     {"trace", "other", false},
                     {"none", "custom", false},
                 });
}

TEST(CoreFilterTest, DefaultOptionsPassWarningErrorAndMessageOnly) {
    LoggerOptions options;
    // Slots 1 and 2 are the standard-error and standard-output sinks. Both remain disabled, and
    // their levels count all the same.
    options.sinks[1].severities = {SeverityLevel::warning, SeverityLevel::error};
    options.sinks[2].severities = {SeverityLevel::message};
    // No sink names a trace channel here, so a trace on "custom" is rejected along with the
    // unlisted levels info and verbose.
    expect_cases(common::logging::DefineGlobalFilter(options),
                 {
                     {"warning", "warning", true},
                     {"error", "error", true},
                     {"message", "message", true},
                     {"info", "info", false},
                     {"verbose", "verbose", false},
                     {"trace", "custom", false},
                 });
}

TEST(CoreFilterTest, RejectFilterRejectsEverything) {
    // The last row has neither attribute, so rejection does not depend on finding a severity or a
    // channel.
    expect_cases(common::logging::DefineRejectFilter(),
                 {{"error", "error", false}, {"trace", "none", false}, {"none", "none", false}});
}

TEST(SetFiltersForSinkTest, InstallsTheRightFilterAndIgnoresAnEmptySink) {
    using Utils = common::logging::SinkFiltersUtils<LoggerGroup::StreamSink>;
    std::vector<SeverityLevel> levels{SeverityLevel::trace};
    std::unordered_set<std::string> traces;
    // The call with an empty pointer must return before it takes the lists. The same levels are
    // passed again further down, which works only if they still hold their one entry.
    Utils::SetFiltersForSink(nullptr, std::move(levels), std::move(traces));
    EXPECT_EQ(levels.size(), 1U) << "an empty sink pointer consumed the list";

    auto sink = boost::make_shared<LoggerGroup::StreamSink>();
    // A new sink has no filter and accepts info. This is the baseline that shows the later
    // rejection comes from the installed filter.
    EXPECT_TRUE(sink->will_consume(values("info", "info")));
    // The trace set is empty, so the filter goes by severity alone and a trace passes on whatever
    // channel it has.
    Utils::SetFiltersForSink(sink, std::move(levels), std::move(traces));
    EXPECT_TRUE(sink->will_consume(values("trace", "anything")));
    EXPECT_FALSE(sink->will_consume(values("info", "info")));

    // A non-empty trace set selects the filter that judges traces by channel. It replaces the
    // earlier one: a trace on "anything" passed before and is now refused.
    Utils::SetFiltersForSink(sink, {SeverityLevel::warning}, {"custom"});
    EXPECT_TRUE(sink->will_consume(values("trace", "custom")));
    EXPECT_FALSE(sink->will_consume(values("trace", "anything")));
    EXPECT_TRUE(sink->will_consume(values("warning", "warning")));

    using FileUtils = common::logging::SinkFiltersUtils<LoggerGroup::FileSink>;
    auto file_sink = boost::make_shared<LoggerGroup::FileSink>();
    // Two empty lists still install a filter, one that rejects. Without it the fresh sink would
    // accept the error record, as the stream sink accepted info above.
    FileUtils::SetFiltersForSink(file_sink, {}, {});
    EXPECT_FALSE(file_sink->will_consume(values("error", "error")));
}

}  // namespace
