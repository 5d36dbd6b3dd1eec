/*
 * Checks the registry that holds one target per type, populates and validates the targets against
 * a configuration, and checks the formatter that turns values into text. The fake targets write
 * the calls they receive into one journal shared by the whole process, so a test can compare the
 * exact sequence of calls along with the collected error texts. The journal outlives a single
 * test, so a test that reads it clears it first. Looking up a missing type runs in a child
 * process, because it ends the process or needs a changed process-wide policy. The formatter is
 * driven by a table whose rows each set up a fresh object.
 */
#include "common/configuration/target_configurations.h"

#include "common/contract.h"
#include "common/logger_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::ValueFormatter;
using common::configuration::Configuration;
using common::configuration::TargetConfigurations;

// The registry hands targets a plain Configuration reference. The name lets the journal show which
// object arrived, so a call made with a later configuration would be visible.
struct NamedConfiguration : Configuration {
    explicit NamedConfiguration(std::string n) : name(std::move(n)) {}
    std::string name;
};

// Journal of the calls the registry makes, shared by the recording targets.
std::vector<std::string>& journal() {
    // Built on first use and shared by all instantiations of RecordingTarget, which is what keeps
    // the calls of different targets in one common order. It is returned by reference so that
    // tests can clear it.
    static std::vector<std::string> calls;
    return calls;
}

// N serves only to make distinct types, since the registry keeps one entry per type. The flags
// choose the outcome of each step and must be set before the registry runs.
template <int N>
struct RecordingTarget {
    bool populate_ok = true;
    bool validate_ok = true;
    // An exception is a separate path from populate_ok: the flag is reported later through
    // check_populated, while the throw leaves populate at once.
    bool throw_in_populate = false;

    static std::string tag() { return "T" + std::to_string(N); }

    // The cast is unchecked, so every configuration passed to a registry with these targets must
    // be a NamedConfiguration. The journal entry is written before the throw, so a throwing call
    // is recorded too.
    void populate(Configuration& configuration) {
        journal().push_back("populate " + tag() + " " + static_cast<NamedConfiguration&>(configuration).name);
        if (throw_in_populate) {
            throw std::runtime_error("populate failed");
        }
    }
    // The word "dirty" is added when the error text arrives non-empty. The expected call lists
    // never contain it, so they also prove that one target's error text is not handed on to the
    // next target.
    bool check_populated(std::string& error) {
        journal().push_back("check " + tag() + (error.empty() ? "" : " dirty"));
        if (!populate_ok) {
            error = "populate " + tag();
        }
        return populate_ok;
    }
    // The outcome depends on validate_ok alone, not on how population went. That lets a case fail
    // population and still pass validation.
    bool validate(Configuration&, std::string& error) {
        journal().push_back("validate " + tag() + (error.empty() ? "" : " dirty"));
        if (!validate_ok) {
            error = "validate " + tag();
        }
        return validate_ok;
    }
};

using A = RecordingTarget<1>;
using B = RecordingTarget<2>;

// A and B in the registry's order (std::type_index order).
bool a_first() { return std::type_index(typeid(A)) < std::type_index(typeid(B)); }

// With no targets there is nothing that can fail, so the result is true and no error text exists.
// The second call covers the path taken once population has been done.
TEST(TargetConfigurationsTest, EmptyRegistryPopulatesToTrue) {
    TargetConfigurations registry;
    NamedConfiguration configuration("c");
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_TRUE(registry.populate_configurations_and_validate(configuration));
    EXPECT_TRUE(registry.populate_configurations_and_validate(configuration));
    EXPECT_TRUE(registry.errors().empty());
    EXPECT_FALSE(registry.contains<A>());
}

