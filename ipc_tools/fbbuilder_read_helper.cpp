#include "ipc_tools/fbbuilder_read_helper.h"

#include "common/contract.h"
#include "interfaces/read_alignment_helper.h"
#include "ipc_tools/ipc_tools.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ipc_tools {
namespace {

using quarl::data_wrappers::v2::DataTable;
using quarl::data_wrappers::v2::Metadata;
using StringOffset = flatbuffers::Offset<flatbuffers::String>;

constexpr std::int32_t NO_SPLIT_POINT = -1;

using Entry = quarl::data_wrappers::v2::MapWrapper::EntryView;

std::out_of_range key_not_found(const std::string& key) {
    return std::out_of_range("Key '" + key + "' not found.");
}

// A missing key or one of another type gives the type's zero (texts and the
// writers of called reads look keys up one at a time).
template <typename T>
T optional_or_zero(const Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    return metadata.extract(key, value) && value != nullptr ? *value : T{};
}

// The keys a block reads, in ascending order: the metadata is sorted by key,
// so one walk that merges the two finds every one of them (a search per key
// costs several string comparisons and cache misses each, per read).
enum BlockKey : std::size_t {
    CHANNEL,
    DAQ_OFFSET,
    DAQ_SCALING,
    DURATION,
    END_REASON,
    FLOW_CELL_PRODUCT_CODE,
    MUX,
    NUM_VELTOR_EVENTS,
    READ_ID,
    RUN_ID,
    SAMPLING_RATE,
    SEQUENCING_KIT,
    START_TIME,
    STRAND_ID,
    BLOCK_KEY_COUNT
};
// Never destroyed: reads may still be built while the process exits.
const std::array<std::string, BLOCK_KEY_COUNT>& BLOCK_KEY_NAMES = *new std::array<std::string, BLOCK_KEY_COUNT>{
        "channel", "daq_offset",        "daq_scaling", "duration", "end_reason",     "flow_cell_product_code",
        "mux",     "num_veltor_events", "read_id",     "run_id",   "sampling_rate", "sequencing_kit",
        "start_time", "strand_id"};

// What a search found for each key of one read: nothing when the key is absent.
class BlockKeys {
public:
    BlockKeys(const MetadataKeySearch& search, std::size_t read) : m_search(search), m_read(read) {}

    // What one key holds: the value when it is a T, null otherwise, and
    // whether it is there at all.
    template <typename T>
    const T* get(BlockKey key, bool& present) const {
        const Entry* entry = m_search.found(m_read, key);
        present = entry != nullptr;
        return present ? entry->template get<T>() : nullptr;
    }

    // A missing key or one of another type gives the type's zero.
    template <typename T>
    T optional_or_zero(BlockKey key) const {
        bool present = false;
        const T* value = get<T>(key, present);
        return value != nullptr ? *value : T{};
    }

    // The value of a key that must be present with type T; otherwise the key error.
    template <typename T>
    const T& required(BlockKey key) const {
        bool present = false;
        const T* value = get<T>(key, present);
        if (value == nullptr) {
            throw key_not_found(BLOCK_KEY_NAMES[key]);
        }
        return *value;
    }

    // A key that may be absent, but holds a T when present: null when absent.
    template <typename T>
    const T* optional(BlockKey key) const {
        bool present = false;
        const T* value = get<T>(key, present);
        if (present && value == nullptr) {
            throw key_not_found(BLOCK_KEY_NAMES[key]);
        }
        return value;
    }

private:
    const MetadataKeySearch& m_search;
    std::size_t m_read;
};

StringOffset create_string(flatbuffers::FlatBufferBuilder& builder, const std::string& text) {
    return builder.CreateString(text.data(), text.size());
}

StringOffset optional_string(flatbuffers::FlatBufferBuilder& builder, const std::string* text) {
    return text != nullptr ? create_string(builder, *text) : StringOffset();
}

// The duplex keys of a read, all three or none (run_id null): a pairing
// needs every one of them. When all three are present, one of another type
// is the key error, checked in the order run_id, mux, channel.
struct DuplexKeys {
    const std::string* run_id = nullptr;
    std::uint32_t mux = 0;
    std::int32_t channel = 0;
};

DuplexKeys find_duplex_keys(const BlockKeys& keys) {
    bool channel_present = false;
    bool mux_present = false;
    bool run_id_present = false;
    const auto* channel = keys.get<std::int32_t>(CHANNEL, channel_present);
    const auto* mux = keys.get<std::uint32_t>(MUX, mux_present);
    const auto* run_id = keys.get<std::string>(RUN_ID, run_id_present);
    if (!channel_present || !mux_present || !run_id_present) {
        return DuplexKeys();
    }
    if (run_id == nullptr) {
        throw key_not_found(BLOCK_KEY_NAMES[RUN_ID]);
    }
    if (mux == nullptr) {
        throw key_not_found(BLOCK_KEY_NAMES[MUX]);
    }
    if (channel == nullptr) {
        throw key_not_found(BLOCK_KEY_NAMES[CHANNEL]);
    }
    return DuplexKeys{run_id, *mux, *channel};
}

flatbuffers::Offset<tarpon_ipc::DuplexPairingData> write_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                         const DuplexKeys& keys) {
    if (keys.run_id == nullptr) {
        return 0;
    }
    const auto run_id_offset = create_string(builder, *keys.run_id);
    return tarpon_ipc::CreateDuplexPairingData(builder, keys.channel, keys.mux, run_id_offset);
}

