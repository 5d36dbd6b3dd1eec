#pragma once

// One-shot questions to a basecall server, outside any streaming connection:
// its read statistics, its internal state as JSON text and the barcode kits it
// knows. Each call opens its own connection (a broker with its own ZeroMQ
// context), sends one request, reads one reply and closes the connection on
// every path. Nothing is caught: a failure leaves as the broker's exception
// (ipc_tools::TimeoutError, BadRequest, BadReply, std::system_error,
// zmq::error_t), or as ipc_tools::InvalidResponse for a reply of another kind
// or without its table. Safe from any thread, also concurrently.

#include "ipc_tools/ipc_tools.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarpon_ipc {
struct ServerStats;
struct BarcodeKitDefinition;
}  // namespace tarpon_ipc

namespace trellum::server_proxy {

// Names the trace domain of this component.
struct Trace {};

struct ServerStatistics {
    std::uint64_t lifetime_reads_in{0};
    std::uint64_t lifetime_reads_out{0};
    std::uint64_t period_reads_in{0};
    std::uint64_t period_reads_out{0};
    // {input_read_count, output_read_count} per client, in the server's order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> client_statistics;
};

struct BarcodeKit {
    std::string kit_name;
    std::int32_t first_index{0};
    std::int32_t last_index{0};
    bool is_both_ends{false};
    // The barcode name of index 12 carries the suffix "a".
    bool use_12a{false};
    // The kit's barcode name pattern, with one integer conversion for the index.
    std::string normalised_pattern;
};

// The address in any form the request broker accepts; the time-out (per poll
// of a reply, in milliseconds) goes to the broker unchanged.
ServerStatistics get_server_statistics(const std::string& address, std::uint32_t timeout_ms);
// The text of the RESPONSE, up to its first NUL.
std::string get_server_internal_state(const std::string& address, std::uint32_t timeout_ms);
std::vector<BarcodeKit> get_barcode_kits(const std::string& address, std::uint32_t timeout_ms);

ServerStatistics get_stats_from_message(const tarpon_ipc::ServerStats& stats);
// The kits of a RETURN_CONFIGS reply; InvalidResponse when it has no ConfigData table.
std::vector<BarcodeKit> extract_barcoding_arrangements(ipc_tools::Message& reply);
BarcodeKit create_barcode_kit(const tarpon_ipc::BarcodeKitDefinition& definition);

}  // namespace trellum::server_proxy
