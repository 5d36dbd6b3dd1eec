#include "apps/server_query.h"

#include "apps/server_address.h"
#include "common/log.h"
#include "common/logger_utils.h"
#include "common/trace.h"
#include "data_library/util/barcode_naming.h"
#include "ipc_tools/request_broker.h"
#include "trellum/json_depth.h"
#include "trellum/server_proxy.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace apps::server_query {

// Names the trace domain of the queries.
struct Trace {};

struct BarcodeKitDefinition::KitDefinitionImpl {
    std::string kit_name;
    std::int32_t first_index;
    std::int32_t last_index;
    bool is_both_ends;
    bool use_12a;
    std::string normalised_pattern;

    // The name of an index within the kit's range; std::out_of_range otherwise.
    std::string get_outer_barcode(int index) const {
        if (index < first_index || index > last_index) {
            throw std::out_of_range("get_outer_barcode index " + std::to_string(index) + " out of range [" +
                                    std::to_string(first_index) + " .. " + std::to_string(last_index) + "]");
        }
        return quarl::util::barcode_naming::generate_normalised_id(normalised_pattern, index, use_12a);
    }
};

BarcodeKitDefinition::BarcodeKitDefinition(std::string kit_name, int first_index, int last_index, bool is_both_ends,
                                           bool use_12a, std::string normalised_pattern)
        : m_impl(std::make_shared<const KitDefinitionImpl>(KitDefinitionImpl{
                  std::move(kit_name), first_index, last_index, is_both_ends, use_12a, std::move(normalised_pattern)})) {}

std::string BarcodeKitDefinition::kit_name() const {
    return m_impl->kit_name;
}

int BarcodeKitDefinition::first_index() const {
    return m_impl->first_index;
}

int BarcodeKitDefinition::last_index() const {
    return m_impl->last_index;
}

bool BarcodeKitDefinition::is_both_ends() const {
    return m_impl->is_both_ends;
}

std::string BarcodeKitDefinition::generate_barcode_name(int index, int) const {
    if (m_impl->first_index < 0 || m_impl->first_index > m_impl->last_index) {
        return m_impl->normalised_pattern;
    }
    return m_impl->get_outer_barcode(index);
}

// The exported form of one kit the engine read from the server.
BarcodeKitDefinition create_barcode_kit_definition(const trellum::server_proxy::BarcodeKit& kit) {
    return BarcodeKitDefinition(kit.kit_name, kit.first_index, kit.last_index, kit.is_both_ends, kit.use_12a,
                                kit.normalised_pattern);
}

namespace {

// Runs one query: logging set up (a query may come before any client, and
// Boost.Log's own default would print every record on standard output), the
// query's trace with its arguments, then `fill`, which asks the server and
// hands its answer to the caller's output only once everything has succeeded.
// The failures of the engine query become results; their texts are dropped.
template <typename Fill>
Result run_query(const char* name, const std::string& address, std::uint32_t timeout_ms, Fill&& fill) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    auto trace = common::diagnostics::tracing::TraceDomainHelper<Trace>::create_trace(name);
    trace.message("address: " + address);
    trace.message("timeout: " + std::to_string(timeout_ms));
    if (const auto malformed = malformed_address(address)) {
        ZAV_LOG_ERROR << *malformed;
        return Result::failed;
    }
    try {
        fill();
        return Result::success;
    } catch (const ipc_tools::TimeoutError&) {
        return Result::timed_out;
    } catch (const ipc_tools::BadRequest&) {
        return Result::bad_request;
    } catch (const ipc_tools::BadReply&) {
        return Result::bad_reply;
    } catch (const ipc_tools::InvalidResponse&) {
        return Result::invalid_response;
    } catch (const std::exception&) {
        return Result::failed;
    }
}

// The "ServerInformation" member of the state, as compact JSON text. Parsed
// without recursion, so a server's nesting cannot exhaust the stack; the
// writer recurses per level, so a member nested too deep is not written.
std::string server_information_of(const std::string& state) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(state.c_str());
    if (!document.HasParseError() && document.IsObject()) {
        const auto member = document.FindMember("ServerInformation");
        if (member != document.MemberEnd() &&
            !trellum::json_nested_deeper_than(member->value, trellum::MAX_JSON_WRITE_DEPTH)) {
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            member->value.Accept(writer);
            return std::string(buffer.GetString(), buffer.GetSize());
        }
    }
    throw std::runtime_error("ServerInformation field not found in internal state json.");
}

}  // namespace

Result get_server_statistics(ServerStatistics& statistics, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_server_statistics", address, timeout_ms, [&] {
        trellum::server_proxy::ServerStatistics answer =
                trellum::server_proxy::get_server_statistics(address, timeout_ms);
        statistics.client_statistics.reserve(statistics.client_statistics.size() + answer.client_statistics.size());
        // Nothing below throws: the room for the entries was made above.
        statistics.lifetime_reads_in = answer.lifetime_reads_in;
        statistics.lifetime_reads_out = answer.lifetime_reads_out;
        statistics.period_reads_in = answer.period_reads_in;
        statistics.period_reads_out = answer.period_reads_out;
        statistics.client_statistics.insert(statistics.client_statistics.end(), answer.client_statistics.begin(),
                                            answer.client_statistics.end());
    });
}

Result get_server_internal_state(std::string& state, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_server_internal_state", address, timeout_ms, [&] {
        state = trellum::server_proxy::get_server_internal_state(address, timeout_ms);
    });
}

Result get_server_information(std::string& information, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_server_information", address, timeout_ms, [&] {
        information = server_information_of(trellum::server_proxy::get_server_internal_state(address, timeout_ms));
    });
}

Result get_barcode_kits(std::vector<BarcodeKitDefinition>& kits, std::string address, std::uint32_t timeout_ms) {
    return run_query("get_barcode_kits", address, timeout_ms, [&] {
        const std::vector<trellum::server_proxy::BarcodeKit> answer =
                trellum::server_proxy::get_barcode_kits(address, timeout_ms);
        std::vector<BarcodeKitDefinition> definitions;
        definitions.reserve(answer.size());
        for (const trellum::server_proxy::BarcodeKit& kit : answer) {
            definitions.push_back(create_barcode_kit_definition(kit));
        }
        // Room first, then moves that cannot throw: the caller's vector gets all the kits or none.
        kits.reserve(kits.size() + definitions.size());
        kits.insert(kits.end(), std::make_move_iterator(definitions.begin()),
                    std::make_move_iterator(definitions.end()));
    });
}

}  // namespace apps::server_query
