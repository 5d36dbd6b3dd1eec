// Option edits and the ready-made option sets; pure values, no sink involved.

#include "common/logger_utils.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using common::logging::FormatterSettings;
using common::logging::LoggerOptions;
using common::logging::LoggerOptionsUtils;
using common::logging::Loggers;
using common::logging::SinkOptions;
using common::logging::attributes::SeverityLevel;
using Levels = std::vector<SeverityLevel>;
using Traces = std::unordered_set<std::string>;

// Gives access to the slot itself, so tests can both set it up and watch edits through the
// reference. The index is unchecked; invalid kinds are passed to the library calls and not to this
// helper.
SinkOptions& sink(LoggerOptions& options, Loggers kind) { return options.sinks[static_cast<int>(kind)]; }

// Switches named by the letters t(imestamp) c(hannel) s(everity) f(unction) i(d).
std::string switches(const FormatterSettings& s) {
    // The letters come in a fixed order, so two settings are equal exactly when their texts are.
    // "tcfi", for example, means that all but the severity are shown.
    std::string text;
    text += s.show_timestamp ? "t" : "";
    text += s.show_channel ? "c" : "";
    text += s.show_severity ? "s" : "";
    text += s.show_function ? "f" : "";
    text += s.show_thread_id ? "i" : "";
    return text;
}

// The rows below are filled in by position, so reordering these fields breaks them. Severities are
// compared as a vector, where order and repeats count; traces are compared as a set, where they do
// not.
struct Expected {
    Loggers kind;
    bool enabled;
    Levels severities;
    Traces traces;
    std::string switches;
};

// Taken by value because sink() needs a modifiable object, while callers pass constants and
// temporaries. Sinks that are not listed in expected are not checked.
void expect_sinks(LoggerOptions options, std::initializer_list<Expected> expected) {
    for (const Expected& e : expected) {
        SCOPED_TRACE(static_cast<int>(e.kind));
        const SinkOptions& s = sink(options, e.kind);
        EXPECT_EQ(s.enabled, e.enabled);
        EXPECT_EQ(s.severities, e.severities);
        EXPECT_EQ(s.custom_traces, e.traces);
        EXPECT_EQ(switches(s.format_settings), e.switches);
    }
}

TEST(LoggerOptionsTest, DefaultsAreFourDisabledSinks) {
    // The switches "tsf" are those of an untouched sink. Later tests use them to recognise a sink
    // that no preset has configured.
    expect_sinks(LoggerOptions{}, {
                                      {Loggers::main_log_file, false, {}, {}, "tsf"},
                                      {Loggers::stderr_stream, false, {}, {}, "tsf"},
                                      {Loggers::stdout_stream, false, {}, {}, "tsf"},
                                      {Loggers::verbose_log_file, false, {}, {}, "tsf"},
                                  });
}

TEST(LoggerOptionsTest, AddSeverityEnablesOnlyWhenItAddsSomething) {
    LoggerOptions options;
    // The list is filled directly, which leaves the sink disabled. Adding the same level again
    // must then change neither the list nor the flag.
    sink(options, Loggers::stderr_stream).severities = {SeverityLevel::warning};
    LoggerOptionsUtils::AddSeverity(options, SeverityLevel::warning, {Loggers::stderr_stream});
    EXPECT_FALSE(sink(options, Loggers::stderr_stream).enabled);
    EXPECT_EQ(sink(options, Loggers::stderr_stream).severities, Levels{SeverityLevel::warning});

    // The verbose log is named twice but must receive info once, as the second visit finds it
    // already listed.
    LoggerOptionsUtils::AddSeverity(options, SeverityLevel::info,
                                    {Loggers::main_log_file, Loggers::verbose_log_file, Loggers::verbose_log_file});
    EXPECT_TRUE(sink(options, Loggers::main_log_file).enabled);
    EXPECT_EQ(sink(options, Loggers::main_log_file).severities, Levels{SeverityLevel::info});
    EXPECT_EQ(sink(options, Loggers::verbose_log_file).severities, Levels{SeverityLevel::info});
    EXPECT_FALSE(sink(options, Loggers::stdout_stream).enabled);

    LoggerOptions untouched;
    // An empty list of kinds means no sink at all. The remove calls differ: there, an empty
    // optional stands for all four.
    LoggerOptionsUtils::AddSeverity(untouched, SeverityLevel::info, {});
    LoggerOptionsUtils::AddCustomTrace(untouched, "x", {});
    expect_sinks(untouched, {{Loggers::main_log_file, false, {}, {}, "tsf"}});
}