// One block of a read whose metadata keys have been found.
flatbuffers::Offset<tarpon_ipc::ReadBlockData> write_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                     const interfaces::ReadHolder& read,
                                                                     const BlockKeys& keys, std::uint64_t num_samples,
                                                                     std::uint64_t block_index,
                                                                     std::uint64_t num_blocks,
                                                                     std::uint64_t sample_offset) {
    const auto& raw_data = read.datasets.at(dataset::raw_data);
    const auto samples = raw_data.view_array<std::int16_t>();
    // The samples asked for must lie inside the dataset: never copy past it.
    if (sample_offset > samples.size || num_samples > samples.size - sample_offset) {
        throw std::out_of_range("A block of " + std::to_string(num_samples) + " samples at sample " +
                                std::to_string(sample_offset) + " lies beyond the " + std::to_string(samples.size) +
                                " samples of the read's raw data.");
    }

    // The keys are checked in the order whose first failure names the key in
    // the error, before anything but the samples is written.
    const std::string* const sequencing_kit = keys.optional<std::string>(SEQUENCING_KIT);
    const std::string* const flow_cell_product_code = keys.optional<std::string>(FLOW_CELL_PRODUCT_CODE);
    const std::string* const end_reason = keys.optional<std::string>(END_REASON);
    const DuplexKeys duplex = find_duplex_keys(keys);
    const float sampling_rate = keys.required<float>(SAMPLING_RATE);
    const auto num_veltor_events = keys.optional_or_zero<std::uint64_t>(NUM_VELTOR_EVENTS);
    const auto start_time = keys.optional_or_zero<std::uint64_t>(START_TIME);
    const std::string& strand_id = keys.required<std::string>(STRAND_ID);
    const std::string& read_id = keys.required<std::string>(READ_ID);
    const float daq_scaling = keys.required<float>(DAQ_SCALING);
    const float daq_offset = keys.required<float>(DAQ_OFFSET);
    const auto duration = keys.required<std::uint64_t>(DURATION);

    std::int16_t* block_samples = nullptr;
    const auto raw_data_offset = builder.CreateUninitializedVector(static_cast<std::size_t>(num_samples),
                                                                   &block_samples);
    if (num_samples > 0) {
        std::memcpy(block_samples, samples.data + sample_offset,
                    static_cast<std::size_t>(num_samples) * sizeof(std::int16_t));
    }

    const std::int32_t block_type = block_index != 0 ? 1 : 0;

    // The order of these writes fixes the layout of the message.
    const auto sequencing_kit_offset = optional_string(builder, sequencing_kit);
    const auto flow_cell_product_code_offset = optional_string(builder, flow_cell_product_code);
    const auto end_reason_offset = optional_string(builder, end_reason);
    const auto duplex_pairing = write_duplex_metadata(builder, duplex);
    const auto strand_id_offset = create_string(builder, strand_id);
    const auto read_id_offset = create_string(builder, read_id);

    // The wire carries the low 32 bits of the tags, the counts and the duration.
    return tarpon_ipc::CreateReadBlockData(builder, block_type, static_cast<std::uint32_t>(read.read_tag),
                                           static_cast<std::uint32_t>(block_index),
                                           static_cast<std::uint32_t>(num_blocks),
                                           static_cast<std::uint32_t>(duration), daq_offset, daq_scaling,
                                           read_id_offset, raw_data_offset, 0, static_cast<std::uint32_t>(read.sub_tag),
                                           strand_id_offset, start_time, num_veltor_events, sampling_rate,
                                           duplex_pairing, 0, 0, false, sequencing_kit_offset,
                                           flow_cell_product_code_offset, end_reason_offset, NO_SPLIT_POINT);
}

}  // namespace

MetadataKeySearch::MetadataKeySearch(const std::string* keys, std::size_t num_keys)
        : m_keys(keys), m_num_keys(num_keys) {
    m_walks.reserve(MAX_READS);
}

void MetadataKeySearch::clear() {
    // Only what the last group found: found() reads no further.
    std::fill_n(m_found.begin(), m_walks.size() * m_num_keys, std::nullopt);
    m_walks.clear();
}

