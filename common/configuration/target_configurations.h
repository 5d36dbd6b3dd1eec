#pragma once

// Type-keyed registry of target configurations: each component keeps its own
// settings type and finds it by that type alone. One call populates and
// validates every entry and collects the failures as texts.
//
// Beside it, common::ValueFormatter: how typed metadata values become text.

#include "common/contract.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace common {

// Settings for turning one typed value into text. The defaults are what the
// read holder's metadata lookup relies on; members may be changed freely.
class ValueFormatter {
public:
    virtual ~ValueFormatter() = default;

    // Floats: NaN and infinity texts when set, else "%f" while the precision is
    // negative, else a stream with that precision (fixed when m_fixed is set).
    std::string format(float value) const;
    std::string format(double value) const;
    // m_true_text / m_false_text when not empty, else "1" / "0".
    std::string format(bool value) const;
    // Integers of every width in decimal (8-bit ones as numbers, not characters).
    template <typename Integer,
              std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>, int> = 0>
    std::string format(Integer value) const {
        if constexpr (std::is_signed_v<Integer>) {
            return std::to_string(static_cast<long long>(value));
        } else {
            return std::to_string(static_cast<unsigned long long>(value));
        }
    }
    // Texts as they are. The pointer overload keeps a literal from turning into a bool.
    std::string format(const std::string& value) const { return value; }
    std::string format(const char* value) const { return std::string(value); }

    int m_float_precision = -1;
    int m_double_precision = -1;
    std::string m_nan_text = "0";
    std::string m_positive_infinity_text = "0";
    std::string m_negative_infinity_text = "0";
    std::string m_true_text = "TRUE";
    std::string m_false_text = "FALSE";
    bool m_fixed = false;

private:
    std::string format_floating(double value, int precision) const;
};

namespace configuration {

// What target configurations are populated from and validated against. The
// registry only passes it on; concrete configurations derive from it.
class Configuration {
public:
    virtual ~Configuration() = default;
};

namespace details {

// Polymorphic base of every registry entry.
class TargetConfigurationBase {
public:
    virtual ~TargetConfigurationBase() = default;
    // Fills the target configuration from the configuration.
    virtual void populate(Configuration& configuration) = 0;
    // True when the population succeeded; otherwise `error` holds the reason.
    virtual bool check_populated(std::string& error) = 0;
    // True when the populated settings are valid; otherwise `error` holds the reason.
    virtual bool validate(Configuration& configuration, std::string& error) = 0;
};

// The entry for type T. T provides the three steps as ordinary members:
//   void populate(Configuration&);
//   bool check_populated(std::string& error);
//   bool validate(Configuration&, std::string& error);
// The holder shares ownership of its T, so a reader's pointer outlives the registry.
template <typename T>
class TargetConfigurationHolder final : public TargetConfigurationBase {
public:
    explicit TargetConfigurationHolder(std::shared_ptr<T> target) : m_target(std::move(target)) {}

    void populate(Configuration& configuration) override { m_target->populate(configuration); }
    bool check_populated(std::string& error) override { return m_target->check_populated(error); }
    bool validate(Configuration& configuration, std::string& error) override {
        return m_target->validate(configuration, error);
    }

    T& get() const { return *m_target; }
    const std::shared_ptr<T>& target() const { return m_target; }

private:
    std::shared_ptr<T> m_target;
};

}  // namespace details

class TargetConfigurations {
public:
    std::size_t size() const { return m_target_configurations.size(); }

    // A further owner of the entry for `id`. Precondition (contract): the entry exists.
    std::shared_ptr<details::TargetConfigurationBase> get_base(std::type_index id) const;

    // Populates every entry, then validates every entry, in type order; collects
    // the failure texts. Only the first call does the work; later calls repeat
    // its outcome. True when no failure text was collected.
    bool populate_configurations_and_validate(Configuration& configuration);

    // Registers `target` (not null) as the entry for T. One entry per type: when
    // T already has one, nothing changes and the registered T is returned.
    // Entries added after the first population are never populated.
    template <typename T>
    std::shared_ptr<T> add(std::shared_ptr<T> target) {
        CONTRACT_EXPECTS(target != nullptr, "Null target configuration");
        auto inserted = m_target_configurations.emplace(
            std::type_index(typeid(T)), std::make_shared<details::TargetConfigurationHolder<T>>(std::move(target)));
        return std::static_pointer_cast<details::TargetConfigurationHolder<T>>(inserted.first->second)->target();
    }

    template <typename T>
    bool contains() const {
        return m_target_configurations.count(std::type_index(typeid(T))) == 1;
    }

    // The registered T. Precondition (contract): T has an entry.
    template <typename T>
    std::shared_ptr<T> get() const {
        const auto holder =
            std::dynamic_pointer_cast<details::TargetConfigurationHolder<T>>(get_base(std::type_index(typeid(T))));
        return holder ? holder->target() : nullptr;
    }

    // The failure texts collected by population and validation, in order.
    const std::vector<std::string>& errors() const { return m_errors; }

private:
    std::map<std::type_index, std::shared_ptr<details::TargetConfigurationBase>> m_target_configurations;
    std::vector<std::string> m_errors;
    bool m_populated = false;
};

}  // namespace configuration
}  // namespace common