TEST(LoggerOptionsTest, RemoveSeverityDisablesSinksLeftEmpty) {
    LoggerOptions options;
    // A reference into the options, so the checks below see each edit without fetching the sink
    // again.
    SinkOptions& std_err = sink(options, Loggers::stderr_stream);
    std_err.enabled = true;
    // Error is listed twice, and one removal must take out both copies.
    std_err.severities = {SeverityLevel::warning, SeverityLevel::error, SeverityLevel::error};
    sink(options, Loggers::stdout_stream).enabled = true;  // both lists already empty
    sink(options, Loggers::main_log_file).enabled = true;
    sink(options, Loggers::main_log_file).custom_traces = {"custom"};

    // With no kinds given, all four sinks are visited. Standard output has nothing to remove but
    // is disabled as well, because the rule looks at whether both lists are empty afterwards and
    // not at whether something was removed.
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::error, boost::none);
    EXPECT_EQ(std_err.severities, Levels{SeverityLevel::warning});
    EXPECT_TRUE(std_err.enabled);
    EXPECT_FALSE(sink(options, Loggers::stdout_stream).enabled);
    EXPECT_TRUE(sink(options, Loggers::main_log_file).enabled) << "custom traces keep a sink enabled";

    // Only standard output is named, so standard error must keep both its last level and its
    // enabled flag.
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::warning,
                                       std::vector<Loggers>{Loggers::stdout_stream});
    EXPECT_TRUE(std_err.enabled) << "a sink not listed was edited";
    // Now the last level goes, and with no custom traces left the sink is disabled.
    LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::warning,
                                       std::vector<Loggers>{Loggers::stderr_stream});
    EXPECT_FALSE(std_err.enabled);
}

TEST(LoggerOptionsTest, CustomTracesAddAndRemove) {
    LoggerOptions options;
    LoggerOptionsUtils::AddCustomTrace(options, "custom", {Loggers::verbose_log_file, Loggers::stderr_stream});
    EXPECT_TRUE(sink(options, Loggers::verbose_log_file).enabled);
    EXPECT_EQ(sink(options, Loggers::verbose_log_file).custom_traces, Traces{"custom"});
    // Filled in after the trace was added, so that this sink still has content once the trace is
    // removed. The verbose log has nothing else and ends up disabled.
    sink(options, Loggers::stderr_stream).severities = {SeverityLevel::error};

    boost::optional<std::vector<Loggers>> all;
    LoggerOptionsUtils::RemoveCustomTrace(options, "custom", all);
    EXPECT_FALSE(sink(options, Loggers::verbose_log_file).enabled);
    EXPECT_TRUE(sink(options, Loggers::stderr_stream).enabled) << "its severity list is not empty";
    EXPECT_TRUE(sink(options, Loggers::stderr_stream).custom_traces.empty());
}

TEST(LoggerOptionsTest, KindsOutsideTheFourSinksAreRefusedBeforeAnyEdit) {
    // The four kinds are 0 to 3, so 4 is the first value past the end. The negative one checks the
    // lower bound.
    const auto bad = static_cast<Loggers>(4);
    const auto negative = static_cast<Loggers>(-1);
    LoggerOptions options;
    // The valid kind comes first on purpose. If kinds were checked one by one while editing, the
    // main log would already be enabled when the bad one is reached, and the check after these
    // calls would fail.
    EXPECT_THROW(LoggerOptionsUtils::AddSeverity(options, SeverityLevel::info, {Loggers::main_log_file, bad}),
                 std::invalid_argument);
    EXPECT_THROW(LoggerOptionsUtils::AddCustomTrace(options, "x", {negative}), std::invalid_argument);
    EXPECT_THROW(LoggerOptionsUtils::RemoveSeverity(options, SeverityLevel::info, std::vector<Loggers>{bad}),
                 std::invalid_argument);
    boost::optional<std::vector<Loggers>> kinds = std::vector<Loggers>{bad};
    EXPECT_THROW(LoggerOptionsUtils::RemoveCustomTrace(options, "x", kinds), std::invalid_argument);
    EXPECT_FALSE(sink(options, Loggers::main_log_file).enabled) << "a partial edit happened";
    try {
        // EXPECT_THROW does not hand over the exception, so the message is checked by catching it
        // here. It has to name the offending number.
        LoggerOptionsUtils::AddSeverity(options, SeverityLevel::info, {bad});
    } catch (const std::invalid_argument& failure) {
        EXPECT_NE(std::string(failure.what()).find("invalid logger kind 4"), std::string::npos) << failure.what();
    }
}

