/*
 * Checks how a type's name becomes its trace domain and how the ordinary and the high-frequency
 * domain of a type are enabled, resolved and kept. Rules are set first and the type traces
 * afterwards, because a domain is resolved on first use and then stays as it is for the rest of
 * the process. For this reason scenarios use types of their own. The fixture collects the lines
 * through a custom writer and strips time stamp and thread, so whole lists can be compared.
 */
#include "common/trace.h"
#include "common/trace_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Stand-ins shaped like the system's traced classes (in a namespace of their
// own: the real classes live in the archives these tests link).
namespace sample {
// With private inheritance the tracing calls are available to the members but not to users of the
// class. The tests therefore name TraceDomain<ReadBuffer> directly when they need its context.
class ReadBuffer : private common::diagnostics::tracing::TraceDomain<ReadBuffer> {
public:
    class MetadataValidationTrace {};
    void clear() {
        // The scope lasts until the end of the method, which puts the [LEAVE] line after the
        // message.
        auto trace = create_trace("clear");
        trace.message("emptied");
    }
    void queue_read() {
        // Scope and message both go to the high-frequency domain, so a rule for the plain class
        // name leaves this method silent.
        auto trace = create_hftrace("queue_read");
        write_hftrace("queue_read", [] { return std::string("read queued"); });
    }
};
class RequestBroker {};
// Public inheritance, because here scopes are opened from outside the class.
class TrellumImpl : public common::diagnostics::tracing::TraceDomainHelper<TrellumImpl> {};
namespace server_query {
class Trace {};
}  // namespace server_query
}  // namespace sample

