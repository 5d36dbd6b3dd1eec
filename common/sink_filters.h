#pragma once

// Record filters: which records the core lets through and which each sink
// takes. Filters are immutable values that own copies of their lists; a change
// of options builds new ones and swaps them in whole.

#include "common/logger_utils.h"

#include <boost/log/expressions/filter.hpp>
#include <boost/shared_ptr.hpp>

#include <string>
#include <unordered_set>
#include <vector>

namespace common::logging {

// Passes records whose "Severity" is in the list (trace records included).
boost::log::filter DefineSeverityFilter(std::vector<attributes::SeverityLevel>&& severities);
// Passes non-trace records whose "Severity" is in the list, and trace records
// whose "Channel" is in the set or missing.
boost::log::filter DefineSeverityFilter(std::vector<attributes::SeverityLevel>&& severities,
                                        std::unordered_set<std::string>&& custom_traces);
// The core filter: the severity-and-trace filter over the union of every
// sink's levels and custom traces, enabled or not.
boost::log::filter DefineGlobalFilter(const LoggerOptions& options);
// Rejects every record.
boost::log::filter DefineRejectFilter();

template <typename SinkT>
struct SinkFiltersUtils {
    // Installs the sink's own filter: the severity-and-trace filter when there
    // are custom traces, the severity-list filter otherwise. An empty sink
    // pointer changes nothing and leaves the containers alone.
    static void SetFiltersForSink(boost::shared_ptr<SinkT> sink, std::vector<attributes::SeverityLevel>&& severities,
                                  std::unordered_set<std::string>&& custom_traces) {
        if (!sink) {
            return;
        }
        if (!custom_traces.empty()) {
            sink->set_filter(DefineSeverityFilter(std::move(severities), std::move(custom_traces)));
        } else {
            sink->set_filter(DefineSeverityFilter(std::move(severities)));
        }
    }
};

}  // namespace common::logging
