// What a bound on what the server holds costs a streaming client. The
// stand-in refuses a new read or batch with NOT_READY while a connection
// holds max_held_bytes; the client has to offer it again later, and every
// offer sends the whole message. Three ways of streaming through
// apps::Trellum, each against three bounds (the stand-in's default of 16 MiB,
// a tight 4 MiB, none):
// - main job: the demo's reads (mixed lengths, drawn as it draws them) passed
//   as it passes them: slices of 100, at most 100 queued;
// - single reads: reads of 4,000 samples passed one at a time, at most 100 queued;
// - batches of 1000: reads of 4,000 samples passed in lists of 1000, with
//   room for all of them in the client's queue.
// Every figure is taken against a fresh server and client; within a round
// the bounds take turns going first, and each figure is the median over the
// rounds. The unbounded run of the same round is the baseline: a bound
// should cost little time, and the refused bytes (messages sent only to be
// sent again) should stay small beside those taken.
//
//   not_ready_bench [--reads N] [--rounds N]
//
// The reads' samples are made once, before any run; each run copies them
// into fresh reads before its clock starts.

#include "bench/steady_heap.h"

#include "apps/trellum.h"
#include "demo/demo_reads.h"
#include "testing/read_calling.h"
#include "testing/stand_in_server.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iomanip>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace dw = quarl::data_wrappers::v2;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DEFAULT_READS = 20000;
constexpr std::size_t DEFAULT_ROUNDS = 5;
constexpr std::uint64_t FIXED_READ_SAMPLES = 4000;
// Reads of this many samples or fewer are never sent; they come back uncalled.
constexpr std::uint64_t MAX_UNCALLED_LENGTH = 99;
// The demo's client settings.
constexpr std::uint32_t QUERY_TIMEOUT_MS = 500;
constexpr std::uint32_t RECONNECT_TIMEOUT_S = 9;
constexpr std::uint32_t PASS_WAIT_MS = 100;
// A run that takes longer than this has stalled.
constexpr auto RUN_DEADLINE = std::chrono::seconds(120);

constexpr double DEFAULT_BOUND_GOAL = 0.9;
constexpr double TIGHT_BOUND_GOAL = 0.75;
constexpr double REFUSED_BYTES_GOAL = 0.25;

struct Bound {
    const char* name;
    std::uint64_t max_held_bytes;
};
// The unbounded one last: it is every round's baseline.
constexpr std::size_t UNBOUNDED = 2;
const std::array<Bound, 3> BOUNDS{{{"16 MiB", trellum_testing::DEFAULT_MAX_HELD_BYTES},
                                   {"4 MiB", std::uint64_t{4} << 20},
                                   {"none", 0}}};

enum class Way { main_job, single_reads, batches };

struct Row {
    const char* name;
    Way way;
    std::uint64_t max_reads_queued;
    bool batched;  // whose refused bytes have a goal
};
const std::array<Row, 3> ROWS{{{"main job", Way::main_job, 100, true},
                               {"single reads", Way::single_reads, 100, false},
                               {"batches of 1000", Way::batches, 200000, true}}};

using Signal = std::vector<std::int16_t>;

// The demo's reads, from the demo's seed.
std::vector<Signal> demo_signals(std::size_t count) {
    std::mt19937_64 random(15);
    std::vector<Signal> signals;
    signals.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        signals.push_back(trellum_demo::mixed_length_signal(random));
    }
    return signals;
}

std::vector<Signal> fixed_signals(std::size_t count) {
    std::mt19937_64 random(16);
    std::vector<Signal> signals;
    signals.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        signals.push_back(trellum_demo::dwelling_levels(FIXED_READ_SAMPLES, random));
    }
    return signals;
}

// Takes back finished reads and checks them off: each tag once, called
// unless too short to send. What is checked off is dropped at once, so that
// a run holds no more than the client hands back between calls.
class Returns {
public:
    explicit Returns(std::size_t count) : m_seen(count + 1, false) {}

