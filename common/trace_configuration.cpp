// The trace configuration: which domains trace, and where their lines go.
#include "common/log.h"
#include "common/trace.h"
#include "common/trace_internal.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace common::diagnostics::tracing {

namespace details {

namespace {

constexpr const char* TRACE_CONFIG_ENV = "ZAV_BASECALL_TRACE_CONFIG";

// A text shorter than the prefix compares unequal, without a range error. An empty prefix matches
// every text, which is how the rule "*" works.
bool begins_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Matches the whole word, case included. An unknown word returns false and leaves mode as it was.
bool keyword_mode(const std::string& keyword, TraceMode& mode) {
    static const std::pair<const char*, TraceMode> keywords[] = {
        {"verbose_log", TraceMode::verbose_log}, {"trace_file", TraceMode::trace_file},
        {"stdout", TraceMode::std_out},          {"stderr", TraceMode::std_err},
        {"win_dbg_out", TraceMode::win_dbg_out}, {"custom", TraceMode::custom},
        {"exclude", TraceMode::exclude},
    };
    for (const auto& [word, value] : keywords) {
        if (keyword == word) {
            mode = value;
            return true;
        }
    }
    return false;
}

}  // namespace

TraceConfiguration& TraceConfiguration::instance() {
    struct Holder {
        TraceConfiguration configuration;
        // Runs inside the initialisation of the static, so no caller of instance() sees the
        // configuration before the environment's rules are in. The function called here must not
        // call instance() itself, as that would re-enter the initialisation.
        Holder() { configuration.configure_domains_from_env_var(); }
    };
    // Never destroyed: threads that still trace while the process exits
    // resolve domains and share the disabled context through it.
    static Holder* const the_holder = new Holder();
    return the_holder->configuration;
}

TraceConfiguration::TraceConfiguration() : m_disabled_context(std::make_shared<DisabledTraceContext>()) {}

// The order of the tests is the precedence: exclusions, exact names, then prefixes. With "Audio*"
// excluded, an exact rule for "Audio.In" has no effect. A domain that no rule matches gets none.
TraceMode TraceConfiguration::get_domain_trace_mode(std::string domain) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& prefix : m_excluded_prefixes) {
        if (begins_with(domain, prefix)) {
            return TraceMode::none;
        }
    }
    if (m_excluded_domains.count(domain) != 0) {
        return TraceMode::none;
    }
    const auto exact = m_exact_modes.find(domain);
    // An exact rule whose mode is none does not switch the domain off; the search goes on to the
    // prefix rules. Only an exclusion overrides those.
    if (exact != m_exact_modes.end() && exact->second != TraceMode::none) {
        return exact->second;
    }
    // High-frequency domains are enabled only by a rule that names them.
    if (begins_with(domain, HFTRACE_PREFIX)) {
        return TraceMode::none;
    }
    // The first match decides, so the map's order matters: for "Audio.In.Left" the key "Audio.In"
    // comes before "Audio" and wins.
    for (const auto& [prefix, mode] : m_prefix_modes) {
        if (begins_with(domain, prefix)) {
            return mode;
        }
    }
    return TraceMode::none;
}

void TraceConfiguration::add_trace_domain_mode(std::string name, TraceMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    add_rule_locked(name, mode);
}

// The caller holds m_mutex, which is not recursive, so the functions ending in _locked must not
// call the public ones that lock it.
void TraceConfiguration::add_rule_locked(const std::string& name, TraceMode mode) {
    if (name.empty()) {
        throw std::out_of_range("A trace domain rule needs a name.");
    }
    // Only a final star makes a prefix rule: "Audio*" is stored as "Audio", "*" as the empty
    // prefix, while "Au*dio" is an exact name.
    const bool prefix = name.back() == '*';
    const std::string key = prefix ? name.substr(0, name.size() - 1) : name;
    // Exclusions live in sets of their own, so a later mode rule for the same name does not lift
    // one; clearing the rules does. Among mode rules, the last one for a name wins.
    if (mode == TraceMode::exclude) {
        (prefix ? m_excluded_prefixes : m_excluded_domains).insert(key);
    } else {
        (prefix ? m_prefix_modes : m_exact_modes)[key] = mode;
    }
}

