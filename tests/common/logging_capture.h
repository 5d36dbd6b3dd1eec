#pragma once

// Test helper: a sink that keeps what it sees of every record it is given,
// attached to the logging core for the helper's lifetime. Values are taken when
// the record is written: the severity of a channel logger is held per thread
// and would read differently later.

#include "common/log.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <optional>

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace logging_test {

struct Record {
    std::set<std::string> names;  // every attribute the record carries
    std::string channel;
    std::optional<common::logging::attributes::SeverityLevel> severity;
    std::string function;
    std::string message;
    std::optional<unsigned int> line_id;

    bool has(const std::string& name) const { return names.count(name) == 1; }
};

class CaptureBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& view) {
        Record record;
        for (const auto& entry : view.attribute_values()) {
            record.names.insert(entry.first.string());
        }
        record.channel = boost::log::extract_or_default<std::string>("Channel", view, std::string("<missing>"));
        if (auto severity = boost::log::extract<common::logging::attributes::SeverityLevel>("Severity", view)) {
            record.severity = *severity;
        }
        record.function = boost::log::extract_or_default<std::string>("Function", view, std::string("<missing>"));
        record.message = boost::log::extract_or_default<std::string>("Message", view, std::string("<missing>"));
        if (auto line_id = boost::log::extract<unsigned int>("LineID", view)) {
            record.line_id = *line_id;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(std::move(record));
    }
    std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

class CapturedRecords {
public:
    CapturedRecords()
        : m_backend(boost::make_shared<CaptureBackend>()),
          m_sink(boost::make_shared<boost::log::sinks::synchronous_sink<CaptureBackend>>(m_backend)) {
        boost::log::core::get()->add_sink(m_sink);
    }
    ~CapturedRecords() { boost::log::core::get()->remove_sink(m_sink); }
    CapturedRecords(const CapturedRecords&) = delete;
    CapturedRecords& operator=(const CapturedRecords&) = delete;

    std::vector<Record> records() { return m_backend->records(); }

private:
    boost::shared_ptr<CaptureBackend> m_backend;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<CaptureBackend>> m_sink;
};

}  // namespace logging_test