    void take_back(apps::Trellum& client) {
        m_groups.clear();
        client.get_completed_reads(m_groups);
        for (const auto& group : m_groups) {
            if (group.empty()) {
                throw std::runtime_error("an empty group of reads came back");
            }
            const std::uint64_t tag = group.front().get_read_tag();
            if (tag == 0 || tag >= m_seen.size() || m_seen[tag]) {
                throw std::runtime_error("read tag " + std::to_string(tag) + " came back unknown or twice");
            }
            m_seen[tag] = true;
            ++m_back;
            const auto& datasets = group.front().get_datasets();
            if (datasets.count(dataset::sequence) == 0) {
                const auto raw = datasets.find(dataset::raw_data);
                if (raw == datasets.end() || raw->second.count > MAX_UNCALLED_LENGTH) {
                    throw std::runtime_error("read tag " + std::to_string(tag) + " came back uncalled");
                }
            }
        }
        m_groups.clear();
    }

    std::size_t back() const { return m_back; }

private:
    std::vector<bool> m_seen;
    std::size_t m_back = 0;
    std::vector<std::vector<apps::Read>> m_groups;
};

void pass_all_or_fail(apps::PassReadResult result, apps::Trellum& client) {
    if (result != apps::PassReadResult::success && result != apps::PassReadResult::queue_full) {
        throw std::runtime_error("the client refused reads: " + apps::to_string(result) + " " +
                                 client.get_error_message());
    }
}

void check_deadline(Clock::time_point deadline) {
    if (Clock::now() > deadline) {
        throw std::runtime_error("the run stalled: reads were still out after the deadline");
    }
}

// As the demo: slices of 100, the slice passed again while the queue is full,
// finished reads taken back between calls.
void stream_as_demo(apps::Trellum& client, std::vector<apps::Read>& reads, Returns& returns,
                    Clock::time_point deadline) {
    auto next = reads.begin();
    std::vector<apps::Read> slice;
    while (next != reads.end() || !slice.empty()) {
        if (slice.empty()) {
            const auto end = next + std::min<std::ptrdiff_t>(100, reads.end() - next);
            slice.assign(std::make_move_iterator(next), std::make_move_iterator(end));
            next = end;
        }
        pass_all_or_fail(client.pass_reads(slice, PASS_WAIT_MS), client);
        returns.take_back(client);
        check_deadline(deadline);
    }
}

void stream_one_at_a_time(apps::Trellum& client, std::vector<apps::Read>& reads, Returns& returns,
                          Clock::time_point deadline) {
    std::size_t passed = 0;
    for (auto& read : reads) {
        apps::PassReadResult result;
        while ((result = client.pass_read(read, PASS_WAIT_MS)) == apps::PassReadResult::queue_full) {
            // A caller waiting for room takes back what is done meanwhile.
            returns.take_back(client);
            check_deadline(deadline);
        }
        pass_all_or_fail(result, client);
        if (++passed % 100 == 0) {
            returns.take_back(client);
        }
    }
}

void stream_in_lists(apps::Trellum& client, std::vector<apps::Read>& reads, Returns& returns,
                     Clock::time_point deadline) {
    constexpr std::size_t PER_CALL = 1000;
    for (std::size_t first = 0; first < reads.size(); first += PER_CALL) {
        const std::size_t last = std::min(reads.size(), first + PER_CALL);
        std::vector<apps::Read> list(std::make_move_iterator(reads.begin() + static_cast<std::ptrdiff_t>(first)),
                                     std::make_move_iterator(reads.begin() + static_cast<std::ptrdiff_t>(last)));
        while (!list.empty()) {
            pass_all_or_fail(client.pass_reads(list, PASS_WAIT_MS), client);
            returns.take_back(client);
            check_deadline(deadline);
        }
    }
}

struct Figures {
    double rate = 0;  // reads per second
    trellum_testing::ReadCalling::Traffic traffic;
};

