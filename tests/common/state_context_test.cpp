/*
 * Checks how registered providers turn into a state report. A provider is registered under a name
 * and stays so while its token holds the registration; request_state then collects the sections of
 * the registered providers and passes the records to a formatter. Most tests compare the whole
 * indented text, so section order, naming and nesting are checked together. Providers are declared
 * before their tokens, because a token's destructor must run while the provider it refers to still
 * exists.
 */
#include "common/state_context.h"

#include "common/state_formatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// The registry is process-wide: this executable is its only user, and every
// test ends its registrations through its tokens before it returns.

namespace {

using common::diagnostics::state::IndentationFormatter;
using common::diagnostics::state::JsonFormatter;
using common::diagnostics::state::StateLogger;
using common::diagnostics::state::StateProvider;
using common::diagnostics::state::StateRecord;
using common::diagnostics::state::context::register_provider;
using common::diagnostics::state::context::RegisteredProviderToken;
using common::diagnostics::state::context::request_state;
using common::diagnostics::state::context::StateLogging;

class FakeProvider : public StateProvider {
public:
    // Lambdas passed in may capture locals by reference, so those locals must outlive the
    // registration of this provider.
    explicit FakeProvider(std::function<void(StateLogger&)> report) : m_report(std::move(report)) {}
    void report_state(StateLogger& logger) const override { m_report(logger); }

private:
    std::function<void(StateLogger&)> m_report;
};

// The lambda captures by copy, so the provider stays valid after the name passed in, often a
// temporary, is gone.
FakeProvider value_provider(const std::string& name, long value) {
    return FakeProvider([=](StateLogger& logger) { logger.log(name, value); });
}

// Gives the address in decimal, the form the report uses as a suffix when several registrations
// share a name.
std::string address(const StateProvider& provider) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(&provider));
}

std::string report() { return request_state(IndentationFormatter{}); }

TEST(StateContextTest, NoProvidersGiveAnEmptyReport) {
    EXPECT_TRUE(StateLogging::context().get_state().empty());
    // Even an empty report starts with a line break, which the formatter puts in front of the
    // object.
    EXPECT_EQ(request_state(JsonFormatter{}), "\n{}");
}

TEST(StateContextTest, SectionsByNameThenRegistrationOrder) {
    FakeProvider trellum = value_provider("v", 1);
    FakeProvider alpha = value_provider("a", 2);
    FakeProvider second = value_provider("w", 3);
    {
        auto t1 = register_provider(&trellum, "Trellum");
        EXPECT_EQ(report(), "\nTrellum\n    v: 1\n");

        // "Alpha" sorts first although registered later.
        auto t2 = register_provider(&alpha, "Alpha");
        EXPECT_EQ(report(), "\nAlpha\n    a: 2\nTrellum\n    v: 1\n");

        // Two under one name: told apart by their addresses, in registration order.
        auto t3 = register_provider(&second, "Trellum");
        // The suffix goes on both sections, including the one that was plain "Trellum" in the
        // previous report.
        EXPECT_EQ(report(), "\nAlpha\n    a: 2\nTrellum_" + address(trellum) + "\n    v: 1\nTrellum_" +
                                address(second) + "\n    w: 3\n");

        // With one registration left under the name, the section loses its suffix again.
        t1.reset();
        EXPECT_EQ(report(), "\nAlpha\n    a: 2\nTrellum\n    w: 3\n");
    }
    // Names whose providers are all gone add nothing.
    EXPECT_TRUE(StateLogging::context().get_state().empty());
}

TEST(StateContextTest, SameProviderTwiceIsRemovedOnePerReset) {
    FakeProvider provider = value_provider("v", 1);
    auto first = register_provider(&provider, "P");
    auto second = register_provider(&provider, "P");
    const std::string section = "P_" + address(provider);
    // The suffix comes from the provider's address, so registering one provider twice gives two
    // sections with the same name.
    EXPECT_EQ(report(), "\n" + section + "\n    v: 1\n" + section + "\n    v: 1\n");
    first.reset();
    EXPECT_EQ(report(), "\nP\n    v: 1\n");
    first.reset();  // a second reset does nothing
    EXPECT_EQ(report(), "\nP\n    v: 1\n");
    second.reset();
    EXPECT_EQ(report(), "\n");
}

