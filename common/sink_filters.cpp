#include "common/sink_filters.h"

#include <boost/log/expressions/attr.hpp>
#include <boost/log/utility/value_ref.hpp>
#include <boost/phoenix/bind/bind_function.hpp>
#include <boost/phoenix/operator.hpp>

#include <algorithm>
#include <utility>

namespace common::logging {
namespace {

namespace expr = boost::log::expressions;
using attributes::SeverityLevel;

bool RejectAllRecords() { return false; }

// A record without a usable "Severity" value has no level to match.
bool HasSeverity(const std::vector<SeverityLevel>& list, const boost::log::value_ref<SeverityLevel>& level) {
    if (!level) {
        return false;
    }
    return std::find(list.begin(), list.end(), *level) != list.end();
}

// A trace record without a usable "Channel" value is taken: it cannot be told
// apart from any listed channel.
bool Contains(const std::unordered_set<std::string>& set, const boost::log::value_ref<std::string>& channel) {
    if (!channel) {
        return true;
    }
    return set.count(*channel) != 0;
}

// Attribute names are resolved here, once per filter.
auto severity_attr() { return expr::attr<SeverityLevel>("Severity"); }
auto channel_attr() { return expr::attr<std::string>("Channel"); }

}  // namespace

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities) {
    const std::vector<SeverityLevel> list = std::move(severities);
    return boost::log::filter(boost::phoenix::bind(&HasSeverity, list, severity_attr().or_none()));
}

boost::log::filter DefineSeverityFilter(std::vector<SeverityLevel>&& severities,
                                        std::unordered_set<std::string>&& custom_traces) {
    const std::vector<SeverityLevel> list = std::move(severities);
    const std::unordered_set<std::string> set = std::move(custom_traces);
    // A comparison with a missing "Severity" is false either way, so a record
    // without one never passes.
    return boost::log::filter(
        (severity_attr() != SeverityLevel::trace && boost::phoenix::bind(&HasSeverity, list, severity_attr().or_none())) ||
        (severity_attr() == SeverityLevel::trace && boost::phoenix::bind(&Contains, set, channel_attr().or_none())));
}

boost::log::filter DefineGlobalFilter(const LoggerOptions& options) {
    std::vector<SeverityLevel> levels;
    std::unordered_set<std::string> channels;
    // Every sink's options count, enabled or not.
    for (const SinkOptions& sink : options.sinks) {
        for (SeverityLevel level : sink.severities) {
            if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
                levels.push_back(level);
            }
        }
        channels.insert(sink.custom_traces.begin(), sink.custom_traces.end());
    }
    return DefineSeverityFilter(std::move(levels), std::move(channels));
}

boost::log::filter DefineRejectFilter() { return boost::log::filter(boost::phoenix::bind(&RejectAllRecords)); }

}  // namespace common::logging
