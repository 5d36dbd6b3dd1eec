#pragma once

// Replies with tables, as the set-up and the one-shot queries read them:
// RETURN_CONFIGS with configurations, alignment indices or barcode kits,
// RETURN_STATISTICS, and RESPONSE with any text (a NUL included), each also
// without its table. An empty text field is left out of the table, as a
// server that does not fill it would do; so are lists given as nullopt.
//
// Test infrastructure: not part of libtrellum.

#include "testing/stand_in_server.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trellum_testing {

struct ConfigEntry {
    std::string name;
    std::string model_version_id;
    bool duplex{false};
};

struct IndexEntry {
    std::string name;    // the index path, as the client asked for it
    std::string header;  // the SAM header text
};

struct BarcodeKitEntry {
    std::string kit_name;
    bool is_both_ends{false};
    bool index_12_as_12a{false};
    std::int32_t first_index{0};
    std::int32_t last_index{0};
    std::string pattern;
};

// The lists of one ConfigData table.
struct ConfigDataContent {
    std::optional<std::vector<ConfigEntry>> configs;
    std::optional<std::vector<IndexEntry>> indices;
    std::optional<std::vector<BarcodeKitEntry>> barcode_kits;
};

struct StatisticsEntry {
    std::uint64_t lifetime_reads_in{0};
    std::uint64_t lifetime_reads_out{0};
    std::uint64_t period_reads_in{0};
    std::uint64_t period_reads_out{0};
    // {input_read_count, output_read_count} per client; nullopt leaves the list out.
    std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>> clients;
};

Reply return_configs(const ConfigDataContent& content);
Reply return_configs_of(const std::vector<ConfigEntry>& configs);
Reply return_indices(const std::vector<IndexEntry>& indices);
Reply return_barcode_kits(const std::vector<BarcodeKitEntry>& kits);
// RETURN_CONFIGS whose content names a ConfigData table that is not there.
Reply return_configs_without_table();

Reply return_statistics(const StatisticsEntry& statistics);
// RETURN_STATISTICS whose content names a ServerStats table that is not there.
Reply return_statistics_without_table();

// RESPONSE carrying exactly these bytes as its text (a NUL included);
// nullopt leaves the text out.
Reply response(const std::optional<std::string>& text);

}  // namespace trellum_testing
