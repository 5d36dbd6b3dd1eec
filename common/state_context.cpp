/*
 * Keeps a name-ordered map of raw provider pointers and turns it into one flat list of records on
 * request. register_provider puts a pointer in and hands back a token; resetting or destroying
 * that token takes the same pair out again. A single mutex guards the map in add, remove and the
 * whole of get_state, so ending a registration waits for a running report and the provider stays
 * alive while it is being read.
 */
#include "common/state_context.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

namespace common::diagnostics::state::context {

StateLogging& StateLogging::context() {
    // Never destroyed: a client's worker may still register or drop providers
    // while the process exits.
    static StateLogging* const registry = new StateLogging();
    return *registry;
}

void StateLogging::add(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("register_provider");
    trace.message(name);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_providers[name].push_back(provider);
}

void StateLogging::remove(StateProvider* provider, const std::string& name) {
    auto trace = create_trace("unregister_provider");
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_providers.find(name);
    if (found == m_providers.end()) {
        return;
    }
    auto& providers = found->second;
    // Takes out one occurrence only: a provider added twice under one name needs both of its
    // tokens to end. The name may be left with an empty list, for which get_state opens no
    // section.
    const auto position = std::find(providers.begin(), providers.end(), provider);
    if (position != providers.end()) {
        providers.erase(position);
    }
}

std::vector<StateRecord> StateLogging::get_state() {
    auto trace = create_trace("get_state");
    std::vector<StateRecord> records;
    StateLogger logger(records);

    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [name, providers] : m_providers) {
        for (const StateProvider* provider : providers) {
            // Several providers under one name are told apart by their addresses.
            std::string section_name = name;
            // A lone "Engine" keeps its plain name; two of them become "Engine_" plus the address
            // in decimal. With equal names the JSON formatter would keep only the last section.
            if (providers.size() > 1) {
                section_name += "_" + std::to_string(reinterpret_cast<std::uintptr_t>(provider));
            }
            // Declared outside the try block so that it is still open in the handlers and the
            // error entry lands inside it. Sections the provider had opened itself are closed by
            // unwinding before a handler runs.
            const auto section = logger.create_child_section(std::move(section_name));
            // The provider writes through the top-level logger; its records land
            // inside the open section all the same.
            try {
                provider->report_state(logger);
            } catch (const std::exception& error) {
                logger.log("exception reporting state", error.what());
            } catch (...) {
                logger.log("error reporting state", "unknown");
            }
        }
    }
    return records;
}

RegisteredProviderToken::RegisteredProviderToken(StateProvider* provider, const std::string& name)
    : m_provider(provider), m_name(name) {}

RegisteredProviderToken::RegisteredProviderToken(RegisteredProviderToken&& other) noexcept
    : m_provider(std::exchange(other.m_provider, nullptr)), m_name(std::move(other.m_name)) {
    // The null pointer is what disarms the source; clearing the name just leaves it in the same
    // state as a default token.
    other.m_name.clear();
}

RegisteredProviderToken& RegisteredProviderToken::operator=(RegisteredProviderToken&& other) noexcept {
    if (this != &other) {
        std::swap(m_provider, other.m_provider);
        std::swap(m_name, other.m_name);
    }
    return *this;
}

RegisteredProviderToken::~RegisteredProviderToken() { reset(); }

void RegisteredProviderToken::reset() {
    // Both fields are emptied before the removal, so a second reset, or the destructor after a
    // reset, finds null and does nothing.
    StateProvider* const provider = std::exchange(m_provider, nullptr);
    const std::string name = std::exchange(m_name, std::string());
    if (provider != nullptr) {
        StateLogging::context().remove(provider, name);
    }
}

RegisteredProviderToken register_provider(StateProvider* provider, const std::string& name) {
    StateLogging::context().add(provider, name);
    return RegisteredProviderToken(provider, name);
}

std::string request_state(const std::function<std::string(const std::vector<StateRecord>&)>& formatter) {
    // The registry's lock is released once the list is complete, so the formatter runs without it.
    const std::vector<StateRecord> records = StateLogging::context().get_state();
    return formatter(records);
}

}  // namespace common::diagnostics::state::context
