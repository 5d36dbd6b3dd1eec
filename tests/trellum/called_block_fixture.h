/*
 * Turns a plain description of a called read into the finished bytes of a FlatBuffers message, for
 * one block or a batch of blocks, and wraps such bytes as a received message. The description
 * flows one way: one function writes the block's nested data and then its table into a builder the
 * caller owns, and the message functions close that builder and copy the bytes out. A builder
 * serves one message and lives only inside the function that makes it. Values are written as
 * given, without being checked against each other, so an inconsistent description yields an
 * equally inconsistent message.
 */
#pragma once

// Called blocks as a server returns them, described by a plain record whose
// defaults make a sound one-block read; `omit` names the fields to leave out,
// so a table of malformed blocks is a table of small changes.

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <zmq.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace called_block_test {

// The defaults agree with one another: the SAM text has its eleven tab-separated fields, and 4M
// covers the four bases of ACGT and their four qualities. Nothing keeps them in step, so changing
// `genome` or `genome_start` leaves `sam_record` as it was.
struct Alignment {
    std::string genome{"chr1"};
    std::string sam_record{"read\t0\tchr1\t1\t60\t4M\t*\t0\t0\tACGT\t!!!!"};
    std::string bed_lines;
    std::int32_t bed_hits{0};
    std::int32_t genome_start{100};
    std::uint8_t direction{'+'};
    bool is_secondary{false};
};

// Alignments whose entries share what the wire lets them share: `count`
// entries that all reference one table, or `count` tables that all reference
// one SAM text. A small frame that would expand many times over if copied per
// reference.
enum class Sharing { none, table, sam_text };

// `count` and `sam_record` matter only when `sharing` is not `none`. The remaining values of a
// shared row are literals in append_block.
struct SharedAlignments {
    Sharing sharing{Sharing::none};
    std::uint32_t count{0};
    std::string sam_record;
};

// Lengths and counts stand apart from the data they describe. Setting `sequence` to "ACGTA" leaves
// `sequence_length` at 4, which makes a mismatched block unless the caller also sets 5.
struct Block {
    std::int32_t block_type{2};  // 2 first called block, 3 further block
    std::uint32_t read_tag{1};
    std::uint32_t sub_tag{0};
    std::uint32_t num_blocks{1};
    std::uint32_t duration{10000};
    std::string strand_id{"strand-1"};
    std::optional<std::string> duplex_strand_1;
    std::optional<std::string> duplex_strand_2;
    bool is_duplex_parent{false};
    std::optional<std::int32_t> split_point;
    std::uint64_t start_time{77};
    std::uint64_t num_veltor_events{5};

    std::uint32_t num_moves{0};
    std::uint32_t sequence_length{4};
    float mean_qscore{12.5f};
    std::uint32_t model_stride{5};
    std::uint32_t trimmed_samples{0};
    std::string sequence{"ACGT"};
    std::string qstring{"+,-."};
    std::string basecall_type{"1D"};
    std::string model_version_id{"model-1"};
    std::string modbase_model_version_id{"modbase-1"};
    std::optional<std::int32_t> strand_orientation;
    std::optional<std::string> umi_tag_sequence;
    bool scaling{false};
    bool poly_tail{false};
    std::vector<std::uint8_t> moves;
    bool base_mod{false};
    std::string alphabet{"a"};
    std::string long_names{"6mA"};
    std::string context{"A"};
    std::vector<std::uint8_t> probabilities;
    bool barcode{false};
    std::vector<Alignment> alignments;
    SharedAlignments shared_alignments;  // replaces `alignments` when sharing

    // Field names to leave out: "called_block", "strand_id", "sequence",
    // "qstring", "basecall_type", "model_version_id",
    // "modbase_model_version_id", "alphabet", "long_names", "context",
    // "probabilities", "barcode_kit", "barcode_arrangement",
    // "barcode_variant", "front", "rear", "genome", "sam_record", "bed_lines".
    std::set<std::string> omit;
};

// Appends one block to `b` and returns its offset without finishing the buffer, so a batch can
// call it repeatedly on one builder. FlatBuffers forbids creating a string, vector or table while
// another table is open, so children are built before their parents throughout.
inline flatbuffers::Offset<tarpon_ipc::ReadBlockData> append_block(flatbuffers::FlatBufferBuilder& b, const Block& s) {
    const auto has = [&s](const char* name) { return s.omit.count(name) == 0; };
    // An omitted name gives a null offset, which FlatBuffers does not store, so the reader finds
    // the field absent. An empty value that is not omitted is still written, as a present string
    // of length zero. Names are compared exactly, and one that is not looked up here has no
    // effect.
    const auto text = [&b, &has](const char* name, const std::string& value) {
        return has(name) ? b.CreateString(value) : flatbuffers::Offset<flatbuffers::String>();
    };
    flatbuffers::Offset<tarpon_ipc::CalledBlockData> called;
    if (has("called_block")) {
        flatbuffers::Offset<tarpon_ipc::ScalingData> scaling;
        if (s.scaling) {
            scaling = tarpon_ipc::CreateScalingData(b, 90.5f, 8.25f, b.CreateString("scale-2"));
        }
        flatbuffers::Offset<tarpon_ipc::BaseModData> base_mod;
        // The flag decides whether the table exists at all; the omitted names then remove single
        // fields from it. Empty `probabilities` still produce a present vector of length zero.
        if (s.base_mod) {
            base_mod = tarpon_ipc::CreateBaseModData(
                    b, text("alphabet", s.alphabet), text("long_names", s.long_names), text("context", s.context),
                    has("probabilities") ? b.CreateVector(s.probabilities) : flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>());
        }
        flatbuffers::Offset<tarpon_ipc::BarcodeArrangementResults> barcode;
        if (s.barcode) {
            const auto front = has("front") ? tarpon_ipc::CreateBarcodeResults(b, 0, 0.75f, 3, 24)
                                            : flatbuffers::Offset<tarpon_ipc::BarcodeResults>();
            const auto rear = has("rear") ? tarpon_ipc::CreateBarcodeResults(b, 0, 0.5f, 90, 22)
                                          : flatbuffers::Offset<tarpon_ipc::BarcodeResults>();
            barcode = tarpon_ipc::CreateBarcodeArrangementResults(
                    b, 11, 12, text("barcode_arrangement", "barcode05"), text("barcode_kit", "KIT-1"),
                    text("barcode_variant", "var1"), 0.875f, front, rear);
        }
        // Stays null, and so absent, when there is neither sharing nor an entry in `alignments`.
        // Sharing with a count of 0 differs: it writes a present but empty vector.
        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>>> alignments;
        if (s.shared_alignments.sharing != Sharing::none) {
            const SharedAlignments& shared = s.shared_alignments;
            const auto genome = b.CreateString("chr1");
            const auto sam = b.CreateString(shared.sam_record);
            const auto bed = b.CreateString("");
            // Each call writes a new table that points at the three strings made above, so the
            // texts are stored once however often it runs. Those strings bypass `text`, so
            // omitting "genome", "sam_record" or "bed_lines" does not affect shared rows.
            const auto row = [&] {
                return tarpon_ipc::CreateAlignmentResults(b, genome, 100, 104, 0, 4, 20, 1, 2, 3, 4, 0.5f, 0.75f,
                                                          0.875f, 7, sam, 0, bed, '+', 60, false, false);
            };
            std::vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>> rows;
            if (shared.sharing == Sharing::table) {
                // row() runs once, before assign copies its offset. With a count of 1000 the
                // buffer holds one table and a vector of 1000 references to it.
                rows.assign(shared.count, row());
            } else {
                // Here row() runs for every entry, so a count of 1000 gives 1000 separate tables
                // that all refer to the single SAM string.
                for (std::uint32_t i = 0; i < shared.count; ++i) {
                    rows.push_back(row());
                }
            }
            alignments = b.CreateVector(rows);
        } else if (!s.alignments.empty()) {
            std::vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>> rows;
            for (const Alignment& a : s.alignments) {
                // Every entry gets strings of its own. The end is derived from the start, so 100
                // gives 104, a span of four like the 4M of the default SAM text.
                rows.push_back(tarpon_ipc::CreateAlignmentResults(
                        b, text("genome", a.genome), a.genome_start, a.genome_start + 4, 0, 4, 20, 1, 2, 3, 4, 0.5f,
                        0.75f, 0.875f, 7, text("sam_record", a.sam_record), a.bed_hits, text("bed_lines", a.bed_lines),
                        a.direction, 60, a.is_secondary, false));
            }
            alignments = b.CreateVector(rows);
        }
        flatbuffers::Offset<tarpon_ipc::PolyTailData> poly_tail;
        if (s.poly_tail) {
            poly_tail = tarpon_ipc::CreatePolyTailData(b, 30, 1000, 10, 40, -1, -1);
        }
        // Unlike `probabilities`, an empty `moves` leaves the field out instead of writing an
        // empty vector. `num_moves` is written separately and is not taken from the size of this
        // vector.
        const auto moves = s.moves.empty() ? flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>>()
                                           : b.CreateVector(s.moves);
        called = [&] {
            const auto seq = text("sequence", s.sequence);
            const auto qs = text("qstring", s.qstring);
            const auto bt = text("basecall_type", s.basecall_type);
            const auto mv = text("model_version_id", s.model_version_id);
            const auto mmv = text("modbase_model_version_id", s.modbase_model_version_id);
            const auto umi = s.umi_tag_sequence ? b.CreateString(*s.umi_tag_sequence)
                                                : flatbuffers::Offset<flatbuffers::String>();
            // An unset `strand_orientation` is passed as 0, so it cannot be told apart from one
            // explicitly set to 0.
            return tarpon_ipc::CreateCalledBlockData(b, s.num_moves, s.sequence_length, s.mean_qscore, 2.5f, 0.5f,
                                                     s.model_stride, s.trimmed_samples, seq, qs, bt, scaling, moves,
                                                     base_mod, barcode, alignments, mv, mmv,
                                                     s.strand_orientation.value_or(0), umi, poly_tail);
        }();
    }
    const auto strand = text("strand_id", s.strand_id);
    const auto duplex_1 = s.duplex_strand_1 ? b.CreateString(*s.duplex_strand_1) : flatbuffers::Offset<flatbuffers::String>();
    const auto duplex_2 = s.duplex_strand_2 ? b.CreateString(*s.duplex_strand_2) : flatbuffers::Offset<flatbuffers::String>();
    // Opens the block's table. Until Finish, nothing else may be created in `b`, which is why the
    // strand and duplex strings are made just above.
    tarpon_ipc::ReadBlockDataBuilder rb(b);
    rb.add_block_type(s.block_type);
    rb.add_read_tag(s.read_tag);
    rb.add_num_blocks(s.num_blocks);
    rb.add_duration(s.duration);
    if (!called.IsNull()) {
        rb.add_called_block(called);
    }
    rb.add_sub_tag(s.sub_tag);
    if (!strand.IsNull()) {
        rb.add_strand_id(strand);
    }
    rb.add_start_time(s.start_time);
    rb.add_num_veltor_events(s.num_veltor_events);
    if (!duplex_1.IsNull()) {
        rb.add_duplex_strand_1(duplex_1);
    }
    if (!duplex_2.IsNull()) {
        rb.add_duplex_strand_2(duplex_2);
    }
    rb.add_is_duplex_parent(s.is_duplex_parent);
    // When unset, nothing is stored and a reader gets the schema's default for this field.
    if (s.split_point) {
        rb.add_split_point(*s.split_point);
    }
    return rb.Finish();
}

// Offset<void> carries no table type, so `type` must name the table that `content` really points
// to; the compiler cannot catch a mismatch. Call it once per builder, after everything else has
// been appended.
inline std::vector<std::uint8_t> finished_bytes(flatbuffers::FlatBufferBuilder& b, tarpon_ipc::Content type,
                                                flatbuffers::Offset<void> content) {
    ipc_tools::finish_message_data(b, std::string(), type, content);
    // The finished buffer belongs to the builder, a local of the calling function, so the bytes
    // are copied out before it is destroyed.
    return std::vector<std::uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// One RETURN_FIRST_CALLED_BLOCK (or, with block_type 3, RETURN_NEXT_CALLED_BLOCK) frame.
inline std::vector<std::uint8_t> block_message(const Block& block) {
    flatbuffers::FlatBufferBuilder b;
    const auto content = append_block(b, block);
    return finished_bytes(b, tarpon_ipc::Content_ReadBlockData, content.Union());
}

// One RETURN_COMPLETED_BATCH frame (batch_type 1 unless told otherwise).
inline std::vector<std::uint8_t> batch_message(const std::vector<Block>& blocks, std::int32_t batch_type = 1,
                                               bool with_reads = true) {
    flatbuffers::FlatBufferBuilder b;
    std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> reads;
    for (const Block& block : blocks) {
        // Earlier offsets stay valid as the builder grows, because FlatBuffers measures them from
        // the end of the buffer.
        reads.push_back(append_block(b, block));
    }
    // Without reads the list field is absent, whereas an empty `blocks` with reads gives a present
    // list of length zero. Blocks passed when `with_reads` is false are still in the buffer, but
    // nothing refers to them.
    const auto list = with_reads ? b.CreateVector(reads)
                                 : flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>>>();
    const auto content = tarpon_ipc::CreateReadBatchData(b, batch_type, list);
    return finished_bytes(b, tarpon_ipc::Content_ReadBatchData, content.Union());
}

// The bytes as a received, verified message.
inline ipc_tools::Message received(const std::vector<std::uint8_t>& bytes) {
    // This message_t constructor copies the bytes, so the message does not depend on the vector
    // afterwards.
    return ipc_tools::Message(zmq::message_t(bytes.data(), bytes.size()));
}

}  // namespace called_block_test
