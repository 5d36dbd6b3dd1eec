/*
 * Checks tracing from time stamp formatting, through the layout of a written line, to the choice
 * between an enabled and the shared disabled context. The line tests install a custom writer,
 * trace through an enabled context or a Trace scope, and flush before they compare the collected
 * lines with patterns. Writer, domain rules, default mode and logging filters belong to the whole
 * process, so the order in which a test sets them decides its result. The last test runs in a
 * child process, since it must see a process in which no tracing thread has started yet.
 */
#include "common/log.h"
#include "common/logger.h"
#include "common/trace.h"
#include "common/trace_internal.h"

#include "tests/common/trace_test_match.h"

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>

#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;
using tracing::details::create_timestamp;
using tracing::details::EnabledTraceContext;
using tracing::details::TraceConfiguration;

// Lines that reach the custom writer of the process's output stage.
class CapturedLines {
public:
    CapturedLines() {
        // The callback holds a plain pointer to this object, so the object has to stay where it is
        // until the destructor takes the writer out again.
        tracing::testability::set_custom_trace_writer([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    ~CapturedLines() {
        // The writer goes first and the flush second, so that lines still under way are dealt with
        // while m_mutex and m_lines exist.
        tracing::testability::set_custom_trace_writer({});
        tracing::flush();
    }
    std::vector<std::string> lines() {
        // Flush before locking: the callback takes the same mutex, so waiting for pending lines
        // with the lock held could block for good.
        tracing::flush();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    // Guarded by m_mutex, because the callback may run on another thread than the test; readers
    // get a copy.
    std::vector<std::string> m_lines;
};

// The cast relies on pthread_t being convertible to an integer, as it is on Linux; the number is
// printed in decimal.
std::string this_thread_text() { return "thread:" + std::to_string(static_cast<std::uint64_t>(pthread_self())); }

// A present-day time stamp (13 digits of milliseconds) and the thread text.
const std::string LINE_HEAD = "{D13}.{D3}ms  thread:{D} ";

TEST(TraceTimestampTest, FormatsMillisecondsWithThreeDigitsOfMicroseconds) {
    using std::chrono::nanoseconds;
    // Digits below a microsecond are cut off, not rounded: 999 ns gives 0.000 and 999999999 ns
    // gives 999.999 instead of 1000.000. The fraction is padded to three digits, so 10005000 ns,
    // which is 10 ms and 5 us, becomes 10.005. The trailing space belongs to the result.
    struct Case {
        std::int64_t ns;
        std::string text;
    } const cases[] = {
        {10005000, "10.005ms "},
        {250000, "0.250ms "},
        {0, "0.000ms "},
        {999, "0.000ms "},
        {1000, "0.001ms "},
        {999999999, "999.999ms "},
        {1714571107123456789, "1714571107123.456ms "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(create_timestamp(nanoseconds(c.ns)), c.text);
    }
}

// The line patterns below are only as good as their matcher.
TEST(TraceLineTest, PatternsRejectLinesOfAnotherLayout) {
    const std::string line = "1714571107123.456ms  thread:140737 a::b [ENTER] ";
    EXPECT_TRUE(trace_test::matches(line, LINE_HEAD + "a::b [ENTER] "));
    // Each text breaks the layout in one place: twelve digits of milliseconds instead of thirteen,
    // two digits of fraction, a single space before the thread text, no thread number, and no
    // space at the end.
    for (const char* wrong : {"171457110712.456ms  thread:140737 a::b [ENTER] ",
                              "1714571107123.45ms  thread:140737 a::b [ENTER] ",
                              "1714571107123.456ms thread:140737 a::b [ENTER] ",
                              "1714571107123.456ms  thread: a::b [ENTER] ",
                              "1714571107123.456ms  thread:140737 a::b [ENTER]"}) {
        EXPECT_FALSE(trace_test::matches(wrong, LINE_HEAD + "a::b [ENTER] ")) << wrong;
    }
}

TEST(TraceLineTest, EnabledContextWritesTheLineLayout) {
    CapturedLines captured;
    // Built directly, without any domain rule; mode custom is what leads its lines to the writer
    // installed above.
    EnabledTraceContext context("ns::Domain", TraceMode::custom);
    EXPECT_TRUE(context.is_active());
    // The prefix already ends in the two colons, so an empty operation name still gives
    // "ns::Domain:: [ENTER] ".
    EXPECT_EQ(context.prefix(), "ns::Domain::");
    context.write_entry("op");
    context.write_exit("op");
    context.write_exit("op", std::chrono::microseconds(250));
    context.write_message("op", "hello world");
    context.write_message("op", std::function<std::string()>([] { return std::string("lazy"); }));
    context.write_message("op", "text", std::chrono::milliseconds(10) + std::chrono::microseconds(5));
    context.write_entry("");
    context.write_message("op", "");

    const auto lines = captured.lines();
    // One pattern per call above, in call order. Entry and exit lines end in a space, and a
    // message follows two spaces, so the empty message leaves a line that ends in both of them.
    const std::string expected[] = {
        LINE_HEAD + "ns::Domain::op [ENTER] ",
        LINE_HEAD + "ns::Domain::op [LEAVE] ",
        LINE_HEAD + "ns::Domain::op [LEAVE]  0.250ms ",
        LINE_HEAD + "ns::Domain::op [TRACE]  hello world",
        LINE_HEAD + "ns::Domain::op [TRACE]  lazy",
        LINE_HEAD + "ns::Domain::op [TRACE]  text 10.005ms ",
        LINE_HEAD + "ns::Domain:: [ENTER] ",
        LINE_HEAD + "ns::Domain::op [TRACE]  ",
    };
    // This must stop the test on a mismatch, because the loop runs to lines.size() and would index
    // past the end of expected if there were more lines.
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(trace_test::matches(lines[i], expected[i]));
        // The line names the thread that traced, not the one that wrote it.
        EXPECT_NE(lines[i].find(this_thread_text() + " "), std::string::npos);
    }
}

TEST(TraceLineTest, ScopeWritesEntryAndExitAlsoWhenTheCallThrows) {
    CapturedLines captured;
    auto context = std::make_shared<EnabledTraceContext>("Scoped", TraceMode::custom);
    try {
        // The last argument chooses a timed scope. With false the exit line carries no duration
        // and timed_message adds none either; with true both do.
        tracing::Trace trace(context, "work", false);
        trace.message("inside");
        trace.timed_message("untimed");  // a plain message line on an untimed scope
        // Unwinding destroys the scope before the handler is entered, so its [LEAVE] line comes
        // ahead of everything the second scope writes.
        throw std::runtime_error("leaves by an exception");
    } catch (const std::runtime_error&) {
    }
    {
        tracing::Trace timed(context, "timed", true);
        timed.timed_message("step");
    }
    // Read only after the timed scope has closed, otherwise its [LEAVE] line would be missing from
    // the seven.
    const auto lines = captured.lines();
    const std::string expected[] = {
        LINE_HEAD + "Scoped::work [ENTER] ",
        LINE_HEAD + "Scoped::work [TRACE]  inside",
        LINE_HEAD + "Scoped::work [TRACE]  untimed",
        LINE_HEAD + "Scoped::work [LEAVE] ",
        LINE_HEAD + "Scoped::timed [ENTER] ",
        LINE_HEAD + "Scoped::timed [TRACE]  step {D}.{D3}ms ",
        LINE_HEAD + "Scoped::timed [LEAVE]  {D}.{D3}ms ",
    };
    ASSERT_EQ(lines.size(), std::size(expected));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(trace_test::matches(lines[i], expected[i]));
    }
}

TEST(TraceLineTest, LazyMessageIsEvaluatedOnceOnTheCallingThreadBeforeTheTimeStamp) {
    CapturedLines captured;
    auto context = std::make_shared<EnabledTraceContext>("Lazy", TraceMode::custom);
    // This scope stays open until the test ends, so exactly two lines exist when they are read:
    // the entry at index 0 and the message at index 1.
    tracing::Trace trace(context, "op", false);
    int calls = 0;
    std::thread::id caller;
    std::chrono::system_clock::time_point evaluated;
    trace.message(std::function<std::string()>([&] {
        ++calls;
        caller = std::this_thread::get_id();
        evaluated = std::chrono::system_clock::now();
        return std::string("built");
    }));
    // Checked before any flush: the function must have run inside message() itself, not later when
    // the line is written.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(caller, std::this_thread::get_id());
    const auto lines = captured.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Takes the whole milliseconds in front of the point, for example 1714571107123 out of
    // 1714571107123.456ms.
    const auto stamp_ms = std::stoll(lines[1].substr(0, lines[1].find('.')));
    const auto evaluated_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(evaluated.time_since_epoch()).count();
    // Both values are cut to milliseconds, so a function and a stamp within the same millisecond
    // compare equal; only a stamp taken before the evaluation can be smaller.
    EXPECT_GE(stamp_ms, evaluated_ms);
    // An empty function throws towards the traced code on an enabled domain.
    EXPECT_THROW(trace.message(std::function<std::string()>{}), std::bad_function_call);
}

TEST(TraceContextCreationTest, DisabledDomainsShareTheOneDisabledContext) {
    // The default mode must be set before the domains are listed, since a listed domain takes the
    // mode in force at that moment. That is why shared::a is still std_out at the end, although
    // the default becomes exclude two lines further on.
    tracing::testability::set_default_trace_mode(TraceMode::std_out);
    tracing::testability::set_enabled_trace_domains("shared::a, shared::c, verbose::d");
    tracing::testability::set_default_trace_mode(TraceMode::exclude);
    // These rules add to the earlier list: shared::c is now excluded and verbose::d changes its
    // mode, while shared::a is left as it was.
    std::istringstream more("shared::c exclude\nverbose::d verbose_log\n");
    TraceConfiguration::instance().configure_trace_domains_impl(more);

    const auto a = tracing::details::create_trace_context("shared::a");
    const auto b = tracing::details::create_trace_context("shared::b");
    const auto c = tracing::details::create_trace_context("shared::c");
    const auto a_again = tracing::details::create_trace_context("shared::a");
    // A disabled domain also gets a real object, never a null pointer, so callers can trace
    // without a check.
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->is_active());
    EXPECT_NE(a, a_again);  // each enabled resolution makes its own
    EXPECT_FALSE(b->is_active());
    // No rule names shared::b and one excludes shared::c; both ways of being disabled end in the
    // same object.
    EXPECT_EQ(b, c);
    EXPECT_EQ(b, TraceConfiguration::instance().disabled_context());
    auto* enabled = dynamic_cast<EnabledTraceContext*>(a.get());
    ASSERT_NE(enabled, nullptr);
    EXPECT_EQ(enabled->mode(), TraceMode::std_out);

    // A verbose_log domain is enabled only while verbose records pass the
    // logging filters: once with a sink that takes them, once without.
    namespace logging = common::logging;
    auto& group = common::Singleton<logging::LoggerGroup>::instance();
    logging::LoggerOptions options;
    // A reference into options, so it lets the severities be changed for the second round but must
    // not be used once options has been moved from.
    auto& sink = options.sinks[static_cast<std::size_t>(logging::Loggers::stdout_stream)];
    sink.enabled = true;
    sink.severities = {logging::attributes::SeverityLevel::verbose};
    // Passes a copy, because options is needed again below; the second call can give it away.
    group.SetLoggerOptions(logging::LoggerOptions(options));
    // The domain is resolved anew for each filter setting, as the filters are consulted when a
    // context is created.
    EXPECT_TRUE(tracing::details::create_trace_context("verbose::d")->is_active());
    sink.severities = {logging::attributes::SeverityLevel::error};
    group.SetLoggerOptions(std::move(options));
    EXPECT_FALSE(tracing::details::create_trace_context("verbose::d")->is_active());
    // Back to the logging library's own default for the other tests.
    group.RemoveSinks();
    // The Boost.Log core is shared by the whole process, so a filter left in place would also act
    // on the records of later tests.
    boost::log::core::get()->reset_filter();
    boost::log::core::get()->set_logging_enabled(true);
}

// Linux lists each thread of the process as a directory whose comm file holds the thread name.
// getline drops the line end, so the comparison can be exact; a thread that ends before its file
// is opened gives an empty name and is passed over.
bool tracing_thread_listed() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tracing") {
            return true;
        }
    }
    return false;
}

