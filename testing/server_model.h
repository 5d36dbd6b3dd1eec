#pragma once

// What the stand-in server knows and how it answers the set-up requests and
// the one-shot queries when a test scripts nothing else: its configurations,
// alignment indices (with their SAM headers), BED files, barcode kits,
// statistics, internal state (with device names) and versions. Every field
// has a usable default, so that a test changes only what it is about.
//
// Test infrastructure: not part of libtrellum.

#include "ipc_tools/connection_info.h"
#include "testing/payloads.h"
#include "testing/stand_in_server.h"

#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trellum_testing {

// A load kind that answers LOADING this many times never stops loading.
constexpr std::size_t LOADING_FOR_EVER = std::numeric_limits<std::size_t>::max();

struct ServerModel {
    std::string server_version{"0.0.0-stand-in"};
    std::string minimap_version{"0.0-stand-in"};
    std::vector<ConfigEntry> configurations{
        {"stand_in_fast", "stand_in_fast_v1.0", false},
        {"stand_in_duplex", "stand_in_duplex_v2.1", true},
    };
    std::vector<IndexEntry> indices{
        {"/stand-in/reference.mmi", "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:contig_1\tLN:50000\n"},
        {"/stand-in/other.mmi", "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:other_1\tLN:1000\n"},
    };
    std::vector<std::string> bed_files{"/stand-in/regions.bed"};
    std::vector<BarcodeKitEntry> barcode_kits{
        {"SI-BC12", false, true, 1, 12, "barcode%02i"},
        {"SI-BC96", true, false, 1, 96, "barcode%02i"},
    };
    StatisticsEntry statistics{1000, 990, 100, 99, std::vector<std::pair<std::uint32_t, std::uint32_t>>{{60, 59}, {40, 40}}};
    std::string state_json{
        R"({"ServerInformation":{"CUDA Devices":{"0":{"name":"Stand-in GPU B"},"1":{"name":"Stand-in GPU A"}}},)"
        R"("Clients":{}})"};
    // LOADING answers a load of this kind (LOAD_CONFIG, LOAD_INDEX, LOAD_BED)
    // gets before its real answer; counted down as they are sent.
    std::map<ipc_tools::MessageType, std::size_t> loading;
};

// The load text of LOAD_INDEX split into the index path and the aligner
// options ("<path>:>minimap_opt_string=<options>").
std::pair<std::string, std::string> split_index_load_text(const std::string& text);

// The model's answer to a request that needs no session: HEARTBEAT_PING, the
// loads, GET_CONFIGS, GET_INDICES, QUERY, GET_STATISTICS, GET_BARCODE_KITS.
// Nothing for other kinds. Counts LOADING answers down in the model.
std::optional<Reply> model_answer(ServerModel& model, const RecordedRequest& recorded);

// The refusal of a CONNECT that asks for what the model does not know (an
// unknown configuration, index or BED file), or nothing.
std::optional<Reply> refuse_connection(const ServerModel& model, const ipc_tools::ConnectionInfo& info);

}  // namespace trellum_testing
