#pragma once

// Benchmarks report each measured cost as a ratio to a baseline measured in the
// same run, so the figures mean the same on a loaded or a quiet machine. With
// --benchmark_repetitions=N each ratio is taken between the medians of the N
// runs of each benchmark.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Ratio {
    std::string title;                  // what the baseline is, in words
    std::string baseline;               // benchmark name of the baseline
    std::vector<std::string> measured;  // benchmark names; empty means every other one
};

// The usual console table, then one block of ratios per baseline.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::vector<Ratio> ratios) : m_ratios(std::move(ratios)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.benchmark_name()].push_back(run.GetAdjustedRealTime());
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& ratio : m_ratios) {
            report(ratio);
        }
    }

private:
    // The median of a benchmark's repetitions (--benchmark_repetitions): one
    // run on a busy machine moves a ratio a lot, the median of several less.
    static double median(std::vector<double> times) {
        std::sort(times.begin(), times.end());
        const std::size_t middle = times.size() / 2;
        return times.size() % 2 != 0 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    }

    void report(const Ratio& ratio) const {
        const auto base_times = m_times.find(ratio.baseline);
        if (base_times == m_times.end()) {
            return;
        }
        const double base = median(base_times->second);
        if (base <= 0) {
            return;
        }
        std::cout << "\nratio to " << ratio.title << " (" << ratio.baseline << "):\n";
        const auto line = [&](const std::string& name, const std::vector<double>& times) {
            std::cout << "  " << name << ": " << median(times) / base << "\n";
        };
        if (ratio.measured.empty()) {
            for (const auto& [name, time] : m_times) {
                if (name != ratio.baseline) {
                    line(name, time);
                }
            }
            return;
        }
        for (const auto& name : ratio.measured) {
            const auto time = m_times.find(name);
            if (time != m_times.end()) {
                line(name, time->second);
            }
        }
    }

    std::vector<Ratio> m_ratios;
    std::map<std::string, std::vector<double>> m_times;
};

// The main of every benchmark executable.
inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter(std::move(ratios));
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