void MetadataKeySearch::add(const Metadata& metadata) {
    CONTRACT_EXPECTS(!full(), "A metadata key search holds at most MAX_READS reads at a time.");
    const auto entries = metadata.entries();
    m_walks.push_back({entries.begin(), entries.end(), 0});
    if (m_found.size() < m_walks.size() * m_num_keys) {
        m_found.resize(m_walks.size() * m_num_keys);
    }
}

void MetadataKeySearch::search() {
    // One entry of each read per round, so that the reads' cache misses
    // overlap; a read whose keys are all found or passed drops out.
    for (bool walking = true; walking;) {
        walking = false;
        std::optional<Entry>* found = m_found.data();
        for (auto& walk : m_walks) {
            walking = step(walk, found) || walking;
            found += m_num_keys;
        }
    }
}

// A merge of two ascending sequences: the read's entries and the keys.
inline bool MetadataKeySearch::step(Walk& walk, std::optional<Entry>* found) const {
    if (walk.wanted == m_num_keys || walk.position == walk.last) {
        return false;
    }
    const Entry entry = *walk.position;
    while (walk.wanted < m_num_keys) {
        const int order = entry.compare_name(m_keys[walk.wanted]);
        if (order < 0) {
            break;  // an entry no key asks for
        }
        if (order == 0) {
            found[walk.wanted++] = entry;
            break;
        }
        ++walk.wanted;  // a key the read does not have
    }
    if (walk.wanted == m_num_keys) {
        return false;  // done: moving on would only fetch the next entry for nothing
    }
    ++walk.position;
    return walk.position != walk.last;
}

void finish_message_data(flatbuffers::FlatBufferBuilder& builder, const std::string& client_id,
                         tarpon_ipc::Content content_type, flatbuffers::Offset<void> content) {
    flatbuffers::Offset<flatbuffers::String> client_id_offset;
    if (!client_id.empty()) {
        client_id_offset = builder.CreateString(client_id.data(), client_id.size());
    }
    const tarpon_ipc::ProtocolVersion version = current_version();
    tarpon_ipc::FinishMessageDataBuffer(
            builder, tarpon_ipc::CreateMessageData(builder, &version, client_id_offset, content_type, content));
}

flatbuffers::Offset<tarpon_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      const interfaces::ReadHolder& read,
                                                                      std::uint64_t num_samples,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t num_blocks,
                                                                      std::uint64_t sample_offset) {
    MetadataKeySearch search(BLOCK_KEY_NAMES.data(), BLOCK_KEY_COUNT);
    search.add(read.metadata);
    search.search();
    return write_read_block_data(builder, read, BlockKeys(search, 0), num_samples, block_index, num_blocks,
                                 sample_offset);
}

std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> append_read_batch_data(
        flatbuffers::FlatBufferBuilder& builder, const std::vector<const interfaces::ReadHolder*>& reads,
        const std::vector<std::uint64_t>& durations) {
    CONTRACT_EXPECTS(durations.size() == reads.size(), "A batch needs the duration of each of its reads.");
    // The keys of a group of reads are found side by side, then the group is
    // written while its entries are still in cache. Reads are checked in
    // order, so the first read that fails still names the error.
    MetadataKeySearch search(BLOCK_KEY_NAMES.data(), BLOCK_KEY_COUNT);
    std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> blocks;
    blocks.reserve(reads.size());
    for (std::size_t first = 0; first < reads.size(); first += MetadataKeySearch::MAX_READS) {
        search.clear();
        for (std::size_t i = first; i < reads.size() && !search.full(); ++i) {
            search.add(reads[i]->metadata);
        }
        search.search();
        for (std::size_t i = first; i < reads.size() && i - first < MetadataKeySearch::MAX_READS; ++i) {
            blocks.push_back(
                    write_read_block_data(builder, *reads[i], BlockKeys(search, i - first), durations[i], 0, 1, 0));
        }
    }
    return blocks;
}

flatbuffers::Offset<tarpon_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                          const interfaces::ReadHolder& read) {
    // The walk stops after run_id, the last of the three keys in order.
    MetadataKeySearch search(BLOCK_KEY_NAMES.data(), RUN_ID + 1);
    search.add(read.metadata);
    search.search();
    return write_duplex_metadata(builder, find_duplex_keys(BlockKeys(search, 0)));
}

