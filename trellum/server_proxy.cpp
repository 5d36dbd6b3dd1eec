/*
 * Asks a server single questions and turns the FlatBuffers replies into plain structs and strings.
 * The three address-taking functions go through exchange(), then check the reply's kind and its
 * content table before reading it. Conversion is kept apart from transport:
 * get_stats_from_message(), extract_barcoding_arrangements() and create_barcode_kit() work on data
 * already received. The tables are views into the reply message, so the reply must live until the
 * values have been copied out.
 */
#include "trellum/server_proxy.h"

#include "common/trace.h"
#include "ipc_tools/request_broker.h"
#include "ipc_tools/tarpon_ipc_generated.h"

namespace trellum::server_proxy {
namespace {

using TraceHelper = common::diagnostics::tracing::TraceDomainHelper<Trace>;

// The prefixes end in a colon and a space because invalid_reply_text() appends the name of the
// reply's type directly.
constexpr const char STATISTICS_PREFIX[] = "Could not retrieve statistics from server, invalid reply: ";
constexpr const char STATE_PREFIX[] = "Could not retrieve state from server, invalid reply: ";
constexpr const char BARCODE_KITS_PREFIX[] = "Could not retrieve barcode kits from server, invalid reply: ";

// A schema text up to its first NUL; empty when absent. Verified buffers keep
// every string terminated within its bounds.
std::string text_of(const flatbuffers::String* text) { return text != nullptr ? std::string(text->c_str()) : ""; }

// The type named is the one received. If it is the expected kind, the reply was refused for its
// missing content table, not for its type.
std::string invalid_reply_text(const char* prefix, const ipc_tools::Message& reply) {
    return prefix + ipc_tools::message_type_as_string(reply.get_type());
}

// One request and its reply over a connection of its own; the broker, and
// with it the socket and the ZeroMQ context, goes on every path.
ipc_tools::Message exchange(const std::string& address, std::uint32_t timeout_ms, ipc_tools::Message request) {
    // Local on purpose: its destructor closes the connection on return and on an exception alike,
    // so calls share no broker.
    ipc_tools::RequestBroker broker;
    // Must come before the request, as it sets the address and the reply time-out. No stop check
    // is given here, so a caller has no means of its own to end the wait early.
    broker.prepare_connection(address, timeout_ms);
    ipc_tools::Message reply;
    broker.send_request(request, reply);
    return reply;
}

}  // namespace

ServerStatistics get_server_statistics(const std::string& address, std::uint32_t timeout_ms) {
    auto trace = TraceHelper::create_trace("get_server_statistics");
    auto reply = exchange(address, timeout_ms, ipc_tools::Message(ipc_tools::GET_STATISTICS, "", 0, ""));
    // Stays null both for a reply of another type and for one whose content is not this table, so
    // a single test below covers both cases.
    const tarpon_ipc::ServerStats* stats = nullptr;
    if (reply.get_type() == ipc_tools::RETURN_STATISTICS) {
        stats = reply.get_message_data()->content_as_ServerStats();
    }
    if (stats == nullptr) {
        const std::string text = invalid_reply_text(STATISTICS_PREFIX, reply);
        trace.message(text);
        throw ipc_tools::InvalidResponse(text);
    }
    // Copies the numbers while reply, which owns the table, is still in scope.
    return get_stats_from_message(*stats);
}

std::string get_server_internal_state(const std::string& address, std::uint32_t timeout_ms) {
    auto trace = TraceHelper::create_trace("get_server_internal_state");
    auto reply = exchange(address, timeout_ms,
                          ipc_tools::create_query_request(ipc_tools::QueryCode::server_internal_state));
    // Same pattern as for the statistics: null means either a wrong type or a missing table.
    const tarpon_ipc::SimpleReplyData* content = nullptr;
    if (reply.get_type() == ipc_tools::RESPONSE) {
        content = reply.get_message_data()->content_as_SimpleReplyData();
    }
    if (content == nullptr) {
        const std::string text = invalid_reply_text(STATE_PREFIX, reply);
        trace.message(text);
        throw ipc_tools::InvalidResponse(text);
    }
    // A reply without text is not an error here; it yields an empty string.
    return text_of(content->text());
}

std::vector<BarcodeKit> get_barcode_kits(const std::string& address, std::uint32_t timeout_ms) {
    auto trace = TraceHelper::create_trace("get_barcode_kits");
    auto reply = exchange(address, timeout_ms, ipc_tools::Message(ipc_tools::GET_BARCODE_KITS, "", 0, ""));
    // Only the type is tested here; extract_barcoding_arrangements() tests the table and throws
    // with the same prefix.
    if (reply.get_type() != ipc_tools::RETURN_CONFIGS) {
        throw ipc_tools::InvalidResponse(invalid_reply_text(BARCODE_KITS_PREFIX, reply));
    }
    return extract_barcoding_arrangements(reply);
}

ServerStatistics get_stats_from_message(const tarpon_ipc::ServerStats& stats) {
    auto trace = TraceHelper::create_trace("get_stats_from_message");
    ServerStatistics statistics;
    statistics.lifetime_reads_in = stats.lifetime_reads_in();
    statistics.lifetime_reads_out = stats.lifetime_reads_out();
    statistics.period_reads_in = stats.period_reads_in();
    statistics.period_reads_out = stats.period_reads_out();
    // An absent vector reads as null in FlatBuffers and leaves the list empty, just as a vector of
    // length zero does.
    if (const auto* clients = stats.clients()) {
        statistics.client_statistics.reserve(clients->size());
        for (const auto* client : *clients) {
            // Input count first, output count second: clients with 10 in, 8 out and 5 in, 5 out
            // become {10, 8}, {5, 5}.
            statistics.client_statistics.emplace_back(client->input_read_count(), client->output_read_count());
        }
    }
    return statistics;
}

// Does not look at the message type, so a caller has to make sure of it first, as
// get_barcode_kits() does.
std::vector<BarcodeKit> extract_barcoding_arrangements(ipc_tools::Message& reply) {
    auto trace = TraceHelper::create_trace("extract_barcoding_arrangements");
    const auto* data = reply.get_message_data()->content_as_ConfigData();
    if (data == nullptr) {
        throw ipc_tools::InvalidResponse(invalid_reply_text(BARCODE_KITS_PREFIX, reply));
    }
    std::vector<BarcodeKit> kits;
    // No list of kits gives an empty result, whereas a missing ConfigData table throws above.
    if (const auto* definitions = data->barcode_kits()) {
        kits.reserve(definitions->size());
        for (const auto* definition : *definitions) {
            kits.push_back(create_barcode_kit(*definition));
        }
    }
    return kits;
}

// The strings are copied, so the kit may outlive the reply it came from.
BarcodeKit create_barcode_kit(const tarpon_ipc::BarcodeKitDefinition& definition) {
    auto trace = TraceHelper::create_trace("create_barcode_kit");
    BarcodeKit kit;
    kit.kit_name = text_of(definition.kit_name());
    // Both indexes are passed on as received; their order and range are not checked here.
    kit.first_index = definition.first_index();
    kit.last_index = definition.last_index();
    kit.is_both_ends = definition.is_both_ends();
    kit.use_12a = definition.index_12_as_12a();
    kit.normalised_pattern = text_of(definition.pattern());
    return kit;
}

}  // namespace trellum::server_proxy
