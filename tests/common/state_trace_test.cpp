// Trace lines of the state logger, the registry and the formatters. Tracing is
// process-wide and fixed at each domain's first use, so this executable enables
// the domains before anything else runs.
#include "common/state_context.h"
#include "common/state_formatter.h"
#include "common/trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

namespace tracing = common::diagnostics::tracing;
namespace state = common::diagnostics::state;

// Guards g_lines, which the trace writer fills and traced() empties, possibly on different
// threads.
std::mutex g_mutex;
std::vector<std::string> g_lines;

// The part of each line after the time stamp and thread: "<name> <tag> <text>".
std::vector<std::string> traced() {
    // Flushing has to come before the lock: the writer takes the same mutex for each line, so
    // waiting for it while holding the mutex could block for good.
    tracing::flush();
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::string> result;
    for (const auto& line : g_lines) {
        const auto start = line.find("common::");
        // A line without the marker is kept whole, so unexpected output shows up in the comparison
        // instead of being lost.
        result.push_back(start == std::string::npos ? line : line.substr(start));
    }
    // Emptying the list makes each call return just the lines written since the previous one, so
    // the expectations below depend on their order.
    g_lines.clear();
    return result;
}

class Provider : public state::StateProvider {
    // Being private does not matter here, since the report calls it through the public base class.
    void report_state(state::StateLogger& logger) const override { logger.log("x", true); }
};

TEST(StateTraceTest, EachOperationTracesInItsDomain) {
    // The writer is installed and the domains enabled before the first state operation, because a
    // domain used earlier would keep the setting it found then.
    tracing::testability::set_custom_trace_writer([](const std::string& line) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_lines.push_back(line);
    });
    tracing::testability::set_enabled_trace_domains(
        "common::diagnostics::state::StateLoggerTrace,common::diagnostics::state::StateLoggerChildSectionTrace,"
        "common::diagnostics::state::context::StateLogging,common::diagnostics::state::JsonFormatter,"
        "common::diagnostics::state::IndentationFormatter");

    // These prefixes repeat the enabled domain names with "::" added; the text after them is the
    // operation, its tag and its message.
    const std::string L = "common::diagnostics::state::StateLoggerTrace::";
    const std::string C = "common::diagnostics::state::StateLoggerChildSectionTrace::";
    const std::string R = "common::diagnostics::state::context::StateLogging::";
    const std::string J = "common::diagnostics::state::JsonFormatter::";
    const std::string I = "common::diagnostics::state::IndentationFormatter::";

    {
        // The block ends before the check, so the section's end is covered too: neither logging a
        // value nor closing the section leaves a line.
        std::vector<state::StateRecord> records;
        state::StateLogger logger(records);
        auto section = logger.create_child_section("Client");
        logger.log("untraced", true);
    }
    EXPECT_EQ(traced(), (std::vector<std::string>{L + "StateLogger [TRACE]  ", C + "ChildSection [TRACE]  Client"}));

    Provider provider;
    // The provider is declared first so that it outlives the token. The name passed here is
    // expected as a line of its own between entering and leaving.
    auto token = state::context::register_provider(&provider, "Trellum");
    EXPECT_EQ(traced(), (std::vector<std::string>{R + "register_provider [ENTER] ",
                                                  R + "register_provider [TRACE]  Trellum",
                                                  R + "register_provider [LEAVE] "}));

    // The order shows the two stages: get_state has been left, with its logger and one section per
    // provider created, before the formatter is entered.
    state::context::request_state(state::JsonFormatter{});
    EXPECT_EQ(traced(), (std::vector<std::string>{R + "get_state [ENTER] ", L + "StateLogger [TRACE]  ",
                                                  C + "ChildSection [TRACE]  Trellum", R + "get_state [LEAVE] ",
                                                  J + "operator() [ENTER] ", J + "operator() [LEAVE] "}));

    token.reset();
    token.reset();  // empty: no trace
    EXPECT_EQ(traced(),
              (std::vector<std::string>{R + "unregister_provider [ENTER] ", R + "unregister_provider [LEAVE] "}));

    // A failing call still closes its scope.
    EXPECT_THROW(state::IndentationFormatter{}({{state::StateRecordType::section_end, "x", {}}}),
                 std::runtime_error);
    // The list starts with an end record, so the formatter throws, yet the line for leaving still
    // follows the one for entering.
    EXPECT_EQ(traced(), (std::vector<std::string>{I + "operator() [ENTER] ", I + "operator() [LEAVE] "}));
}

}  // namespace