namespace {

class InAnonymousNamespace {};
template <typename A, int N>
class Templated {};

// Tag types of these tests, one per scenario, so that every scenario resolves
// its own domains.
struct FirstUseTag {};
struct ChangedLaterTag {};
struct ConcurrentTag {};

namespace tracing = common::diagnostics::tracing;
using tracing::TraceMode;

TEST(ClassNameTest, NamesTypesAsTheDomainsUseThem) {
    EXPECT_EQ(common::ClassName<sample::RequestBroker>::class_name(), "sample::RequestBroker");
    EXPECT_EQ(common::ClassName<sample::ReadBuffer::MetadataValidationTrace>::class_name(),
              "sample::ReadBuffer::MetadataValidationTrace");
    EXPECT_EQ(common::ClassName<sample::server_query::Trace>::class_name(), "sample::server_query::Trace");
    EXPECT_EQ(common::ClassName<InAnonymousNamespace>::class_name(), "(anonymous namespace)::InAnonymousNamespace");
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((common::ClassName<Templated<int, 3>>::class_name()), "(anonymous namespace)::Templated<int, 3>");
}

TEST(ClassNameTest, RemovesClassAndStructWordsAfterDemangling) {
    // The word class is removed until none is left, then struct. From "clclass ass X" the first
    // removal leaves "class X" and the next one "X". In "clastruct ss X" only the removal of
    // struct forms a new "class ", which is not looked for again, so "class X" remains. Text that
    // cannot be demangled is kept.
    struct Case {
        const char* text;
        const char* name;
    } const cases[] = {
        {"N9ipc_tools13RequestBrokerE", "ipc_tools::RequestBroker"},
        {"class ns::X", "ns::X"},
        {"struct a::B", "a::B"},
        {"clclass ass X", "X"},
        {"clastruct ss X", "class X"},
        {"not a mangled name", "not a mangled name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(common::details::readable_type_name(c.text), c.name);
    }
}

// Lines of mode custom, collected from the process's output stage.
class DomainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback refers to the fixture, so TearDown has to take it out before the fixture is
        // destroyed.
        tracing::testability::set_custom_trace_writer([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
    }
    void TearDown() override {
        tracing::testability::set_custom_trace_writer({});
        tracing::flush();
    }
    // Lines written so far, each cut to what follows the thread text.
    std::vector<std::string> lines() {
        // Flushing comes before the lock, which the callback needs for every pending line.
        tracing::flush();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> tails;
        for (const auto& line : m_lines) {
            const auto thread = line.find("thread:");
            // The search for a space starts at the thread text, since the time stamp is followed
            // by spaces too. "1714571107123.456ms  thread:140737 a::b [ENTER] " becomes "a::b
            // [ENTER] ".
            tails.push_back(line.substr(line.find(' ', thread) + 1));
        }
        return tails;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The ordinary domain enabled, the high-frequency one not.
TEST_F(DomainTest, OrdinaryAndHighFrequencyDomainsAreSeparate) {
    // Both rules match the class, yet each line is expected only once. Neither the exact name nor
    // the wildcard reaches the high-frequency domain, so queue_read() adds nothing to the list.
    tracing::testability::set_enabled_trace_domains("sample::ReadBuffer, sample::*");
    sample::ReadBuffer buffer;
    buffer.clear();
    buffer.queue_read();
    EXPECT_EQ(lines(), (std::vector<std::string>{"sample::ReadBuffer::clear [ENTER] ",
                                                 "sample::ReadBuffer::clear [TRACE]  emptied",
                                                 "sample::ReadBuffer::clear [LEAVE] "}));
    EXPECT_EQ(tracing::TraceDomain<sample::ReadBuffer>::get_hftrace_context(),
              tracing::details::TraceConfiguration::instance().disabled_context());
}

TEST_F(DomainTest, ExactRuleEnablesTheHighFrequencyDomainAlone) {
    // A type local to the test has domains that no other test can have resolved already.
    struct HighOnly {};
    // The name is computed, because the text for a local type depends on the compiler.
    tracing::testability::set_enabled_trace_domains("hftrace::" + common::ClassName<HighOnly>::class_name());
    bool ordinary_called = false;
    tracing::TraceDomain<HighOnly>::write_trace("ordinary", "silent");
    {
        // The variable keeps the scope open across the next call; a discarded temporary would
        // write [LEAVE] before the message.
        auto trace = tracing::TraceDomain<HighOnly>::create_hftrace("op");
        tracing::TraceDomain<HighOnly>::write_hftrace("op", [] { return std::string("fast"); });
    }
    EXPECT_FALSE(tracing::TraceDomain<HighOnly>::get_trace_context()->is_active());
    // Calls the context directly with a function, to show that the disabled context itself leaves
    // it uncalled.
    tracing::TraceDomain<HighOnly>::get_trace_context()->write_message("x", std::function<std::string()>([&] {
        ordinary_called = true;
        return std::string();
    }));
    EXPECT_FALSE(ordinary_called);
    const std::string domain = "hftrace::" + common::ClassName<HighOnly>::class_name();
    EXPECT_EQ(lines(), (std::vector<std::string>{domain + "::op [ENTER] ", domain + "::op [TRACE]  fast",
                                                 domain + "::op [LEAVE] "}));
}

TEST_F(DomainTest, HelperOpensScopesInTheClassDomain) {
    tracing::testability::set_enabled_trace_domains("sample::TrellumImpl");
    {
        // The variable is not used again: creating it writes the entry line and the end of the
        // block writes the exit line.
        auto trace = sample::TrellumImpl::create_trace("connect");
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"sample::TrellumImpl::connect [ENTER] ",
                                                 "sample::TrellumImpl::connect [LEAVE] "}));
}

TEST_F(DomainTest, DisabledDomainNeverCallsTheMessageFunction) {
    struct Off {};
    tracing::testability::set_enabled_trace_domains("something::else");
    bool called = false;
    // The high-frequency call takes a function, so building the text costs nothing while the
    // domain is disabled.
    tracing::TraceDomain<Off>::write_hftrace("op", [&called] {
        called = true;
        return std::string();
    });
    tracing::TraceDomain<Off>::write_trace("op", "text");
    { auto trace = tracing::TraceDomain<Off>::create_trace("op"); }
    EXPECT_FALSE(called);
    EXPECT_TRUE(lines().empty());
}

TEST_F(DomainTest, DomainKeepsTheStateOfItsFirstUse) {
    using Domain = tracing::TraceDomain<FirstUseTag>;
    using Later = tracing::TraceDomain<ChangedLaterTag>;
    tracing::testability::set_enabled_trace_domains("nothing");
    EXPECT_FALSE(Domain::get_trace_context()->is_active());
    // The wildcard covers both tag types. Only the one that has not been used yet can still pick
    // it up.
    tracing::testability::set_enabled_trace_domains("(anonymous namespace)::*");
    EXPECT_FALSE(Domain::get_trace_context()->is_active());  // resolved before the change
    EXPECT_TRUE(Later::get_trace_context()->is_active());    // first used after it
    // Repeated calls return the same object, unlike create_trace_context(), which makes a new one
    // for each enabled resolution.
    EXPECT_EQ(Later::get_trace_context(), Later::get_trace_context());
}

TEST_F(DomainTest, ConcurrentFirstUsesResolveOnce) {
    tracing::testability::set_enabled_trace_domains("(anonymous namespace)::ConcurrentTag");
    // Sized in advance, so each thread writes an element of its own and no lock is needed.
    std::vector<std::shared_ptr<tracing::details::TraceContext>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&seen, i] {
            seen[i] = tracing::TraceDomain<ConcurrentTag>::get_trace_context();
            tracing::TraceDomain<ConcurrentTag>::write_trace("op", "line");
        });
    }
    // All threads must have ended before seen is read and before the lines are counted.
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& context : seen) {
        EXPECT_EQ(context, seen[0]);
    }
    EXPECT_TRUE(seen[0]->is_active());
    // Eight threads write one line each. Only the number is checked, as their order is not fixed.
    EXPECT_EQ(lines().size(), seen.size());
}

}  // namespace
