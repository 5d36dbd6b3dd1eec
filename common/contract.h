#pragma once

// Contract checks guard preconditions that only a programming error can break.
// A failed check logs "Contract violation. " with its message, file, line and
// condition on the error channel, then acts by the process-wide policy, which
// ends the process unless a test changed it.
//
//   CONTRACT_EXPECTS(num_threads > 0, "num_threads must be positive");

#include <cstdint>
#include <string_view>

namespace common::contract {

enum class ContractViolationPolicy : std::int32_t {
    terminate = 0,
    throw_exception = 1,
    report_and_throw = 2,
    ignore = 3,
};

// Sets the policy for every later failed check; returns the previous one.
ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy);

namespace testability {
// Set by a failed check under report_and_throw until cleared.
bool contract_violation_occured();
void clear_violation_flag();
}  // namespace testability

namespace detail {
// Reports a failed check; returns only under a policy that continues.
void contract_failed(std::string_view condition, std::string_view message, std::string_view file, int line);
}  // namespace detail

}  // namespace common::contract

#define CONTRACT_EXPECTS(condition, message)                                                        \
    do {                                                                                            \
        if (!(condition)) {                                                                         \
            ::common::contract::detail::contract_failed(#condition, (message), __FILE__, __LINE__); \
        }                                                                                           \
    } while (false)
