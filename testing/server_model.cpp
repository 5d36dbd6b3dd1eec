/*
 * Answers requests from a plain data model of a server: the names it knows and how often each kind
 * of load is still to say LOADING. model_answer() picks the reply by the kind of request and sends
 * the three load kinds through load_answer(), which counts down in the model itself, so the same
 * request can get a different answer next time. refuse_connection() checks a connection's names
 * against the same lists but ignores the loading counts. An empty optional means "no answer for
 * this kind" from the first and "nothing to refuse" from the second.
 */
#include "testing/server_model.h"

#include <algorithm>

namespace trellum_testing {
namespace {

constexpr const char INDEX_OPTIONS_SEPARATOR[] = ":>minimap_opt_string=";

bool knows_config(const ServerModel& model, const std::string& name) {
    return std::any_of(model.configurations.begin(), model.configurations.end(),
                       [&name](const ConfigEntry& entry) { return entry.name == name; });
}

bool knows_index(const ServerModel& model, const std::string& path) {
    return std::any_of(model.indices.begin(), model.indices.end(),
                       [&path](const IndexEntry& entry) { return entry.name == path; });
}

bool knows_bed_file(const ServerModel& model, const std::string& path) {
    return std::find(model.bed_files.begin(), model.bed_files.end(), path) != model.bed_files.end();
}

// SUCCESS, LOADING while the kind still loads, or REQUEST_FAILED.
Reply load_answer(ServerModel& model, ipc_tools::MessageType kind, bool known, const std::string& what) {
    auto loading = model.loading.find(kind);
    if (loading != model.loading.end() && loading->second > 0) {
        // A count of 2 gives LOADING twice, then the real answer; the entry stays at 0.
        // LOADING_FOR_EVER is never counted down, and must be positive to get past the test above.
        if (loading->second != LOADING_FOR_EVER) {
            --loading->second;
        }
        return Reply::message(ipc_tools::LOADING);
    }
    // Tested after the loading count, so an unknown name also gets LOADING until the count runs
    // out.
    if (!known) {
        return Reply::message(ipc_tools::REQUEST_FAILED, "The stand-in server does not know " + what);
    }
    return Reply::message(ipc_tools::SUCCESS);
}

}  // namespace

std::pair<std::string, std::string> split_index_load_text(const std::string& text) {
    const auto separator = text.find(INDEX_OPTIONS_SEPARATOR);
    if (separator == std::string::npos) {
        return {text, std::string()};
    }
    // sizeof counts the closing NUL, hence the - 1. "a.mmi:>minimap_opt_string=-k 15" splits into
    // "a.mmi" and "-k 15"; the first separator decides.
    return {text.substr(0, separator), text.substr(separator + sizeof(INDEX_OPTIONS_SEPARATOR) - 1)};
}

std::optional<Reply> model_answer(ServerModel& model, const RecordedRequest& recorded) {
    switch (recorded.kind) {
        case ipc_tools::HEARTBEAT_PING:
            return Reply::message(ipc_tools::HEARTBEAT_ECHO);
        case ipc_tools::LOAD_CONFIG:
            return load_answer(model, recorded.kind, knows_config(model, recorded.text),
                               "the configuration " + recorded.text);
        case ipc_tools::LOAD_INDEX: {
            // The options are dropped here: only the path decides whether the index is known.
            const auto path = split_index_load_text(recorded.text).first;
            return load_answer(model, recorded.kind, knows_index(model, path), "the alignment index " + path);
        }
        case ipc_tools::LOAD_BED:
            return load_answer(model, recorded.kind, knows_bed_file(model, recorded.text),
                               "the BED file " + recorded.text);
        case ipc_tools::GET_CONFIGS: {
            // A name asks for that configuration; no name for all of them.
            std::vector<ConfigEntry> configs;
            std::copy_if(model.configurations.begin(), model.configurations.end(), std::back_inserter(configs),
                         [&recorded](const ConfigEntry& entry) {
                             // An unknown name leaves the list empty and is still answered with a
                             // list, not a failure.
                             return recorded.text.empty() || entry.name == recorded.text;
                         });
            return return_configs_of(configs);
        }
        case ipc_tools::GET_INDICES:
            return return_indices(model.indices);
        case ipc_tools::QUERY:
            return response(model.state_json);
        case ipc_tools::GET_STATISTICS:
            return return_statistics(model.statistics);
        case ipc_tools::GET_BARCODE_KITS:
            return return_barcode_kits(model.barcode_kits);
        default:
            return std::nullopt;
    }
}

std::optional<Reply> refuse_connection(const ServerModel& model, const ipc_tools::ConnectionInfo& info) {
    // Unlike the two names below, an empty configuration name is looked up too. The first check
    // that fails decides the reply.
    if (!knows_config(model, info.config_name)) {
        return Reply::message(ipc_tools::INVALID_CONFIG);
    }
    if (!info.align_ref.empty() && !knows_index(model, info.align_ref)) {
        return Reply::message(ipc_tools::INVALID_INDEX);
    }
    if (!info.bed_file.empty() && !knows_bed_file(model, info.bed_file)) {
        return Reply::message(ipc_tools::INVALID_BED);
    }
    return std::nullopt;
}

}  // namespace trellum_testing