void TraceConfiguration::set_enabled_trace_domains(const std::string& list) {
    std::vector<std::string> items;
    boost::algorithm::split(items, list, boost::algorithm::is_any_of(","));
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clearing and refilling under one lock keeps a concurrent lookup from seeing a half-built
    // list. An empty list leaves no rules.
    clear_rules_locked();
    for (auto& item : items) {
        boost::algorithm::trim(item);
        // "A, ,B*" splits into three items; the blank one is skipped because add_rule_locked would
        // throw on it.
        if (!item.empty()) {
            add_rule_locked(item, m_default_trace_mode);
        }
    }
}

// Adds to the rules already present, where replace_rules() clears them first.
void TraceConfiguration::configure_trace_domains_impl(std::istream& stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    parse_locked(stream);
}

void TraceConfiguration::parse_locked(std::istream& stream) {
    std::string line;
    while (std::getline(stream, line)) {
        // Trimming takes the carriage return of CRLF files too.
        boost::algorithm::trim(line, std::locale());
        if (line.empty()) {
            continue;
        }
        std::istringstream words(line);
        std::string pattern;
        words >> pattern;
        if (pattern[0] == '#') {
            continue;
        }
        TraceMode mode = m_default_trace_mode;
        std::string keyword;
        // "Audio* stdout" takes the named mode, and "Audio*" or "Audio* # note" the default.
        // "Audio* other" is skipped because its keyword is unknown. Words after the keyword are
        // not read.
        if (words >> keyword && keyword[0] != '#') {
            if (!keyword_mode(keyword, mode)) {
                continue;
            }
        } else if (mode == TraceMode::none) {
            continue;
        }
        add_rule_locked(pattern, mode);
    }
}

bool TraceConfiguration::configure_trace_domains_if_empty(std::istream& stream) {
    // One lock over the test and the parse: a rule from elsewhere cannot slip
    // in between.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Exclusions count as rules too, so a file with nothing but exclusions also blocks a later
    // one.
    if (has_rules_locked()) {
        return false;
    }
    parse_locked(stream);
    return true;
}

void TraceConfiguration::configure_domains_from_env_var() {
    const char* path = std::getenv(TRACE_CONFIG_ENV);
    // An unset variable or an unreadable file leaves the configuration empty, so the context
    // builder's file can still fill it.
    if (path == nullptr) {
        return;
    }
    std::ifstream file(path);
    if (!file) {
        return;
    }
    configure_trace_domains_if_empty(file);
}

void TraceConfiguration::replace_rules(std::istream& stream) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lookups wait for the lock and so see either the old rules or the complete new ones.
    clear_rules_locked();
    parse_locked(stream);
}

void TraceConfiguration::clear_rules_locked() {
    m_prefix_modes.clear();
    m_exact_modes.clear();
    m_excluded_prefixes.clear();
    m_excluded_domains.clear();
}

bool TraceConfiguration::has_rules() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return has_rules_locked();
}

bool TraceConfiguration::has_rules_locked() const {
    return !m_prefix_modes.empty() || !m_exact_modes.empty() || !m_excluded_prefixes.empty() ||
           !m_excluded_domains.empty();
}

// Affects rules added from now on: each stored rule keeps the mode it was given when added.
void TraceConfiguration::set_default_trace_mode(TraceMode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_default_trace_mode = mode;
}

TraceMode TraceConfiguration::default_trace_mode() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_default_trace_mode;
}

}  // namespace details

namespace testability {

// Tests only that the variable is set, not that its file can be read.
bool environment_config_exists() { return std::getenv(details::TRACE_CONFIG_ENV) != nullptr; }

void set_default_trace_mode(TraceMode mode) { details::TraceConfiguration::instance().set_default_trace_mode(mode); }

void set_enabled_trace_domains(const std::string& list) {
    details::TraceConfiguration::instance().set_enabled_trace_domains(list);
}

void configure_trace_domains(std::istream& stream) {
    details::TraceConfiguration::instance().replace_rules(stream);
}

void configure_trace_domains(const std::string& path) {
    // An empty path keeps the current rules.
    if (path.empty()) {
        return;
    }
    auto& configuration = details::TraceConfiguration::instance();
    std::ifstream file(path);
    if (!file) {
        ZAV_LOG_INFO << "Could not read trace configuration file: " << path;
    }
    configuration.replace_rules(file);
}

}  // namespace testability

}  // namespace common::diagnostics::tracing
