/*
 * Builds server replies for tests as finished FlatBuffers messages, including ones with parts left
 * out. Each builder function writes strings and child tables first, then vectors, then the
 * enclosing table, because FlatBuffers cannot start one object while another is open. All of them
 * end in finished(), which wraps the content and passes the builder to Reply. The list shortcuts
 * fill one field of a ConfigDataContent and go through return_configs.
 */
#include "testing/payloads.h"

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/tarpon_ipc_generated.h"

namespace trellum_testing {
namespace {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Empty text gives a null offset, which leaves the field out of the table: a reader gets a null
// pointer, not an empty string. Passing the size keeps zero bytes inside the text.
Offset<flatbuffers::String> optional_string(FlatBufferBuilder& builder, const std::string& text) {
    return text.empty() ? Offset<flatbuffers::String>() : builder.CreateString(text.data(), text.size());
}

template <typename Entry, typename Table, typename Write>
Offset<flatbuffers::Vector<Offset<Table>>> optional_list(FlatBufferBuilder& builder,
                                                          const std::optional<std::vector<Entry>>& entries,
                                                          Write write) {
    // No value and an empty vector differ: the first leaves the field out, the second writes a
    // list of length 0.
    if (!entries) {
        return {};
    }
    std::vector<Offset<Table>> offsets;
    offsets.reserve(entries->size());
    for (const auto& entry : *entries) {
        // `write` must finish its table before returning; only the offsets are collected, and the
        // vector is started after the last entry.
        offsets.push_back(write(entry));
    }
    return builder.CreateVector(offsets);
}

// Type and offset are passed on separately, so a null offset can go with a type that names a
// table.
Reply finished(FlatBufferBuilder& builder, tarpon_ipc::Content type, Offset<void> content) {
    ipc_tools::finish_message_data(builder, std::string(), type, content);
    return Reply::from_builder(builder);
}

}  // namespace

Reply return_configs(const ConfigDataContent& content) {
    FlatBufferBuilder builder(1024);
    const auto configs = optional_list<ConfigEntry, tarpon_ipc::ConfigDefinition>(
            builder, content.configs, [&builder](const ConfigEntry& entry) {
                // Separate locals fix the order in which the strings are written; as call
                // arguments their order would be unspecified.
                const auto name = optional_string(builder, entry.name);
                const auto model = optional_string(builder, entry.model_version_id);
                return tarpon_ipc::CreateConfigDefinition(builder, name, model, entry.duplex);
            });
    const auto indices = optional_list<IndexEntry, tarpon_ipc::IndexDefinition>(
            builder, content.indices, [&builder](const IndexEntry& entry) {
                const auto name = optional_string(builder, entry.name);
                const auto header = optional_string(builder, entry.header);
                return tarpon_ipc::CreateIndexDefinition(builder, name, header);
            });
    const auto kits = optional_list<BarcodeKitEntry, tarpon_ipc::BarcodeKitDefinition>(
            builder, content.barcode_kits, [&builder](const BarcodeKitEntry& entry) {
                const auto name = optional_string(builder, entry.kit_name);
                const auto pattern = optional_string(builder, entry.pattern);
                return tarpon_ipc::CreateBarcodeKitDefinition(builder, name, entry.is_both_ends,
                                                              entry.index_12_as_12a, entry.first_index,
                                                              entry.last_index, pattern);
            });
    // The 0 fills the slot between indices and kits, whatever the content holds.
    const auto table = tarpon_ipc::CreateConfigData(builder, configs, indices, 0, kits);
    return finished(builder, tarpon_ipc::Content_ConfigData, table.Union());
}

Reply return_configs_of(const std::vector<ConfigEntry>& configs) {
    ConfigDataContent content;
    // Assigning even an empty vector gives the optional a value, so the reply then carries a list
    // of length 0 and not a missing one.
    content.configs = configs;
    return return_configs(content);
}

// MessageType has no return kind of its own for indices, so they travel as ConfigData like the
// configs do.
Reply return_indices(const std::vector<IndexEntry>& indices) {
    ConfigDataContent content;
    content.indices = indices;
    return return_configs(content);
}

Reply return_barcode_kits(const std::vector<BarcodeKitEntry>& kits) {
    ConfigDataContent content;
    content.barcode_kits = kits;
    return return_configs(content);
}

// Names ConfigData as the content but supplies no table, the case that Message::check_message_type
// documents as UNSET.
Reply return_configs_without_table() {
    FlatBufferBuilder builder(128);
    return finished(builder, tarpon_ipc::Content_ConfigData, Offset<void>());
}

Reply return_statistics(const StatisticsEntry& statistics) {
    FlatBufferBuilder builder(256);
    Offset<flatbuffers::Vector<Offset<tarpon_ipc::ClientStats>>> clients;
    // Without a value `clients` stays a null offset and the totals go out without a client list;
    // an empty list is still written as one.
    if (statistics.clients) {
        std::vector<Offset<tarpon_ipc::ClientStats>> offsets;
        for (const auto& [in, out] : *statistics.clients) {
            offsets.push_back(tarpon_ipc::CreateClientStats(builder, in, out));
        }
        clients = builder.CreateVector(offsets);
    }
    const auto table =
            tarpon_ipc::CreateServerStats(builder, statistics.lifetime_reads_in, statistics.lifetime_reads_out,
                                          statistics.period_reads_in, statistics.period_reads_out, clients);
    return finished(builder, tarpon_ipc::Content_ServerStats, table.Union());
}

Reply return_statistics_without_table() {
    FlatBufferBuilder builder(128);
    return finished(builder, tarpon_ipc::Content_ServerStats, Offset<void>());
}

// Unlike optional_string, this keeps empty text apart from absent text: "" is written as a string
// of length 0, and only nullopt leaves the field out.
Reply response(const std::optional<std::string>& text) {
    // Only the starting capacity, with room for the tables around the text: 1000 characters start
    // at 1128 bytes. The builder grows if that is too little.
    FlatBufferBuilder builder(text ? text->size() + 128 : 128);
    Offset<flatbuffers::String> text_offset;
    if (text) {
        text_offset = builder.CreateString(text->data(), text->size());
    }
    const auto table =
            tarpon_ipc::CreateSimpleReplyData(builder, tarpon_ipc::SimpleReplyType_RESPONSE, 0, text_offset);
    return finished(builder, tarpon_ipc::Content_SimpleReplyData, table.Union());
}

}  // namespace trellum_testing