// One row's reads against a fresh server holding at most `max_held_bytes`
// per connection, through a fresh client.
Figures run(const Row& row, const std::vector<Signal>& signals, std::uint64_t max_held_bytes) {
    trellum_testing::StandInServer server;
    trellum_testing::CallingOptions options;
    options.max_held_bytes = max_held_bytes;
    trellum_testing::ReadCalling calling(server, options);

    apps::Trellum client(server.address(), "stand_in_fast");
    dw::Metadata params;
    params.insert("client_name", std::string("not_ready_bench"));
    params.insert("max_reads_queued", row.max_reads_queued);
    params.insert("query_timeout", QUERY_TIMEOUT_MS);
    params.insert("reconnect_timeout", RECONNECT_TIMEOUT_S);
    params.insert("move_enabled", true);
    if (client.set_params(params) != apps::Result::success || client.connect() != apps::Result::success) {
        throw std::runtime_error("the client could not connect: " + client.get_error_message());
    }

    std::vector<apps::Read> reads;
    reads.reserve(signals.size());
    for (std::size_t i = 0; i < signals.size(); ++i) {
        reads.push_back(trellum_demo::make_read(i + 1, signals[i]));
    }
    Returns returns(signals.size());

    const auto start = Clock::now();
    const auto deadline = start + RUN_DEADLINE;
    switch (row.way) {
    case Way::main_job:
        stream_as_demo(client, reads, returns, deadline);
        break;
    case Way::single_reads:
        stream_one_at_a_time(client, reads, returns, deadline);
        break;
    case Way::batches:
        stream_in_lists(client, reads, returns, deadline);
        break;
    }
    client.no_more_data();
    // Polled finer than the demo's 10 ms, so that the poll does not round the
    // time of the last read.
    while (returns.back() < signals.size()) {
        const auto status = client.get_status();
        if (status == apps::ConnectionStatus::disconnected || status == apps::ConnectionStatus::error) {
            throw std::runtime_error("the client gave up: " + client.get_error_message());
        }
        check_deadline(deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returns.take_back(client);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const apps::Result finished = client.finish(10);
    if (finished != apps::Result::success) {
        throw std::runtime_error("finish answered " + apps::to_string(finished) + " " + client.get_error_message());
    }
    return {static_cast<double>(signals.size()) / seconds, calling.traffic()};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double bytes_ratio(const trellum_testing::ReadCalling::Traffic& traffic) {
    return traffic.accepted_bytes == 0 ? 0
                                       : static_cast<double>(traffic.refused_bytes) /
                                                 static_cast<double>(traffic.accepted_bytes);
}

std::size_t whole_number(const char* option, const char* text) {
    const std::string value = text;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 9 ||
        std::stoul(value) == 0) {
        throw std::invalid_argument(std::string(option) + " needs a whole number from 1, not '" + value + "'");
    }
    return std::stoul(value);
}

struct Options {
    std::size_t reads = DEFAULT_READS;
    std::size_t rounds = DEFAULT_ROUNDS;
};

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--reads" || arg == "--rounds") && i + 1 < argc) {
            (arg == "--reads" ? options.reads : options.rounds) = whole_number(argv[i], argv[i + 1]);
            ++i;
        } else {
            throw std::invalid_argument("usage: not_ready_bench [--reads N] [--rounds N]");
        }
    }
    return options;
}

