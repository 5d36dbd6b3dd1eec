// Cost of rendering the modified-base tags of a long read with a context
// motif, against copying the read's probabilities once. The regular-expression
// search for the same motif is measured too: it is what a motif search costs
// when left to std::regex.

#include "bench/ratio_reporter.h"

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

// Times the making of modified-base tags and two searches for the motif CG, all on one random read
// that is made on first use and shared. The read holds 100000 bases and, for each base, one
// probability byte per channel, 600000 bytes in all; copying those bytes once is the baseline that
// main names.
constexpr std::size_t READ_LENGTH = 100000;
const std::string ALPHABET = "A C m h G T";
// Has to equal the number of symbols in ALPHABET, here A, C, m, h, G and T, because it sets how
// many probabilities each base gets.
constexpr std::size_t CHANNELS = 6;
const std::string CONTEXT = "_:XG:_:_";

struct Read {
    std::string sequence;
    std::vector<std::uint8_t> probs;
};

const Read& long_read() {
    static const Read read = [] {
        Read r;
        // The fixed seed gives the same read in every run. With four equally likely bases, about
        // one position in 16 starts a CG, so some 6250 hits are to be expected.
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
        // A failure ends the benchmark with the generator's own message, so failing calls are not
        // timed as if they had made tags.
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
    // Compiled before the loop, so only the searching is timed.
    const std::regex expression("(CG)", std::regex::ECMAScript);
    for (auto _ : state) {
        std::vector<std::uint64_t> hits;
        auto start = read.sequence.cbegin();
        std::smatch match;
        while (std::regex_search(start, read.sequence.cend(), match, expression)) {
            hits.push_back(static_cast<std::uint64_t>(match[0].first - read.sequence.cbegin()));
            // Goes on one base after the start of the hit, not after its end. In ACGCG the first
            // hit is at 1, the search resumes at 2 and finds the next at 3. CG cannot overlap
            // itself, so no hit is lost or counted twice.
            start = match[0].first + 1;
        }
        benchmark::DoNotOptimize(hits.data());
    }
}
BENCHMARK(regex_motif_hits);

}  // namespace

int main(int argc, char** argv) {
    return bench::run_with_ratios(
        argc, argv,
        {{"copying the probabilities of a " + std::to_string(READ_LENGTH) + "-base read once (" +
              std::to_string(READ_LENGTH * CHANNELS) + " bytes)",
          "copy_probabilities", {}}});
}
