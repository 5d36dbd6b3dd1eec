#pragma once

// One-shot questions to a basecall server without a client: its read
// statistics, its internal state, the part of that state that describes the
// server itself, and the barcode kits it offers. Each query opens its own
// connection for the one request, may run on any thread, also beside connected
// clients, and reports its outcome as an apps::Result: success, or timed_out,
// bad_request, bad_reply, invalid_response or failed. On any failure the
// output argument is left exactly as it was. An address of none of the forms
// apps::Trellum accepts is failed at once, with an error naming it logged.

#include "apps/export.h"
#include "apps/results.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace apps::server_query {

struct ServerStatistics {
    std::uint64_t lifetime_reads_in = 0;
    std::uint64_t lifetime_reads_out = 0;
    std::uint64_t period_reads_in = 0;
    std::uint64_t period_reads_out = 0;
    // {input_read_count, output_read_count} per client, in the server's order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> client_statistics;
};

// One barcode kit. Copies share one immutable record, so they behave as values
// and may be read from several threads.
class TRELLUM_EXPORT BarcodeKitDefinition {
public:
    struct KitDefinitionImpl;

    // use_12a: the name of barcode 12 gets the suffix "a". normalised_pattern:
    // the barcode name pattern, with one integer conversion for the index.
    BarcodeKitDefinition(std::string kit_name, int first_index, int last_index, bool is_both_ends, bool use_12a,
                         std::string normalised_pattern);

    std::string kit_name() const;
    int first_index() const;
    int last_index() const;
    bool is_both_ends() const;

    // The barcode name of the index: the pattern unchanged when the kit has no
    // valid index range (first index negative or above the last), otherwise
    // the pattern applied to the index. Throws std::out_of_range for an index
    // outside the kit's range and std::runtime_error for a pattern without
    // exactly one integer conversion. The second argument is not used.
    std::string generate_barcode_name(int index, int) const;

private:
    std::shared_ptr<const KitDefinitionImpl> m_impl;
};

// The four counters are overwritten; the server's per-client entries are
// appended to client_statistics.
TRELLUM_EXPORT Result get_server_statistics(ServerStatistics& statistics, std::string address, std::uint32_t timeout_ms);
// `state` becomes the server's internal state as JSON text.
TRELLUM_EXPORT Result get_server_internal_state(std::string& state, std::string address, std::uint32_t timeout_ms);
// `information` becomes the "ServerInformation" member of the internal state,
// as compact JSON text; failed when the state has no such member.
TRELLUM_EXPORT Result get_server_information(std::string& information, std::string address, std::uint32_t timeout_ms);
// One definition per kit of the server is appended, in the server's order.
TRELLUM_EXPORT Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits, std::string address,
                                       std::uint32_t timeout_ms);

}  // namespace apps::server_query