TEST(DefaultOptionsTest, InitData) {
    const LoggerOptions options = LoggerOptionsUtils::GetDefaultInitData();
    EXPECT_TRUE(options.log_directory.empty());
    EXPECT_EQ(options.main_log_prefix, "core");
    EXPECT_EQ(options.verbose_log_prefix, "core_verbose");
    // The order of the levels is part of the expectation: error before warning here, but warning
    // before error in the server-style set. Both file sinks have their layout prepared although
    // they are disabled and empty.
    expect_sinks(options, {
                              {Loggers::main_log_file, false, {}, {}, "tcfi"},
                              {Loggers::stderr_stream, true, {SeverityLevel::error, SeverityLevel::warning}, {}, "cfi"},
                              {Loggers::stdout_stream, true, {SeverityLevel::info, SeverityLevel::message}, {}, "cfi"},
                              {Loggers::verbose_log_file, false, {}, {}, "tcfi"},
                          });
}

TEST(DefaultOptionsTest, ServerStyleOptions) {
    // These lists do not depend on the arguments, so they are shared by the cases. The verbose
    // list is the main one with verbose put in front.
    const Levels main_levels{SeverityLevel::message, SeverityLevel::info, SeverityLevel::warning,
                             SeverityLevel::error};
    const Levels std_err_levels{SeverityLevel::warning, SeverityLevel::error};
    const Levels verbose_levels{SeverityLevel::verbose, SeverityLevel::message, SeverityLevel::info,
                                SeverityLevel::warning, SeverityLevel::error};
    const Levels message{SeverityLevel::message};
    // Quiet affects standard output alone, which is then disabled with an empty list but keeps its
    // bare layout. The verbose log is enabled by the verbose flag or by a non-empty trace text;
    // otherwise it stays as a default sink.
    const struct {
        bool quiet;
        bool verbose;
        // Names separated by commas, taken literally and without trimming. "a,,b,a" splits into a,
        // an empty name, b and a again, which makes a set of three. "," gives the empty name
        // alone, " a" keeps its blank, and an empty text gives no names at all.
        const char* traces;
        Expected std_out;
        Expected verbose_log;
    } cases[] = {
        {false, false, "", {Loggers::stdout_stream, true, message, {}, ""},
         {Loggers::verbose_log_file, false, {}, {}, "tsf"}},
        {true, false, "", {Loggers::stdout_stream, false, {}, {}, ""},
         {Loggers::verbose_log_file, false, {}, {}, "tsf"}},
        {false, false, "a,b", {Loggers::stdout_stream, true, message, {}, ""},
         {Loggers::verbose_log_file, true, {}, {"a", "b"}, "tcsf"}},
        {false, true, "", {Loggers::stdout_stream, true, message, {}, ""},
         {Loggers::verbose_log_file, true, verbose_levels, {}, "tcsf"}},
        {true, true, "a,,b,a", {Loggers::stdout_stream, false, {}, {}, ""},
         {Loggers::verbose_log_file, true, verbose_levels, {"a", "", "b"}, "tcsf"}},
        {false, false, ",", {Loggers::stdout_stream, true, message, {}, ""},
         {Loggers::verbose_log_file, true, {}, {""}, "tcsf"}},
        {false, false, " a", {Loggers::stdout_stream, true, message, {}, ""},
         {Loggers::verbose_log_file, true, {}, {" a"}, "tcsf"}},
    };
    for (const auto& c : cases) {
        // The quotes make an empty trace text or a leading blank visible in a failure message.
        SCOPED_TRACE(std::string("quiet ") + (c.quiet ? "1" : "0") + " verbose " + (c.verbose ? "1" : "0") +
                     " traces '" + c.traces + "'");
        const LoggerOptions options = LoggerOptionsUtils::GetDefaultTarponLogOptions(c.quiet, c.verbose, c.traces);
        EXPECT_TRUE(options.log_directory.empty());
        EXPECT_TRUE(options.main_log_prefix.empty());
        // The first two rows are the same in all cases, which checks that neither flag nor the
        // traces reach the main log or standard error.
        expect_sinks(options, {
                                  {Loggers::main_log_file, true, main_levels, {}, "tc"},
                                  {Loggers::stderr_stream, true, std_err_levels, {}, "cf"},
                                  c.std_out,
                                  c.verbose_log,
                              });
    }
}

}  // namespace