void print_header(const Options& options) {
    std::cout << "Streaming " << options.reads << " reads through apps::Trellum against the stand-in, whose\n"
              << "bound on what a connection holds refuses new reads and batches with NOT_READY.\n"
              << "Each figure: the median of " << options.rounds << " rounds, each run on a fresh server.\n"
              << "  reads/s    reads over the seconds from the first pass to the last read back\n"
              << "  ratio      reads/s over the unbounded run's of the same round\n"
              << "             (goals: 16 MiB >= " << DEFAULT_BOUND_GOAL << ", 4 MiB >= " << TIGHT_BOUND_GOAL
              << ")\n"
              << "  refused/taken  bytes of read messages refused over bytes taken: sent for nothing\n"
              << "             (goal for the batched rows, main job and batches of 1000: <= "
              << REFUSED_BYTES_GOAL << ")\n"
              << "  refused, taken  read messages (first blocks and batches refused; every message taken)\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        bench::keep_freed_memory_in_heap();
        print_header(options);
        std::cerr << "making the reads' samples..." << std::endl;
        const std::vector<Signal> demo = demo_signals(options.reads);
        const std::vector<Signal> fixed = fixed_signals(options.reads);

        // [row][bound][round]
        std::vector<std::vector<std::vector<Figures>>> figures(
                ROWS.size(), std::vector<std::vector<Figures>>(BOUNDS.size(), std::vector<Figures>(options.rounds)));
        const auto started = Clock::now();
        for (std::size_t round = 0; round < options.rounds; ++round) {
            for (std::size_t r = 0; r < ROWS.size(); ++r) {
                const auto& signals = ROWS[r].way == Way::main_job ? demo : fixed;
                for (std::size_t k = 0; k < BOUNDS.size(); ++k) {
                    const std::size_t b = (round + k) % BOUNDS.size();
                    Figures& f = figures[r][b][round];
                    f = run(ROWS[r], signals, BOUNDS[b].max_held_bytes);
                    std::cerr << "round " << round + 1 << "  " << std::left << std::setw(16) << ROWS[r].name
                              << std::setw(7) << BOUNDS[b].name << std::right << std::fixed << std::setprecision(0)
                              << std::setw(9) << f.rate << " reads/s  refused " << f.traffic.refused_messages
                              << " msgs " << f.traffic.refused_bytes << " B, taken " << f.traffic.accepted_messages
                              << " msgs " << f.traffic.accepted_bytes << " B" << std::endl;
                }
            }
        }

        std::cout << std::left << std::setw(17) << "row" << std::setw(8) << "bound" << std::right << std::setw(10)
                  << "reads/s" << std::setw(8) << "ratio" << std::setw(16) << "refused/taken" << std::setw(10)
                  << "refused" << std::setw(10) << "taken" << "\n";
        std::vector<std::string> off_goal;
        for (std::size_t r = 0; r < ROWS.size(); ++r) {
            for (std::size_t b = 0; b < BOUNDS.size(); ++b) {
                std::vector<double> rates, ratios, refused_share, refused, taken;
                for (std::size_t round = 0; round < options.rounds; ++round) {
                    const Figures& f = figures[r][b][round];
                    rates.push_back(f.rate);
                    ratios.push_back(f.rate / figures[r][UNBOUNDED][round].rate);
                    refused_share.push_back(bytes_ratio(f.traffic));
                    refused.push_back(static_cast<double>(f.traffic.refused_messages));
                    taken.push_back(static_cast<double>(f.traffic.accepted_messages));
                }
                const double ratio = median(ratios);
                const double share = median(refused_share);
                std::cout << std::left << std::setw(17) << ROWS[r].name << std::setw(8) << BOUNDS[b].name
                          << std::right << std::fixed << std::setprecision(0) << std::setw(10) << median(rates)
                          << std::setprecision(3) << std::setw(8) << ratio << std::setw(16) << share
                          << std::setprecision(0) << std::setw(10) << median(refused) << std::setw(10)
                          << median(taken) << "\n";
                const std::string name = std::string(ROWS[r].name) + ", " + BOUNDS[b].name;
                const double rate_goal = b == 0 ? DEFAULT_BOUND_GOAL : b == 1 ? TIGHT_BOUND_GOAL : 0;
                std::ostringstream line;
                line << std::setprecision(3);
                if (ratio < rate_goal) {
                    line << "  " << name << ": ratio " << ratio << " below " << rate_goal << "\n";
                }
                if (ROWS[r].batched && share > REFUSED_BYTES_GOAL) {
                    line << "  " << name << ": refused/taken bytes " << share << " above " << REFUSED_BYTES_GOAL
                         << "\n";
                }
                if (!line.str().empty()) {
                    off_goal.push_back(line.str());
                }
            }
        }
        std::cout << "\n" << (off_goal.empty() ? "every figure meets its goal\n" : "off goal:\n");
        for (const auto& line : off_goal) {
            std::cout << line;
        }
        std::cout << std::fixed << std::setprecision(1) << "\nruns took "
                  << std::chrono::duration<double>(Clock::now() - started).count() << " s\n";
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "not_ready_bench: " << failure.what() << std::endl;
        return 1;
    }
}
