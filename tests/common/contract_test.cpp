// Contract checks. The policy is process-wide: every test here restores the
// default, and the one that needs a process where nothing set it yet runs in a
// re-executed child.

#include "common/contract.h"
#include "common/logger_utils.h"
#include "tests/common/logging_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace {

using common::contract::ContractViolationPolicy;
using common::contract::set_contract_violation_policy;
namespace testability = common::contract::testability;

// Sets a policy for one test and puts the default back afterwards.
class PolicyScope {
public:
    // The policy that was in force before is not kept, so scopes do not nest: leaving an inner one
    // puts terminate back, not the outer policy.
    explicit PolicyScope(ContractViolationPolicy policy) { set_contract_violation_policy(policy); }
    ~PolicyScope() {
        set_contract_violation_policy(ContractViolationPolicy::terminate);
        // The violation flag is process-wide as well and report_and_throw leaves it set; clearing
        // it here also covers a test left early by a failed ASSERT.
        testability::clear_violation_flag();
    }
};

TEST(ContractDeathTest, FailedCheckLogsOneErrorRecordAndTerminates) {
    // The statement runs in a child process, so terminating it leaves this one alive, and the
    // logging options it sets stay in the child. The pattern is anchored with ^, so no other text
    // may come first on standard error.
    EXPECT_DEATH(
        {
            common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
            CONTRACT_EXPECTS(1 + 1 == 3, "arithmetic is broken");
        },
        "^\\[zav/error\\] [^\n]*handle_violation: Contract violation\\. arithmetic is broken\n"
        "tests/common/contract_test\\.cpp:[0-9]+ \"1 \\+ 1 == 3\"\n");
}

TEST(ContractDeathTest, FirstPolicyChangeReturnsTerminate) {
    // The threadsafe style starts the test binary afresh for the child, so the first call sees the
    // policy as a new process has it. A plain fork would inherit whatever earlier tests had set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The setter returns the policy it replaces: the first call must give terminate, the second
    // the ignore set just before. The child's variables are out of reach here, so the verdict
    // travels in its exit code.
    EXPECT_EXIT(
        {
            const bool first = set_contract_violation_policy(ContractViolationPolicy::ignore) ==
                               ContractViolationPolicy::terminate;
            const bool second = set_contract_violation_policy(ContractViolationPolicy::throw_exception) ==
                                ContractViolationPolicy::ignore;
            std::exit(first && second ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

enum class Outcome { continues, throws };

struct PolicyCase {
    const char* name;
    ContractViolationPolicy policy;
    Outcome outcome;
    bool flag_after;
    bool reports_on_stderr;
};

TEST(ContractTest, PoliciesAfterTheErrorRecord) {
    // terminate has no row because it would end the test process. The values 7 and -1 name no
    // enumerator and are expected to act like ignore: the record is written and execution goes on.
    const PolicyCase cases[] = {
        {"ignore", ContractViolationPolicy::ignore, Outcome::continues, false, false},
        {"throw_exception", ContractViolationPolicy::throw_exception, Outcome::throws, false, false},
        {"report_and_throw", ContractViolationPolicy::report_and_throw, Outcome::throws, true, true},
        {"value 7", static_cast<ContractViolationPolicy>(7), Outcome::continues, false, false},
        {"value -1", static_cast<ContractViolationPolicy>(-1), Outcome::continues, false, false},
    };
    for (const PolicyCase& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyScope scope(c.policy);
        logging_test::CapturedRecords captured;
        bool continued = false;
        bool threw = false;
        // Set on the same source line as the check, because the expected report contains that line
        // number; splitting the two statements would make it differ.
        int line = 0;
        testing::internal::CaptureStderr();
        try {
            // clang-format off
            line = __LINE__; CONTRACT_EXPECTS(c.name == nullptr, "name must be null");
            // clang-format on
            continued = true;
        } catch (const std::exception&) {
            ADD_FAILURE() << "the violation is a std::exception";
        } catch (...) {
            threw = true;
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string report =
            "name must be null\ntests/common/contract_test.cpp:" + std::to_string(line) + " \"c.name == nullptr\"";

        EXPECT_EQ(continued, c.outcome == Outcome::continues);
        EXPECT_EQ(threw, c.outcome == Outcome::throws);
        EXPECT_EQ(testability::contract_violation_occured(), c.flag_after);
        EXPECT_EQ(err, c.reports_on_stderr ? "\nContract violation. " + report + "\n" : "");
        const auto records = captured.records();
        ASSERT_EQ(records.size(), 1U);
        EXPECT_EQ(records[0].channel, "error");
        EXPECT_EQ(records[0].severity, common::logging::attributes::SeverityLevel::error);
        EXPECT_EQ(records[0].message, "Contract violation. " + report);
        EXPECT_NE(records[0].function.find("handle_violation"), std::string::npos) << records[0].function;

        testability::clear_violation_flag();
        EXPECT_FALSE(testability::contract_violation_occured());
    }
}

TEST(ContractTest, PassingCheckDoesNothing) {
    logging_test::CapturedRecords captured;
    CONTRACT_EXPECTS(2 + 2 == 4, "arithmetic is broken");
    EXPECT_TRUE(captured.records().empty());
}

TEST(ContractTest, EmptyMessageStartsTheReportWithTheNewline) {
    PolicyScope scope(ContractViolationPolicy::ignore);
    logging_test::CapturedRecords captured;
    CONTRACT_EXPECTS(false, "");
    const auto records = captured.records();
    ASSERT_EQ(records.size(), 1U);
    // rfind with position 0 can match only at the start, so this is a prefix test; the line number
    // after the colon is left open.
    EXPECT_EQ(records[0].message.rfind("Contract violation. \ntests/common/contract_test.cpp:", 0), 0U)
        << records[0].message;
}

}  // namespace
