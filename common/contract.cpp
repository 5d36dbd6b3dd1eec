/*
 * Turns a failed contract check into a logged report and then an outcome chosen by the
 * process-wide policy. contract_failed hands the check's texts to the single
 * ContractViolationHandler, which logs the report, reads the policy and then ends the process,
 * throws or returns. One mutex guards both the policy and the violation flag, so a check may fail
 * on one thread while another changes the policy. Of the two throwing policies, only
 * report_and_throw also prints to std::cerr and sets the flag.
 */
#include "common/contract.h"

#include "common/log.h"

#include <exception>
#include <iostream>
#include <mutex>
#include <string>

namespace common::contract {
namespace {

// Thrown by the throwing policies. Deliberately not a std::exception: only a
// catch-all handler sees it.
struct ContractViolation {};

std::string build_message(std::string_view condition, std::string_view message, std::string_view file, int line) {
    std::string text;
    text.reserve(message.size() + file.size() + condition.size() + 16);
    text.append(message);
    text += '\n';
    text.append(file);
    text += ':';
    text += std::to_string(line);
    text += " \"";
    text.append(condition);
    text += '"';
    return text;
}

class ContractViolationHandler {
public:
    static ContractViolationHandler& instance() {
        // Never destroyed: a check may fail on a library thread while the
        // process exits.
        static ContractViolationHandler* const handler = new ContractViolationHandler();
        return *handler;
    }

    void handle_violation(std::string_view condition, std::string_view message, std::string_view file, int line) {
        const std::string report = build_message(condition, message, file, line);
        ZAV_LOG_ERROR << "Contract violation. " << report;

        // Copied out so that the lock is released before the switch: report_and_throw locks
        // m_mutex again, which would deadlock if it were still held.
        ContractViolationPolicy policy;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            policy = m_policy;
        }
        switch (policy) {
            case ContractViolationPolicy::terminate:
                std::terminate();
            case ContractViolationPolicy::throw_exception:
                throw ContractViolation{};
            case ContractViolationPolicy::report_and_throw:
                std::cerr << '\n' << "Contract violation. " << report << '\n' << std::flush;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Set before the throw, so the violation stays visible even when a catch-all
                    // handler swallows the exception.
                    m_violation_occurred = true;
                }
                throw ContractViolation{};
            // Covers ignore: the caller then runs on past its failed check.
            default:
                return;
        }
    }

    ContractViolationPolicy set_policy(ContractViolationPolicy policy) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Read and replaced under one lock, so the returned value is exactly the policy this call
        // displaced.
        const auto previous = m_policy;
        m_policy = policy;
        return previous;
    }

    bool violation_occurred() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_violation_occurred;
    }

    void clear_violation() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_violation_occurred = false;
    }

private:
    std::mutex m_mutex;
    ContractViolationPolicy m_policy = ContractViolationPolicy::terminate;
    bool m_violation_occurred = false;
};

}  // namespace

ContractViolationPolicy set_contract_violation_policy(ContractViolationPolicy policy) {
    return ContractViolationHandler::instance().set_policy(policy);
}

namespace testability {
bool contract_violation_occured() { return ContractViolationHandler::instance().violation_occurred(); }
void clear_violation_flag() { ContractViolationHandler::instance().clear_violation(); }
}  // namespace testability

namespace detail {
void contract_failed(std::string_view condition, std::string_view message, std::string_view file, int line) {
    ContractViolationHandler::instance().handle_violation(condition, message, file, line);
}
}  // namespace detail

}  // namespace common::contract
