#pragma once

// State providers and the process-wide registry that reports them.
//
//   class Engine : public StateProvider {
//       void report_state(StateLogger& logger) const override { logger.log("running", m_running); }
//   };
//   m_token = register_provider(this, "Engine");   // ends when m_token is reset or destroyed
//
// The registry holds its lock across every provider's report_state, so a
// provider must not register, unregister or ask for a report from there.

#include "common/state_logger.h"
#include "common/trace.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace common::diagnostics::state {

// A component that can describe its internal state.
class StateProvider {
public:
    virtual ~StateProvider() = default;
    // Appends the provider's values and sections to `logger`; may throw.
    virtual void report_state(StateLogger& logger) const = 0;
};

namespace context {

class RegisteredProviderToken;

// The one registry of providers by name.
class StateLogging : private tracing::TraceDomain<StateLogging> {
public:
    static StateLogging& context();

    // Every registered provider's report, names in ascending order, each in a
    // section of its own. A provider that throws leaves an entry saying so in
    // its section, and the report goes on.
    std::vector<StateRecord> get_state();

    StateLogging(const StateLogging&) = delete;
    StateLogging& operator=(const StateLogging&) = delete;

private:
    StateLogging() = default;

    friend RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name);
    friend class RegisteredProviderToken;
    void add(StateProvider* provider, const std::string& name);
    void remove(StateProvider* provider, const std::string& name);

    std::mutex m_mutex;
    std::map<std::string, std::vector<StateProvider*>> m_providers;
};

// One registration, ended by reset() or destruction. Move-only.
class RegisteredProviderToken {
public:
    RegisteredProviderToken() = default;
    // Stores the pair; does not register it.
    RegisteredProviderToken(StateProvider* provider, const std::string& name);
    RegisteredProviderToken(RegisteredProviderToken&& other) noexcept;
    // Swaps: the registration this token held ends with `other`.
    RegisteredProviderToken& operator=(RegisteredProviderToken&& other) noexcept;
    RegisteredProviderToken(const RegisteredProviderToken&) = delete;
    RegisteredProviderToken& operator=(const RegisteredProviderToken&) = delete;
    ~RegisteredProviderToken();

    // Ends the registration; an empty token does nothing.
    void reset();

private:
    StateProvider* m_provider = nullptr;
    std::string m_name;
};

// Registers `provider` (not null, alive until the token ends) under `name`.
// Neither duplicates nor repeated names are refused.
[[nodiscard]] RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name);

// The registry's report, formatted by `formatter` (JsonFormatter or
// IndentationFormatter fit). An empty function throws std::bad_function_call.
std::string request_state(const std::function<std::string(const std::vector<StateRecord>&)>& formatter);

}  // namespace context
}  // namespace common::diagnostics::state
