#include "ipc_tools/fbbuilder_read_helper.h"

#include "common/contract.h"
#include "interfaces/read_alignment_helper.h"
#include "ipc_tools/ipc_tools.h"

#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ipc_tools {
namespace {

using quarl::data_wrappers::v2::DataTable;
using quarl::data_wrappers::v2::Metadata;
using StringOffset = flatbuffers::Offset<flatbuffers::String>;

constexpr std::int32_t NO_SPLIT_POINT = -1;

// A missing key or one of another type gives the type's zero.
template <typename T>
T optional_or_zero(const Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    return metadata.extract(key, value) && value != nullptr ? *value : T{};
}

StringOffset create_string(flatbuffers::FlatBufferBuilder& builder, const std::string& text) {
    return builder.CreateString(text.data(), text.size());
}

// A text key that may be absent, but holds text when present.
StringOffset optional_text(flatbuffers::FlatBufferBuilder& builder, const Metadata& metadata, const std::string& key) {
    if (!metadata.exists(key)) {
        return StringOffset();
    }
    return create_string(builder, metadata.required<std::string>(key));
}

// The text of a cell of a char_array column: up to its first zero byte, and
// never beyond the column.
}  // namespace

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
    const auto& raw_data = read.datasets.at(dataset::raw_data);
    const auto samples = raw_data.view_array<std::int16_t>();
    // The samples asked for must lie inside the dataset: never copy past it.
    if (sample_offset > samples.size || num_samples > samples.size - sample_offset) {
        throw std::out_of_range("A block of " + std::to_string(num_samples) + " samples at sample " +
                                std::to_string(sample_offset) + " lies beyond the " + std::to_string(samples.size) +
                                " samples of the read's raw data.");
    }

    std::int16_t* block_samples = nullptr;
    const auto raw_data_offset = builder.CreateUninitializedVector(static_cast<std::size_t>(num_samples),
                                                                   &block_samples);
    if (num_samples > 0) {
        std::memcpy(block_samples, samples.data + sample_offset,
                    static_cast<std::size_t>(num_samples) * sizeof(std::int16_t));
    }

    const std::int32_t block_type = block_index != 0 ? 1 : 0;

    const Metadata& metadata = read.metadata;
    const auto sequencing_kit = optional_text(builder, metadata, "sequencing_kit");
    const auto flow_cell_product_code = optional_text(builder, metadata, "flow_cell_product_code");
    const auto end_reason = optional_text(builder, metadata, "end_reason");

    const auto duplex_pairing = append_duplex_metadata(builder, read);

    const float sampling_rate = metadata.required<float>("sampling_rate");
    const auto num_veltor_events = optional_or_zero<std::uint64_t>(metadata, "num_veltor_events");
    const auto start_time = optional_or_zero<std::uint64_t>(metadata, "start_time");
    const auto strand_id = create_string(builder, metadata.required<std::string>("strand_id"));
    const auto read_id = create_string(builder, metadata.required<std::string>("read_id"));
    const float daq_scaling = metadata.required<float>("daq_scaling");
    const float daq_offset = metadata.required<float>("daq_offset");
    const auto duration = metadata.required<std::uint64_t>("duration");

    // The wire carries the low 32 bits of the tags, the counts and the duration.
    return tarpon_ipc::CreateReadBlockData(builder, block_type, static_cast<std::uint32_t>(read.read_tag),
                                           static_cast<std::uint32_t>(block_index),
                                           static_cast<std::uint32_t>(num_blocks),
                                           static_cast<std::uint32_t>(duration), daq_offset, daq_scaling, read_id,
                                           raw_data_offset, 0, static_cast<std::uint32_t>(read.sub_tag), strand_id,
                                           start_time, num_veltor_events, sampling_rate, duplex_pairing, 0, 0, false,
                                           sequencing_kit, flow_cell_product_code, end_reason, NO_SPLIT_POINT);
}

flatbuffers::Offset<tarpon_ipc::DuplexPairingData> append_duplex_metadata(flatbuffers::FlatBufferBuilder& builder,
                                                                          const interfaces::ReadHolder& read) {
    const Metadata& metadata = read.metadata;
    if (!metadata.exists("channel") || !metadata.exists("mux") || !metadata.exists("run_id")) {
        return 0;
    }
    const std::string& run_id = metadata.required<std::string>("run_id");
    const std::uint32_t mux = metadata.required<std::uint32_t>("mux");
    const std::int32_t channel = metadata.required<std::int32_t>("channel");
    const auto run_id_offset = create_string(builder, run_id);
    return tarpon_ipc::CreateDuplexPairingData(builder, channel, mux, run_id_offset);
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
