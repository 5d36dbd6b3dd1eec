// The context builder: how the embedding code configures tracing.
#include "common/log.h"
#include "common/trace.h"
#include "common/trace_internal.h"

#include <boost/filesystem/path.hpp>

#include <fstream>
#include <utility>

using common::diagnostics::tracing::AbstractContextBuilder;
using common::diagnostics::tracing::details::ActiveTraceContext;
using common::diagnostics::tracing::details::TraceConfiguration;

// The default writer discards its line, so initialise() has a callable to pass on even when the
// client sets none.
ContextBuilder::ContextBuilder() : m_custom_trace_writer([](const std::string&) {}) {}

// The setters only store a value under the lock. initialise() copies the values once, so a later
// call changes what the getters return but not the running output stage.
AbstractContextBuilder& ContextBuilder::with_custom_trace_writer(Writer writer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_custom_trace_writer = std::move(writer);
    return *this;
}

AbstractContextBuilder& ContextBuilder::with_trace_domains_file(std::string path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_trace_domains_file = std::move(path);
    return *this;
}

AbstractContextBuilder& ContextBuilder::using_trace_output_folder(std::string folder) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output_folder = std::move(folder);
    return *this;
}

AbstractContextBuilder& ContextBuilder::with_trace_file_unique_id(int id) {
    // Zero is accepted and stored as "0"; a negative id leaves the earlier one in place.
    if (id >= 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unique_id = std::to_string(id);
    }
    return *this;
}

// A rejected id is dropped silently and the earlier one stays: "a/b" fails on the slash. An empty
// id passes, since "Aa.txt" is portable, and clears the stored one.
AbstractContextBuilder& ContextBuilder::with_trace_file_unique_id(std::string id) {
    // The id becomes part of file names: only portable characters, so that a
    // client name cannot steer trace files into another folder.
    if (boost::filesystem::portable_name("A" + id + "a.txt")) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_unique_id = std::move(id);
    }
    return *this;
}

void ContextBuilder::initialise() {
    bool expected = false;
    // The exchange lets one caller through, even when two race. The others return at once,
    // possibly before that caller has finished.
    if (!m_initialised.compare_exchange_strong(expected, true)) {
        return;
    }
    Writer writer;
    std::string domains_file;
    std::string folder;
    std::string id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        writer = m_custom_trace_writer;
        domains_file = m_trace_domains_file;
        folder = m_output_folder;
        id = m_unique_id;
    }
    auto& stage = ActiveTraceContext::instance();
    stage.set_custom_writer(std::move(writer));
    stage.set_file_tracing_info(std::move(folder), std::move(id));

    auto& configuration = TraceConfiguration::instance();
    // Must precede the parse below: a line without a mode keyword takes the default mode of that
    // moment.
    configuration.set_default_trace_mode(m_default_trace_mode);
    if (domains_file.empty()) {
        return;
    }
    std::ifstream file(domains_file);
    if (!file) {
        ZAV_LOG_INFO << "Could not read trace configuration file: " << domains_file;
        return;
    }
    // The first instance() call has already read the environment's file, so any rule from there
    // makes this call skip the builder's file.
    configuration.configure_trace_domains_if_empty(file);
}

std::string ContextBuilder::trace_domains_file() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_trace_domains_file;
}

std::string ContextBuilder::output_folder() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_output_folder;
}

std::string ContextBuilder::unique_id() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_unique_id;
}

namespace common::diagnostics::tracing {

// One builder serves the whole process, so initialise() takes effect once, however many clients
// call it.
AbstractContextBuilder& context() {
    static ContextBuilder the_builder;
    return the_builder;
}

}  // namespace common::diagnostics::tracing
