// A calling program that ends while its library still streams: built against
// libtrellum's interface alone ("apps/trellum.h"), it connects clients that it
// never destroys, starts for each a detached thread that passes batches of
// reads and takes called reads back without pause, and returns from main after
// a given number of milliseconds. The library's threads and that thread still run while
// the process exits; the process must end with main's status, 0.
//
//   trellum_exit_streamer <address> <milliseconds before main returns>
//
// Any other status: 2 for wrong arguments, 3 when a connection fails.

#include "apps/trellum.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace dw = quarl::data_wrappers::v2;

apps::Read make_read(std::uint64_t tag) {
    apps::Read read;
    read.set_read_tag(tag);
    auto& metadata = read.get_metadata();
    metadata.insert("read_id", "read-" + std::to_string(tag));
    metadata.insert("daq_offset", 3.5f);
    metadata.insert("daq_scaling", 0.5f);
    metadata.insert("sampling_rate", 4000.0f);
    metadata.insert("start_time", std::uint64_t{100} * tag);
    dw::DataSetData& raw = read.get_datasets()[dataset::raw_data];
    auto owner = std::make_unique<dw::DataSetData::OwnerType<std::vector<std::int16_t>>>(
        std::vector<std::int16_t>(1000 + tag % 1000, static_cast<std::int16_t>(tag)));
    raw.data = owner->data_ptr();
    raw.type = dw::DataSetType::int16;
    raw.element_size = sizeof(std::int16_t);
    raw.count = owner->value.size();
    raw.owner = std::move(owner);
    return read;
}

std::atomic<std::uint64_t> g_passed{0};
std::atomic<std::uint64_t> g_back{0};

// Passes batches and takes called reads back for as long as the process lives.
void stream(apps::Trellum* client) {
    constexpr std::uint64_t BATCH = 200;
    std::uint64_t next_tag = 1;
    std::vector<apps::Read> reads;
    std::vector<std::vector<apps::Read>> called;
    for (;;) {
        if (reads.empty()) {
            for (std::uint64_t i = 0; i < BATCH; ++i) {
                reads.push_back(make_read(next_tag++));
            }
        }
        if (client->pass_reads(reads, 10) == apps::PassReadResult::success) {
            g_passed += BATCH;
        }
        client->get_completed_reads(called);
        for (const auto& group : called) {
            g_back += group.size();
        }
        called.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: trellum_exit_streamer <address> <milliseconds before main returns>\n";
        return 2;
    }
    const int delay_ms = std::atoi(argv[2]);
    // Several clients: more library threads at work when main returns.
    constexpr int CLIENTS = 3;
    for (int i = 0; i < CLIENTS; ++i) {
        // Never destroyed: the client is still connected when main returns.
        auto* client = new apps::Trellum(argv[1], "stand_in_fast");
        dw::Metadata params;
        params.insert("client_name", "exit_streamer_" + std::to_string(i));
        params.insert("reconnect_timeout", std::uint32_t{0});
        // The server answers at once: a reply wait no load on the machine exhausts.
        params.insert("query_timeout", std::uint32_t{10000});
        if (client->set_params(params) != apps::Result::success || client->connect() != apps::Result::success) {
            std::cerr << "connect failed: " << client->get_error_message() << '\n';
            return 3;
        }
        std::thread(stream, client).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::cout << "main returns: " << g_passed << " reads passed, " << g_back << " back" << std::endl;
    return 0;
}
