// Cost of tracing to the traced thread. A scope on a disabled domain should
// cost about as much as the virtual calls it makes; an enabled line costs its
// formatting and one queued task, never the output itself. Baselines: an
// empty virtual call through a shared pointer, and building the same text.

#include "bench/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <iostream>
#include <map>
#include <vector>
#include <memory>
#include <string>

#include "common/active_object.h"
#include "common/trace.h"
#include "common/trace_internal.h"

namespace {

namespace tracing = common::diagnostics::tracing;

struct Sink {
    virtual ~Sink() = default;
    virtual void write(const std::string&) = 0;
};
struct NullSink : Sink {
    void write(const std::string&) override {}
};

// Baseline: what a disabled scope does at the least (two virtual calls).
void empty_virtual_calls(benchmark::State& state) {
    std::shared_ptr<Sink> sink = std::make_shared<NullSink>();
    const std::string name = "operation";
    for (auto _ : state) {
        auto copy = sink;
        copy->write(name);
        copy->write(name);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(empty_virtual_calls);

struct DisabledTag {};
struct EnabledTag {};

void disabled_scope(benchmark::State& state) {
    tracing::testability::set_enabled_trace_domains("nothing::enabled");
    bool called = false;
    for (auto _ : state) {
        auto trace = tracing::TraceDomain<DisabledTag>::create_trace("operation");
        tracing::TraceDomain<DisabledTag>::write_hftrace("operation", [&called] {
            called = true;
            return std::string("never built");
        });
    }
    benchmark::DoNotOptimize(called);
}
BENCHMARK(disabled_scope);

// Baseline: building a line of the same length on the calling thread.
void build_text(benchmark::State& state) {
    for (auto _ : state) {
        std::string line = "1714571107123.456ms  thread:140737352379200 ";
        line += "(anonymous namespace)::EnabledTag::operation [TRACE]  a message";
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(build_text);

void enabled_message(benchmark::State& state) {
    tracing::testability::set_custom_trace_writer([](const std::string&) {});
    tracing::testability::set_enabled_trace_domains("(anonymous namespace)::EnabledTag");
    const auto context = tracing::TraceDomain<EnabledTag>::get_trace_context();
    for (auto _ : state) {
        context->write_message("operation", "a message");
    }
    tracing::flush();
}
BENCHMARK(enabled_message);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(argc, argv,
                                  {{"two empty virtual calls", "empty_virtual_calls", {"disabled_scope"}},
                                   {"building the line's text", "build_text", {"enabled_message"}}});
}
