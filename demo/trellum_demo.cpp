// trellum_demo: streams synthetic reads through one apps::Trellum and reports
// what came back. A calling program as a user would write it: it includes
// only "apps/trellum.h" and links libtrellum. Run it through scripts/demo,
// which builds it and starts a stand-in server for it.

#include "apps/trellum.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace dw = quarl::data_wrappers::v2;
using Clock = std::chrono::steady_clock;

const char* const USAGE =
        "usage: trellum_demo --address ADDRESS [options]\n"
        "\n"
        "Streams synthetic reads of mixed lengths through one client, shows progress,\n"
        "then prints a summary, a few SAM lines of called reads and the path of a SAM\n"
        "file holding all of them.\n"
        "\n"
        "  --address ADDRESS  the basecall server: host:port, tcp://host:port or ipc://path\n"
        "  --config NAME      the basecall configuration to load (default: stand_in_fast)\n"
        "  --reads N          how many reads to stream (default: 3000)\n"
        "  --sam PATH         where to write the SAM file (default: trellum_demo.sam)\n"
        "  --timeout S        give up waiting for reads after S seconds (default: 120)\n"
        "  --help             this text\n";

struct Options {
    std::string address;
    std::string config = "stand_in_fast";
    std::size_t reads = 3000;
    std::string sam_path = "trellum_demo.sam";
    std::uint64_t timeout_s = 120;
};

bool parse(int argc, char** argv, Options& options, bool& help) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        if (i + 1 >= argc) {
            std::cerr << "trellum_demo: " << arg << " needs a value\n";
            return false;
        }
        const std::string value = argv[++i];
        try {
            if (arg == "--address") {
                options.address = value;
            } else if (arg == "--config") {
                options.config = value;
            } else if (arg == "--reads") {
                options.reads = std::stoul(value);
            } else if (arg == "--sam") {
                options.sam_path = value;
            } else if (arg == "--timeout") {
                options.timeout_s = std::stoul(value);
            } else {
                std::cerr << "trellum_demo: unknown option " << arg << '\n';
                return false;
            }
        } catch (const std::exception&) {
            std::cerr << "trellum_demo: " << arg << " needs a number, not '" << value << "'\n";
            return false;
        }
    }
    if (options.address.empty()) {
        std::cerr << "trellum_demo: --address is required\n";
        return false;
    }
    return true;
}

