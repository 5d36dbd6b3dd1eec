#include "common/configuration/target_configurations.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace common {
namespace configuration {

// A missing entry is a programming error: readers test for the type first.
// The contract report names this file and the line of the check (19), which
// diagnostics match on; keep the check where it stands.
//
// Should a test policy let the failed check continue, at() throws
// std::out_of_range for the missing entry.

std::shared_ptr<details::TargetConfigurationBase> TargetConfigurations::get_base(std::type_index id) const {
    CONTRACT_EXPECTS(m_target_configurations.count(id) == 1, "Unexpected target configuration type_index");
    return m_target_configurations.at(id);
}

bool TargetConfigurations::populate_configurations_and_validate(Configuration& configuration) {
    if (m_populated) {
        return m_errors.empty();
    }
    m_populated = true;

    // Each entry is populated and checked before the next one is populated.
    for (const auto& item : m_target_configurations) {
        const std::shared_ptr<details::TargetConfigurationBase> entry = item.second;
        entry->populate(configuration);
        std::string error;
        if (!entry->check_populated(error)) {
            m_errors.push_back(std::move(error));
        }
    }
    // Validation runs for every entry whatever the population reported.
    for (const auto& item : m_target_configurations) {
        const std::shared_ptr<details::TargetConfigurationBase> entry = item.second;
        std::string error;
        if (!entry->validate(configuration, error)) {
            m_errors.push_back(std::move(error));
        }
    }
    return m_errors.empty();
}

}  // namespace configuration

std::string ValueFormatter::format(float value) const {
    return format_floating(static_cast<double>(value), m_float_precision);
}

std::string ValueFormatter::format(double value) const { return format_floating(value, m_double_precision); }

std::string ValueFormatter::format(bool value) const {
    const std::string& text = value ? m_true_text : m_false_text;
    if (!text.empty()) {
        return text;
    }
    return value ? "1" : "0";
}

std::string ValueFormatter::format_floating(double value, int precision) const {
    if (!m_nan_text.empty() && std::isnan(value)) {
        return m_nan_text;
    }
    if (std::isinf(value) && value > 0 && !m_positive_infinity_text.empty()) {
        return m_positive_infinity_text;
    }
    if (std::isinf(value) && value < 0 && !m_negative_infinity_text.empty()) {
        return m_negative_infinity_text;
    }
    if (precision < 0) {
        return std::to_string(value);
    }
    std::ostringstream stream;
    stream.precision(precision);
    if (m_fixed) {
        stream << std::fixed;
    }
    stream << value;
    return stream.str();
}

}  // namespace common