// Population runs over all targets before validation starts, and a failure in either pass stops
// neither. The order of std::type_index is left to the implementation, so the expected order is
// computed with a_first() instead of being written down.
TEST(TargetConfigurationsTest, PopulatesOnceInTypeOrderAndCollectsTexts) {
    struct Case {
        const char* name;
        bool a_populate, a_validate, b_populate, b_validate;
    };
    const Case cases[] = {
        {"all good", true, true, true, true},
        {"A fails population, still validated", false, true, true, true},
        {"B fails validation", true, true, true, false},
        {"both fail both passes", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal().clear();
        TargetConfigurations registry;
        auto a = std::make_shared<A>();
        auto b = std::make_shared<B>();
        a->populate_ok = c.a_populate;
        a->validate_ok = c.a_validate;
        b->populate_ok = c.b_populate;
        b->validate_ok = c.b_validate;
        // B is registered before A, so where A sorts first, a registry that followed registration
        // order would fail the comparison of calls.
        registry.add(b);
        registry.add(a);
        ASSERT_EQ(registry.size(), 2u);

        const std::string first = a_first() ? "T1" : "T2";
        const std::string second = a_first() ? "T2" : "T1";
        auto populate_ok = [&](const std::string& t) { return t == "T1" ? c.a_populate : c.b_populate; };
        auto validate_ok = [&](const std::string& t) { return t == "T1" ? c.a_validate : c.b_validate; };
        // All population texts come before any validation text. With A first and everything
        // failing, the list is "populate T1", "populate T2", "validate T1", "validate T2".
        std::vector<std::string> expected_errors;
        for (const auto& t : {first, second}) {
            if (!populate_ok(t)) expected_errors.push_back("populate " + t);
        }
        for (const auto& t : {first, second}) {
            if (!validate_ok(t)) expected_errors.push_back("validate " + t);
        }

        NamedConfiguration configuration("c1");
        EXPECT_EQ(registry.populate_configurations_and_validate(configuration), expected_errors.empty());
        // Each populate is followed directly by the check of the same target, and the validations
        // come after both pairs. The list is the same for every case, because a failed target is
        // still validated.
        const std::vector<std::string> expected_calls = {
            "populate " + first + " c1", "check " + first, "populate " + second + " c1", "check " + second,
            "validate " + first,         "validate " + second,
        };
        EXPECT_EQ(journal(), expected_calls);
        EXPECT_EQ(registry.errors(), expected_errors);

        // Later calls repeat the outcome and call nothing, whatever the configuration.
        journal().clear();
        NamedConfiguration other("c2");
        EXPECT_EQ(registry.populate_configurations_and_validate(other), expected_errors.empty());
        EXPECT_TRUE(journal().empty());
        EXPECT_EQ(registry.errors(), expected_errors);
    }
}

// The exception reaches the caller unchanged, yet the attempt is spent: the second call returns
// true without populating, checking or validating the target.
TEST(TargetConfigurationsTest, ThrowingEntryPassesThroughAndStillCountsAsPopulated) {
    journal().clear();
    TargetConfigurations registry;
    auto a = std::make_shared<A>();
    a->throw_in_populate = true;
    registry.add(a);
    NamedConfiguration configuration("c");
    EXPECT_THROW(registry.populate_configurations_and_validate(configuration), std::runtime_error);
    // Drops the entry left by the throwing call, so that an empty journal below speaks for the
    // second call alone.
    journal().clear();
    EXPECT_TRUE(registry.populate_configurations_and_validate(configuration));
    EXPECT_TRUE(journal().empty());
}

TEST(TargetConfigurationsTest, TypedAccessFindsTheRegisteredTarget) {
    std::shared_ptr<A> reader;
    {
        TargetConfigurations registry;
        auto a = std::make_shared<A>();
        // add returns the pointer the registry keeps for that type, so comparing it with a shows
        // which object won, here and for the second registration.
        EXPECT_EQ(registry.add(a), a);
        // One entry per type: a second registration keeps the first.
        EXPECT_EQ(registry.add(std::make_shared<A>()), a);
        EXPECT_EQ(registry.size(), 1u);
        ASSERT_TRUE(registry.contains<A>());
        EXPECT_FALSE(registry.contains<B>());

        // The reader's path: presence test, get_base, cast to the holder.
        auto base = registry.get_base(std::type_index(typeid(A)));
        // The dynamic cast gives null when the entry is a holder for another type, so the check
        // below also proves that the entry was stored under the right type.
        auto holder = std::dynamic_pointer_cast<common::configuration::details::TargetConfigurationHolder<A>>(base);
        ASSERT_NE(holder, nullptr);
        // Comparing addresses shows that the holder refers to the registered object itself and not
        // to a copy.
        EXPECT_EQ(&holder->get(), a.get());
        reader = registry.get<A>();
    }
    // A reader's pointer keeps the target alive after the registry is gone.
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->populate_ok);
}

TEST(TargetConfigurationsDeathTest, GetBaseOfMissingTypeFailsItsContract) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    TargetConfigurations registry;
    // The pattern is a regular expression, hence the escaped dots and brackets. It contains the
    // source path and line number of the contract check, so moving that check within
    // target_configurations.cpp means changing the 19 here.
    EXPECT_DEATH(registry.get_base(std::type_index(typeid(A))),
                 "Contract violation\\. Unexpected target configuration type_index\n"
                 "common/configuration/target_configurations\\.cpp:19 "
                 "\"m_target_configurations\\.count\\(id\\) == 1\"");
}