TEST(StateContextTest, ThrowingProviderKeepsItsValuesAndTheRest) {
    // The entry is written as it appears in the indented report; the JSON expectation is cut from
    // it at the colon.
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string entry;
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("boom"); }, "exception reporting state: boom"},
        {"anything else", [] { throw 42; }, "error reporting state: unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner section is still open when fail() throws. Unwinding closes it first, so the
        // error entry lands beside "inner" under "A" and not inside it, and the values logged
        // earlier stay.
        FakeProvider failing([&](StateLogger& logger) {
            logger.log("before", true);
            auto inner = logger.create_child_section("inner");
            inner.log("x", 1L);
            c.fail();
        });
        FakeProvider after = value_provider("fine", 5);
        auto t1 = register_provider(&failing, "A");
        auto t2 = register_provider(&after, "B");
        EXPECT_EQ(report(), "\nA\n    before: true\n    inner\n        x: 1\n    " + c.entry + "\nB\n    fine: 5\n");
        // For "exception reporting state: boom" the key is the part before the colon and the value
        // is "boom"; the + 2 skips the colon and the space.
        EXPECT_EQ(request_state(JsonFormatter{}),
                  "\n{\n    \"A\": {\n        \"before\": true,\n        \"inner\": {\n            \"x\": 1\n        },\n"
                  "        \"" +
                      c.entry.substr(0, c.entry.find(':')) + "\": \"" + c.entry.substr(c.entry.find(':') + 2) +
                      "\"\n    },\n    \"B\": {\n        \"fine\": 5\n    }\n}");
    }
}

TEST(StateContextTest, TokensMoveTheirRegistrations) {
    FakeProvider a = value_provider("a", 1);
    FakeProvider b = value_provider("b", 2);

    // Discarding the token ends the registration at once.
    static_cast<void>(register_provider(&a, "A"));
    EXPECT_EQ(report(), "\n");

    // Move construction leaves the source empty; its destruction does nothing.
    RegisteredProviderToken moved;
    {
        auto source = register_provider(&a, "A");
        RegisteredProviderToken target(std::move(source));
        moved = std::move(target);  // swaps with the empty token
    }
    // The source and target tokens are destroyed by now, so the section can survive only through
    // the registration that reached moved.
    EXPECT_EQ(report(), "\nA\n    a: 1\n");

    // Assigning between two live tokens swaps their registrations.
    {
        // Declared outside token_a's scope on purpose: after the swap token_a takes B away with
        // it, while token_b keeps A alive a little longer.
        auto token_b = register_provider(&b, "B");
        {
            RegisteredProviderToken token_a = std::move(moved);
            token_a = std::move(token_b);  // token_a now holds B, token_b holds A
            token_a = std::move(token_a);  // self-assignment changes nothing
            EXPECT_EQ(report(), "\nA\n    a: 1\nB\n    b: 2\n");
        }
        // Only A is left, held by the token that was created for B.
        EXPECT_EQ(report(), "\nA\n    a: 1\n");
    }
    EXPECT_EQ(report(), "\n");

    // A token built directly registers nothing, and resetting it removes nothing.
    auto registered = register_provider(&a, "A");
    // The name "A" is in use but with another provider, so this also shows that a removal has to
    // match the provider and not just the name.
    RegisteredProviderToken unregistered(&b, "A");
    unregistered.reset();
    EXPECT_EQ(report(), "\nA\n    a: 1\n");
}

TEST(StateContextTest, EmptyFormatterThrowsAfterTheReport) {
    bool reported = false;
    FakeProvider provider([&](StateLogger&) { reported = true; });
    auto token = register_provider(&provider, "P");
    // The empty braces make a formatter with no target. The exception comes from calling it, which
    // happens after the providers have been asked, as the flag below confirms.
    EXPECT_THROW(request_state({}), std::bad_function_call);
    EXPECT_TRUE(reported);
}

TEST(StateContextTest, RegistrationAndReportsFromSeveralThreads) {
    std::atomic<bool> stop{false};
    std::thread reporter([&] {
        while (!stop) {
            const std::string text = request_state(JsonFormatter{});
            // A fatal assertion returns from this lambda only, which ends the reporter thread but
            // not the test.
            ASSERT_FALSE(text.empty());
        }
    });
    std::vector<std::thread> registrars;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        registrars.emplace_back([t] {
            FakeProvider provider = value_provider("t", t);
            for (int i = 0; i < 200; ++i) {
                // Four threads share two names, 0 and 2 using "worker0" and 1 and 3 using
                // "worker1", so registrations under one name come and go concurrently. The token
                // ends in each round, before the thread's provider does.
                auto token = register_provider(&provider, "worker" + std::to_string(t % 2));
            }
        });
    }
    // The registrars are joined before stop is set, so the reporter keeps asking for reports for
    // as long as registrations change.
    for (auto& thread : registrars) {
        thread.join();
    }
    stop = true;
    reporter.join();
    EXPECT_EQ(report(), "\n");
}

}  // namespace
