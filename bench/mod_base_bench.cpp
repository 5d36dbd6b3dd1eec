// Cost of rendering the modified-base tags of a long read with a context
// motif, against copying the read's probabilities once. The regular-expression
// search for the same motif is measured too: it is what a motif search costs
// when left to std::regex.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "data_library/bam/base_mod_context.h"
#include "data_library/bam/sam_utils.h"

namespace {

constexpr std::size_t READ_LENGTH = 100000;
const std::string ALPHABET = "A C m h G T";
constexpr std::size_t CHANNELS = 6;
const std::string CONTEXT = "_:XG:_:_";

struct Read {
    std::string sequence;
    std::vector<std::uint8_t> probs;
};

const Read& long_read() {
    static const Read read = [] {
        Read r;
        std::mt19937 random(7);
        r.sequence.resize(READ_LENGTH);
        for (char& base : r.sequence) {
            base = "ACGT"[random() % 4];
        }
        r.probs.resize(READ_LENGTH * CHANNELS);
        for (auto& p : r.probs) {
            p = static_cast<std::uint8_t>(random());
        }
        return r;
    }();
    return read;
}

void copy_probabilities(benchmark::State& state) {
    const Read& read = long_read();
    for (auto _ : state) {
        std::vector<std::uint8_t> copy = read.probs;
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(copy_probabilities);

void modbase_tags_with_context(benchmark::State& state) {
    const Read& read = long_read();
    std::vector<std::uint8_t> probs = read.probs;
    const quarl::bam::util::ByteView view(probs.data(), probs.size(), 1);
    std::string tags, error;
    for (auto _ : state) {
        if (!quarl::bam::util::generate_modbase_string(tags, read.sequence, ALPHABET, CONTEXT, view, 128, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(tags.data());
    }
}
BENCHMARK(modbase_tags_with_context);

void motif_hits(benchmark::State& state) {
    const Read& read = long_read();
    const quarl::bam::MotifMatcher matcher("CG", 0);
    for (auto _ : state) {
        auto hits = matcher.get_motif_hits(read.sequence);
        benchmark::DoNotOptimize(hits.data());
    }
}
BENCHMARK(motif_hits);

void regex_motif_hits(benchmark::State& state) {
    const Read& read = long_read();
    const std::regex expression("(CG)", std::regex::ECMAScript);
    for (auto _ : state) {
        std::vector<std::uint64_t> hits;
        auto start = read.sequence.cbegin();
        std::smatch match;
        while (std::regex_search(start, read.sequence.cend(), match, expression)) {
            hits.push_back(static_cast<std::uint64_t>(match[0].first - read.sequence.cbegin()));
            start = match[0].first + 1;
        }
        benchmark::DoNotOptimize(hits.data());
    }
}
BENCHMARK(regex_motif_hits);

// Prints the usual table, then each benchmark's time over the baseline's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto baseline = m_times.find("copy_probabilities");
        if (baseline == m_times.end() || baseline->second <= 0) {
            return;
        }
        std::cout << "\nratio to copying the probabilities of a " << READ_LENGTH << "-base read once ("
                  << READ_LENGTH * CHANNELS << " bytes):\n";
        for (const auto& [name, time] : m_times) {
            std::cout << "  " << name << ": " << time / baseline->second << "\n";
        }
    }

private:
    std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