TEST(TargetConfigurationsDeathTest, GetBaseUnderContinuingPolicyThrowsOutOfRange) {
    // The policy is process-wide: change it only in the forked child.
    EXPECT_EXIT(
        {
            common::contract::set_contract_violation_policy(common::contract::ContractViolationPolicy::ignore);
            TargetConfigurations registry;
            try {
                // With violations ignored, the call goes on past the failed contract to the lookup
                // itself, which throws for the missing key.
                registry.get_base(std::type_index(typeid(A)));
            } catch (const std::out_of_range&) {
                // Code 7 is used nowhere else in the child, so it proves that this handler ran. A
                // lookup that returned normally would end with code 0 and fail the test.
                std::exit(7);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(7), "");
}

// Each row pairs a change of settings with one format call and its exact text. The small integer
// rows guard against int8_t and uint8_t being printed as characters, and the literal row against
// "x" turning into a bool through the pointer conversion and printing "TRUE".
TEST(ValueFormatterTest, FormatsByItsSettings) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<void(ValueFormatter&)> setup;
        std::function<std::string(const ValueFormatter&)> format;
        std::string expected;
    };
    auto none = [](ValueFormatter&) {};
    // Without the fixed flag the precision counts significant digits: 1234.5678 becomes 1.23e+03,
    // because its exponent 3 is not below the precision 3. With the flag it counts decimals and
    // gives 1234.568. For 2/3 both readings give 0.667, so only the larger number tells them
    // apart.
    auto precision3 = [](ValueFormatter& f) { f.m_float_precision = 3; };
    auto precision3_fixed = [](ValueFormatter& f) {
        f.m_float_precision = 3;
        f.m_fixed = true;
    };
    const Case cases[] = {
        {"default NaN", none, [&](const ValueFormatter& f) { return f.format(nan_f); }, "0"},
        {"default +inf", none, [&](const ValueFormatter& f) { return f.format(inf); }, "0"},
        {"default -inf float", none, [&](const ValueFormatter& f) { return f.format(static_cast<float>(-inf)); }, "0"},
        {"default true", none, [](const ValueFormatter& f) { return f.format(true); }, "TRUE"},
        {"default false", none, [](const ValueFormatter& f) { return f.format(false); }, "FALSE"},
        {"default float 0.5", none, [](const ValueFormatter& f) { return f.format(0.5f); }, "0.500000"},
        {"default double", none, [](const ValueFormatter& f) { return f.format(-1234.5); }, "-1234.500000"},
        {"precision 3, 2/3", precision3, [](const ValueFormatter& f) { return f.format(2.0f / 3.0f); }, "0.667"},
        {"precision 3 fixed, 2/3", precision3_fixed, [](const ValueFormatter& f) { return f.format(2.0f / 3.0f); },
         "0.667"},
        {"precision 3, 1234.5678", precision3, [](const ValueFormatter& f) { return f.format(1234.5678f); },
         "1.23e+03"},
        {"precision 3 fixed, 1234.5678", precision3_fixed,
         [](const ValueFormatter& f) { return f.format(1234.5678f); }, "1234.568"},
        {"float precision leaves doubles alone", precision3, [](const ValueFormatter& f) { return f.format(0.5); },
         "0.500000"},
        {"double precision", [](ValueFormatter& f) { f.m_double_precision = 2; },
         [](const ValueFormatter& f) { return f.format(3.14159); }, "3.1"},
        {"empty true text", [](ValueFormatter& f) { f.m_true_text.clear(); },
         [](const ValueFormatter& f) { return f.format(true); }, "1"},
        {"empty false text", [](ValueFormatter& f) { f.m_false_text.clear(); },
         [](const ValueFormatter& f) { return f.format(false); }, "0"},
        {"empty NaN text, %f form", [](ValueFormatter& f) { f.m_nan_text.clear(); },
         [&](const ValueFormatter& f) { return f.format(std::numeric_limits<double>::quiet_NaN()); }, "nan"},
        {"empty +inf text, stream form", [](ValueFormatter& f) {
             // An empty replacement text switches the replacement off, and the number goes through
             // the ordinary conversion. The precision is set as well, so that the stream form is
             // exercised instead of the %f form.
             f.m_positive_infinity_text.clear();
             f.m_double_precision = 4;
         },
         [&](const ValueFormatter& f) { return f.format(inf); }, "inf"},
        {"own infinity texts", [](ValueFormatter& f) {
             // The two signs have separate texts. Formatting both and joining the results catches
             // a mix-up in a single row.
             f.m_positive_infinity_text = "Inf";
             f.m_negative_infinity_text = "-Inf";
         },
         [&](const ValueFormatter& f) { return f.format(inf) + f.format(-inf); }, "Inf-Inf"},
        {"int8 as a number", none, [](const ValueFormatter& f) { return f.format(std::int8_t{-5}); }, "-5"},
        {"uint8 as a number", none, [](const ValueFormatter& f) { return f.format(std::uint8_t{200}); }, "200"},
        {"uint64 max", none,
         [](const ValueFormatter& f) { return f.format(std::numeric_limits<std::uint64_t>::max()); },
         "18446744073709551615"},
        {"int64 min", none, [](const ValueFormatter& f) { return f.format(std::numeric_limits<std::int64_t>::min()); },
         "-9223372036854775808"},
        {"text", none, [](const ValueFormatter& f) { return f.format(std::string("a b")); }, "a b"},
        {"literal stays text", none, [](const ValueFormatter& f) { return f.format("x"); }, "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new formatter per row keeps settings such as a cleared text from leaking into the next
        // row.
        ValueFormatter formatter;
        c.setup(formatter);
        EXPECT_EQ(c.format(formatter), c.expected);
    }
}

}  // namespace