// A read as an acquisition would produce it: a noisy signal of dwelling
// levels, with the metadata the server needs. Lengths are mixed: mostly a
// few thousand samples, some long ones, and a few too short to call.
apps::Read make_read(std::uint64_t tag, std::mt19937_64& random) {
    std::uniform_int_distribution<int> kind(0, 99);
    const int k = kind(random);
    std::uint64_t length;
    if (k < 3) {
        length = std::uniform_int_distribution<std::uint64_t>(20, 99)(random);
    } else if (k < 90) {
        length = std::uniform_int_distribution<std::uint64_t>(1000, 12000)(random);
    } else {
        length = std::uniform_int_distribution<std::uint64_t>(20000, 60000)(random);
    }
    std::vector<std::int16_t> samples(length);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    std::uniform_int_distribution<int> level(300, 700);
    std::uniform_int_distribution<int> dwell(4, 14);
    std::size_t i = 0;
    while (i < length) {
        const int mean = level(random);
        for (int d = dwell(random); d > 0 && i < length; --d, ++i) {
            samples[i] = static_cast<std::int16_t>(mean + noise(random));
        }
    }

    apps::Read read;
    read.set_read_tag(tag);
    dw::Metadata& metadata = read.get_metadata();
    std::ostringstream id;
    id << "demo-" << std::setw(8) << std::setfill('0') << tag;
    metadata.insert("read_id", id.str());
    metadata.insert("daq_offset", 10.0f);
    metadata.insert("daq_scaling", 0.25f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", static_cast<std::uint64_t>(tag * 4000));
    metadata.insert("channel", static_cast<std::int32_t>(1 + tag % 512));
    metadata.insert("mux", static_cast<std::uint32_t>(1 + tag % 4));
    metadata.insert("run_id", std::string("demo-run"));

    dw::DataSetData& raw = read.get_datasets()[dataset::raw_data];
    auto owner = std::make_unique<dw::DataSetData::OwnerType<std::vector<std::int16_t>>>(std::move(samples));
    raw.data = owner->data_ptr();
    raw.type = dw::DataSetType::int16;
    raw.element_size = sizeof(std::int16_t);
    raw.count = owner->value.size();
    raw.owner = std::move(owner);
    return read;
}

bool is_called(const apps::Read& read) {
    return read.get_datasets().count(dataset::sequence) != 0;
}

class Progress {
public:
    explicit Progress(std::size_t total) : m_total(total), m_tty(isatty(STDERR_FILENO) != 0) {}

    void show(std::size_t passed, std::size_t back, bool force = false) {
        const auto now = Clock::now();
        if (!force && now - m_last < (m_tty ? std::chrono::milliseconds(100) : std::chrono::seconds(1))) {
            return;
        }
        m_last = now;
        std::cerr << (m_tty ? "\r" : "") << "  passed " << std::setw(6) << passed << " / " << m_total
                  << "   back " << std::setw(6) << back << " / " << m_total << (m_tty ? "" : "\n") << std::flush;
    }

    void done() {
        if (m_tty) {
            std::cerr << '\n';
        }
    }

private:
    std::size_t m_total;
    bool m_tty;
    Clock::time_point m_last{};
};

std::string shortened(const std::string& line, std::size_t width) {
    if (line.size() <= width) {
        return line;
    }
    return line.substr(0, width) + "...";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    if (!parse(argc, argv, options, help)) {
        std::cerr << USAGE;
        return 2;
    }
    if (help) {
        std::cout << USAGE;
        return 0;
    }

    std::cout << "libtrellum " << apps::Trellum::get_software_version().text << ", server " << options.address
              << ", configuration " << options.config << '\n';

    std::mt19937_64 random(15);
    std::vector<apps::Read> reads;
    reads.reserve(options.reads);
    std::uint64_t samples_in = 0;
    for (std::size_t i = 0; i < options.reads; ++i) {
        reads.push_back(make_read(i + 1, random));
        samples_in += reads.back().get_datasets().at(dataset::raw_data).count;
    }

    apps::Trellum client(options.address, options.config);
    dw::Metadata params;
    params.insert("client_name", std::string("trellum_demo"));
    params.insert("max_reads_queued", std::uint64_t{100});
    params.insert("reconnect_timeout", std::uint32_t{10});
    params.insert("move_enabled", true);
    client.set_params(params);
    const apps::Result connected = client.connect();
    if (connected != apps::Result::success) {
        std::cerr << "trellum_demo: could not connect to " << options.address << ": " << connected << ' '
                  << client.get_error_message() << '\n';
        return 1;
    }
    apps::ConnectedServerInfo server;
    client.get_connected_server_info(server);
    std::cout << "connected as " << server.client_uid << " to server " << server.server_version << '\n';

    // Stream in slices of a hundred reads, taking back what is finished
    // between slices so that the output queue never grows large.
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.timeout_s);
    std::vector<std::vector<apps::Read>> groups;
    std::size_t passed = 0;
    std::size_t back = 0;
    Progress progress(options.reads);
    auto take_back = [&] {
        const std::size_t before = groups.size();
        client.get_completed_reads(groups);
        for (std::size_t g = before; g < groups.size(); ++g) {
            back += groups[g].size();
        }
    };
    auto next = reads.begin();
    std::vector<apps::Read> slice;
    while ((next != reads.end() || !slice.empty()) && Clock::now() < deadline) {
        if (slice.empty()) {
            const auto end = next + std::min<std::ptrdiff_t>(100, reads.end() - next);
            slice.assign(std::make_move_iterator(next), std::make_move_iterator(end));
            next = end;
        }
        const std::size_t count = slice.size();
        const apps::PassReadResult result = client.pass_reads(slice, 100);
        if (result == apps::PassReadResult::success) {
            passed += count;
        } else if (result != apps::PassReadResult::queue_full) {
            std::cerr << "\ntrellum_demo: the client refused reads: " << result << ' ' << client.get_error_message()
                      << '\n';
            return 1;
        }
        take_back();
        progress.show(passed, back);
    }
    client.no_more_data();
    while (back < passed && Clock::now() < deadline &&
           client.get_status() == apps::ConnectionStatus::connected) {
        take_back();
        progress.show(passed, back);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const apps::Result finished = client.finish(1);
    take_back();
    progress.show(passed, back, true);
    progress.done();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::string header;
    client.get_alignment_sam_header(header);
    std::ofstream sam(options.sam_path);
    sam << "@HD\tVN:1.6\tSO:unknown\n" << header << "@PG\tID:trellum_demo\tPN:trellum_demo\n";
    std::size_t called = 0;
    std::size_t sam_lines = 0;
    std::vector<std::string> shown;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            if (!is_called(read)) {
                continue;
            }
            ++called;
            for (const auto& line : read.extract_sam_and_bed_lines(50.0f)) {
                sam << line.sam_line << '\n';
                ++sam_lines;
                if (shown.size() < 3) {
                    shown.push_back(line.sam_line);
                }
            }
        }
    }
    sam.close();

    std::cout << "\nsummary\n"
              << "  reads in        " << passed << " of " << options.reads << " (" << samples_in << " samples)\n"
              << "  reads out       " << back << " (called " << called << ", uncalled " << back - called << ")\n"
              << "  finish          " << finished << '\n'
              << std::fixed << std::setprecision(1) << "  time            " << seconds << " s\n"
              << "  reads/s         " << back / seconds << '\n'
              << std::setprecision(0) << "  samples/s       " << samples_in / seconds << '\n';
    std::cout << "\nfirst SAM lines (shortened):\n";
    for (const auto& line : shown) {
        std::cout << "  " << shortened(line, 150) << '\n';
    }
    std::cout << "\nSAM file with all " << sam_lines << " records: " << options.sam_path << '\n';
    if (!sam) {
        std::cerr << "trellum_demo: could not write " << options.sam_path << '\n';
        return 1;
    }
    return back == options.reads ? 0 : 1;
}