flatbuffers::Offset<tarpon_ipc::BarcodeArrangementResults> append_barcoding_arrangements(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read) {
    const Metadata& metadata = read.metadata;
    const auto barcode_kit = create_string(builder, optional_or_zero<std::string>(metadata, "barcode_kit"));
    const auto barcode_arrangement =
            create_string(builder, optional_or_zero<std::string>(metadata, "barcode_arrangement"));
    const auto barcode_variant = create_string(builder, optional_or_zero<std::string>(metadata, "barcode_variant"));
    const auto barcode_score = optional_or_zero<float>(metadata, "barcode_score");
    const auto trim_front = optional_or_zero<std::int32_t>(metadata, "trim_front");
    const auto trim_rear = optional_or_zero<std::int32_t>(metadata, "trim_rear");
    // One empty text serves both ends.
    const auto empty_text = create_string(builder, std::string());

    const auto front = tarpon_ipc::CreateBarcodeResults(
            builder, empty_text, optional_or_zero<float>(metadata, "barcode_front_score"),
            optional_or_zero<std::int32_t>(metadata, "barcode_front_begin_index"),
            optional_or_zero<std::int32_t>(metadata, "barcode_front_foundseq_length"));
    const auto rear = tarpon_ipc::CreateBarcodeResults(
            builder, empty_text, optional_or_zero<float>(metadata, "barcode_rear_score"),
            optional_or_zero<std::int32_t>(metadata, "barcode_rear_end_index"),
            optional_or_zero<std::int32_t>(metadata, "barcode_rear_foundseq_length"));

    return tarpon_ipc::CreateBarcodeArrangementResults(builder, trim_front, trim_rear, barcode_arrangement,
                                                       barcode_kit, barcode_variant, barcode_score, front, rear);
}

flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>>> append_alignment_results(
        flatbuffers::FlatBufferBuilder& builder, const interfaces::ReadHolder& read) {
    if (!interfaces::ReadAlignmentHelper::read_holder_contains_alignment_data(read)) {
        return 0;
    }
    const DataTable table = interfaces::ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    const auto direction = table.view_field<std::uint8_t>("Direction");
    const auto genome_start = table.view_field<std::int32_t>("GenomeStart");
    const auto genome_end = table.view_field<std::int32_t>("GenomeEnd");
    const auto strand_start = table.view_field<std::int32_t>("StrandStart");
    const auto strand_end = table.view_field<std::int32_t>("StrandEnd");
    const auto num_events = table.view_field<std::int32_t>("NumEvents");
    const auto num_insertions = table.view_field<std::int32_t>("NumInsertions");
    const auto num_deletions = table.view_field<std::int32_t>("NumDeletions");
    const auto num_aligned = table.view_field<std::int32_t>("NumAligned");
    const auto num_correct = table.view_field<std::int32_t>("NumCorrect");
    const auto coverage = table.view_field<float>("Coverage");
    const auto identity = table.view_field<float>("Identity");
    const auto accuracy = table.view_field<float>("Accuracy");
    const auto strand_score = table.view_field<std::int32_t>("StrandScore");
    const auto bed_hits = table.view_field<std::int32_t>("BedHits");
    const auto mapping_quality = table.view_field<std::int32_t>("MappingQuality");
    const auto is_secondary = table.view_field<std::uint8_t>("IsSecondary");
    const auto is_supplementary = table.view_field<std::uint8_t>("IsSupplementary");

    const std::string sam_records = optional_or_zero<std::string>(read.metadata, "alignment_sam_record");
    const std::string bed_text = optional_or_zero<std::string>(read.metadata, "alignment_bed_lines");
    std::istringstream sam_lines(sam_records);
    std::istringstream bed_lines(bed_text);

    std::vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>> alignments;
    alignments.reserve(table.record_count);
    for (std::uint64_t row = 0; row < table.record_count; ++row) {
        const auto genome = create_string(builder, interfaces::ReadAlignmentHelper::genome_name(table, row));
        std::string sam_line;
        std::getline(sam_lines, sam_line);
        const auto sam_record = create_string(builder, sam_line);
        std::string row_bed_lines;
        for (std::int32_t hit = 0; hit < bed_hits[row]; ++hit) {
            std::string bed_line;
            std::getline(bed_lines, bed_line);
            CONTRACT_EXPECTS(!bed_line.empty(), "BED hit without a corresponding BED line: " + bed_text);
            row_bed_lines += bed_line;
            row_bed_lines += '\n';
        }
        const auto bed_lines_offset = create_string(builder, row_bed_lines);
        alignments.push_back(tarpon_ipc::CreateAlignmentResults(
                builder, genome, genome_start[row], genome_end[row], strand_start[row], strand_end[row],
                num_events[row], num_insertions[row], num_deletions[row], num_aligned[row], num_correct[row],
                coverage[row], identity[row], accuracy[row], strand_score[row], sam_record, bed_hits[row],
                bed_lines_offset, direction[row], mapping_quality[row], is_secondary[row] != 0,
                is_supplementary[row] != 0));
    }
    return builder.CreateVector(alignments);
}

}  // namespace ipc_tools