// The worker names itself once it runs: poll with a generous bound.
bool tracing_thread_running() {
    // A steady clock keeps the limit of 20 seconds independent of changes to the system time. When
    // it runs out the result is false and the test fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!tracing_thread_listed()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A disabled domain never calls its lazy text and starts no tracing thread;
// this needs a process whose tracing is untouched.
TEST(TraceContextCreationDeathTest, DisabledDomainStartsNoTracingThread) {
    // In this style the child starts the test program afresh instead of continuing from a fork, so
    // threads and rules of earlier tests are not there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if the lazy text was not called, no tracing thread was listed
    // after the disabled calls, and one appeared after the first enabled line. That line must also
    // show up on standard error, which the pattern checks. The empty function has to pass silently
    // here, whereas an enabled domain throws std::bad_function_call.
    EXPECT_EXIT(
        {
            unsetenv("ZAV_BASECALL_TRACE_CONFIG");
            tracing::testability::set_default_trace_mode(TraceMode::std_err);
            tracing::testability::set_enabled_trace_domains("other");
            const auto context = tracing::details::create_trace_context("off");
            bool called = false;
            {
                tracing::Trace trace(context, "op", false);
                trace.message(std::function<std::string()>([&called] {
                    called = true;
                    return std::string();
                }));
                trace.message(std::function<std::string()>{});
                trace.timed_message("x");
            }
            const bool running_before = tracing_thread_listed();
            const auto on = tracing::details::create_trace_context("other");
            on->write_message("op", "now the stage exists");
            const bool running_after = tracing_thread_running();
            std::exit(!called && !running_before && running_after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "now the stage exists");
}

}  // namespace
