// Cost of log statements to the thread that logs. A statement whose level the
// options leave out should cost about one core-filter evaluation; a written
// statement costs its formatting and the sink's locking. Baselines: evaluating
// the core filter of the default options on a record's values, and building
// the same line with a string stream.

#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include "common/format_options.h"
#include "common/log.h"
#include "common/logger.h"
#include "common/logger_utils.h"
#include "common/sink_filters.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/attributes/attribute_set.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <iostream>
#include <map>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using common::logging::LoggerOptions;
using common::logging::Loggers;
using common::logging::attributes::SeverityLevel;

LoggerOptions default_like_options() {
    LoggerOptions options;
    options.sinks[static_cast<int>(Loggers::stderr_stream)].severities = {SeverityLevel::warning,
                                                                          SeverityLevel::error};
    options.sinks[static_cast<int>(Loggers::stdout_stream)].severities = {SeverityLevel::message};
    return options;
}

// Output that goes nowhere, so that the figures hold no terminal time.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The core filter of the default options with a sink like standard error's,
// writing into a null stream.
class Setup {
public:
    Setup() : m_null(&m_buffer) {
        auto core = boost::log::core::get();
        core->set_filter(common::logging::DefineGlobalFilter(default_like_options()));
        auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        backend->add_stream(boost::shared_ptr<std::ostream>(&m_null, boost::null_deleter()));
        m_sink = boost::make_shared<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>>(backend);
        m_sink->set_formatter(common::logging::CreateLogFormatters({false, true, false, true, false}));
        common::logging::SinkFiltersUtils<decltype(m_sink)::element_type>::SetFiltersForSink(
            m_sink, {SeverityLevel::warning, SeverityLevel::error}, {});
        core->add_sink(m_sink);
    }
    ~Setup() {
        boost::log::core::get()->remove_sink(m_sink);
        boost::log::core::get()->reset_filter();
    }

private:
    NullBuffer m_buffer;
    std::ostream m_null;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>> m_sink;
};

void core_filter_evaluation(benchmark::State& state) {
    const auto filter = common::logging::DefineGlobalFilter(default_like_options());
    boost::log::attribute_set set;
    set.insert("Channel", boost::log::attributes::constant<std::string>("info"));
    set.insert("Severity", boost::log::attributes::constant<SeverityLevel>(SeverityLevel::info));
    const boost::log::attribute_set empty;
    boost::log::attribute_value_set values(set, empty, empty);
    values.freeze();
    for (auto _ : state) {
        benchmark::DoNotOptimize(filter(values));
    }
}
BENCHMARK(core_filter_evaluation);

void rejected_info_statement(benchmark::State& state) {
    Setup setup;
    int evaluations = 0;
    for (auto _ : state) {
        ZAV_LOG_INFO << ++evaluations;
    }
    benchmark::DoNotOptimize(evaluations);
}
BENCHMARK(rejected_info_statement);

void build_line(benchmark::State& state) {
    for (auto _ : state) {
        std::ostringstream line;
        line << "[zav/" << "warning" << "] " << "ns::Widget::update" << ": " << "queue is full " << 42 << '\n';
        benchmark::DoNotOptimize(line.str());
    }
}
BENCHMARK(build_line);

void written_warning_statement(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        ZAV_LOG_WARNING << "queue is full " << 42;
    }
}
BENCHMARK(written_warning_statement);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv,
                                  {{"one core-filter evaluation", "core_filter_evaluation", {"rejected_info_statement"}},
                                   {"building the same line in a string stream", "build_line",
                                    {"written_warning_statement"}}});
}
