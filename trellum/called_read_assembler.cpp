/*
 * Builds the metadata and datasets of one called read from the FlatBuffers blocks in which it
 * arrives, and hands them to a ReadHolder. The calls go in a fixed order: start with the first
 * block, append_next_block with the others as they follow, finish once the last is in, then
 * apply_to. The first block brings all the metadata; later ones add sequence, quality, move and
 * probability bytes. A block is checked in full, and its copies charged to a FrameBudget, before
 * its contents are taken over, so the copying steps read the fields without further checks. A
 * refusal is reported as false with the reason in the ErrorState.
 */
#include "trellum/called_read_assembler.h"

#include "interfaces/read_alignment_helper.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace trellum {

// Never destroyed: called reads may still arrive while the process exits.
const std::unordered_map<std::int32_t, std::string>& strand_orientation_lut =
        *new std::unordered_map<std::int32_t, std::string>{{-1, "-"}, {0, "?"}, {1, "+"}};

namespace {

using quarl::data_wrappers::v2::DataTable;
using quarl::data_wrappers::v2::Metadata;

// The Genome column holds the name and its terminating zero.
constexpr std::size_t MAX_GENOME_NAME_LENGTH = 252;

// Needs a text that is there: the pointer is not checked. The copy goes by the stored length, so
// zeros inside the text are kept.
std::string text_of(const flatbuffers::String* text) {
    return std::string(text->data(), text->size());
}

// A vector absent from the message adds nothing, just like an empty one, so callers can pass
// optional fields as they are.
void append_bytes(std::vector<std::uint8_t>& to, const flatbuffers::Vector<std::uint8_t>* bytes) {
    if (bytes != nullptr) {
        to.insert(to.end(), bytes->data(), bytes->data() + bytes->size());
    }
}

// What one frame may make in memory (see FrameBudget).
constexpr std::uint64_t COPIES_PER_FRAME_BYTE = 4;
// A fixed extra on top of the multiple of the frame size. It leaves room for small frames whose
// tables refer to the same texts, where the copies can outgrow the frame many times over.
constexpr std::uint64_t SHARED_TEXT_ALLOWANCE = 64 * 1024;
// One record of the alignment table.
constexpr std::uint64_t ALIGNMENT_ROW_BYTES = 320;

// A reservation is only there to spare reallocations, and counts the server
// claims: it never asks for more than the blocks of the read can hold, nor
// more than this; beyond it a text grows as its blocks actually arrive.
constexpr std::uint64_t MAX_RESERVATION = 64 * 1024 * 1024;

// A reservation that cannot be made is simply skipped.
template <typename Container>
void reserve_at_most(Container& bytes, std::uint64_t wanted, std::uint64_t limit) {
    // With a claim of 1,000,000,000 bytes and a limit of 3,000 this reserves 3,000; with a claim
    // of 2,500 it reserves 2,500. The cap also keeps the value within the range of size_t for the
    // cast below.
    const std::uint64_t size = std::min({wanted, limit, MAX_RESERVATION});
    try {
        bytes.reserve(static_cast<std::size_t>(size));
    } catch (const std::length_error&) {
    } catch (const std::bad_alloc&) {
    }
}

// Number of fields of the alphabet split at every blank; an empty text is one
// field. Counted, not split: a long alphabet of blanks would otherwise become
// millions of strings.
std::uint64_t count_alphabet_fields(const flatbuffers::String& alphabet) {
    // "A C G" has two blanks and so three fields; two blanks in a row enclose an empty field that
    // counts too. The result is at least 1, which finish relies on when it divides by it.
    return 1 + static_cast<std::uint64_t>(std::count(alphabet.begin(), alphabet.end(), ' '));
}

// Null counts as 0, so copied_bytes can add up optional fields without testing them.
std::uint64_t size_of(const flatbuffers::String* text) {
    return text == nullptr ? 0 : text->size();
}

std::uint64_t size_of(const flatbuffers::Vector<std::uint8_t>* bytes) {
    return bytes == nullptr ? 0 : bytes->size();
}

// What the read will hold copied out of its first block: every text and byte
// vector, each alignment's texts and table row. Entries that reference the
// same table or string are counted each time, as they would be copied.
std::uint64_t copied_bytes(const tarpon_ipc::ReadBlockData& block) {
    // Reads the called block and each alignment without a null check, so missing_in must have
    // passed the block first.
    const tarpon_ipc::CalledBlockData& called = *block.called_block();
    // The stored sizes are 32 bits wide; adding them up in 64 bits keeps a sum of many large or
    // shared texts from wrapping round to a small one that would fit the budget.
    std::uint64_t total = size_of(block.strand_id()) + size_of(block.duplex_strand_1()) +
                          size_of(block.duplex_strand_2()) + size_of(called.sequence()) + size_of(called.qstring()) +
                          size_of(called.basecall_type()) + size_of(called.model_version_id()) +
                          size_of(called.modbase_model_version_id()) + size_of(called.umi_tag_sequence()) +
                          size_of(called.moves());
    if (const auto* scaling = called.scaling()) {
        total += size_of(scaling->version());
    }
    if (const auto* base_mod = called.base_mod()) {
        total += size_of(base_mod->alphabet()) + size_of(base_mod->long_names()) + size_of(base_mod->context()) +
                 size_of(base_mod->probabilities());
    }
    if (const auto* barcode = called.barcode_arrangement()) {
        total += size_of(barcode->barcode_kit()) + size_of(barcode->barcode_arrangement()) +
                 size_of(barcode->barcode_variant());
    }
    if (const auto* alignments = called.alignments()) {
        for (const auto* alignment : *alignments) {
            // Two line feeds at most join it to the texts of the others.
            total += size_of(alignment->sam_record()) + size_of(alignment->bed_lines()) + 2 + ALIGNMENT_ROW_BYTES;
        }
    }
    return total;
}

// The first missing required field of a base_mod, barcode arrangement or
// alignment, or null when all are there.
const char* missing_in(const tarpon_ipc::BaseModData& base_mod) {
    // The name returned is a string literal, so it stays valid after the call. The caller adds "
    // missing" to it for the error text.
    if (base_mod.alphabet() == nullptr) {
        return "base_mod alphabet";
    }
    if (base_mod.long_names() == nullptr) {
        return "base_mod long_names";
    }
    if (base_mod.context() == nullptr) {
        return "base_mod context";
    }
    if (base_mod.probabilities() == nullptr) {
        return "base_mod probabilities";
    }
    return nullptr;
}

const char* missing_in(const tarpon_ipc::BarcodeArrangementResults& barcode) {
    if (barcode.barcode_kit() == nullptr) {
        return "barcode_kit";
    }
    if (barcode.barcode_arrangement() == nullptr) {
        return "barcode_arrangement";
    }
    if (barcode.barcode_variant() == nullptr) {
        return "barcode_variant";
    }
    // Both results are required because take_scaling_and_barcode reads their scores, lengths and
    // indexes straight through these pointers.
    if (barcode.front() == nullptr) {
        return "front barcode result";
    }
    if (barcode.rear() == nullptr) {
        return "rear barcode result";
    }
    return nullptr;
}

// The three texts are required even where they hold nothing, as an alignment without bed hits
// would have it: an empty text passes, an absent one does not.
const char* missing_in(const tarpon_ipc::AlignmentResults& alignment) {
    if (alignment.genome() == nullptr) {
        return "alignment genome";
    }
    if (alignment.sam_record() == nullptr) {
        return "alignment sam_record";
    }
    if (alignment.bed_lines() == nullptr) {
        return "alignment bed_lines";
    }
    return nullptr;
}

// Covers what the take_ methods use without a check. Moves, scaling and its version, poly tail and
// UMI tag are not looked at here, since the code that reads them copes with their absence.
const char* missing_in(const tarpon_ipc::CalledBlockData& called) {
    if (called.sequence() == nullptr) {
        return "sequence";
    }
    if (called.qstring() == nullptr) {
        return "qstring";
    }
    if (called.basecall_type() == nullptr) {
        return "basecall_type";
    }
    if (called.model_version_id() == nullptr) {
        return "model_version_id";
    }
    if (called.modbase_model_version_id() == nullptr) {
        return "modbase_model_version_id";
    }
    // A base_mod may be left out altogether, but one that is there must be complete. The same goes
    // for the barcode arrangement and the alignments below.
    if (called.base_mod() != nullptr) {
        if (const char* missing = missing_in(*called.base_mod())) {
            return missing;
        }
    }
    if (called.barcode_arrangement() != nullptr) {
        if (const char* missing = missing_in(*called.barcode_arrangement())) {
            return missing;
        }
    }
    if (called.alignments() != nullptr) {
        for (const auto* alignment : *called.alignments()) {
            if (alignment == nullptr) {
                return "alignment";
            }
            if (const char* missing = missing_in(*alignment)) {
                return missing;
            }
        }
    }
    return nullptr;
}

// Writes one alignment into a row that must already exist. The genome name must have passed the
// length check in check_first_block, and the type named for a column must be the type it is stored
// with.
void fill_alignment_row(DataTable& table, std::uint64_t row, const tarpon_ipc::AlignmentResults& alignment) {
    const auto& genome_field = table.fields.at(table.index.at("Genome"));
    // Records lie one after the other, so a cell is found by skipping whole records and then
    // adding the offset of the column. With records of 320 bytes and an offset of 8, row 2 would
    // start its cell at 648.
    std::uint8_t* genome_cell = table.data.data() + row * table.record_size + genome_field.offset;
    const auto* genome = alignment.genome();
    // At most 252 bytes are copied, and the zero after them is the 253rd. A longer name would run
    // into the next column.
    std::memcpy(genome_cell, genome->data(), genome->size());
    genome_cell[genome->size()] = 0;

    table.view_field<std::uint8_t>("Direction")[row] = alignment.direction();
    const auto set_int = [&table, row](const char* column, std::int32_t value) {
        table.view_field<std::int32_t>(column)[row] = value;
    };
    set_int("GenomeStart", alignment.genome_start());
    set_int("GenomeEnd", alignment.genome_end());
    set_int("StrandStart", alignment.strand_start());
    set_int("StrandEnd", alignment.strand_end());
    set_int("NumEvents", alignment.num_events());
    set_int("NumInsertions", alignment.num_insertions());
    set_int("NumDeletions", alignment.num_deletions());
    set_int("NumAligned", alignment.num_aligned());
    set_int("NumCorrect", alignment.num_correct());
    table.view_field<float>("Coverage")[row] = alignment.coverage();
    table.view_field<float>("Identity")[row] = alignment.identity();
    table.view_field<float>("Accuracy")[row] = alignment.accuracy();
    set_int("StrandScore", alignment.strand_score());
    set_int("MappingQuality", alignment.mapping_quality());
    table.view_field<std::uint8_t>("IsSecondary")[row] = alignment.is_secondary() ? 1 : 0;
    table.view_field<std::uint8_t>("IsSupplementary")[row] = alignment.is_supplementary() ? 1 : 0;
    set_int("BedHits", alignment.bed_hits());
}

}  // namespace

// A frame of 1,000 bytes may make 4 * 1,000 + 65,536 = 69,536 bytes of copies. The widening comes
// before the multiplication so that the product is formed in 64 bits.
FrameBudget::FrameBudget(std::size_t frame_size)
    : m_left(static_cast<std::uint64_t>(frame_size) * COPIES_PER_FRAME_BYTE + SHARED_TEXT_ALLOWANCE) {}

// Takes the whole amount or nothing: a refused request leaves the budget as it was. Blocks charged
// to the same object draw on one common sum.
bool FrameBudget::take(std::uint64_t bytes) {
    // The comparison must precede the subtraction, as the unsigned remainder would otherwise wrap
    // to a huge budget. A request for exactly what is left succeeds.
    if (bytes > m_left) {
        return false;
    }
    m_left -= bytes;
    return true;
}

// Returns false in every case, so that a failed check can report and leave in one statement. The
// message uses m_read_tag, which start sets before its first check.
bool CalledReadAssembler::malformed(ErrorState& error, const std::string& what) const {
    error = {ConnectionError::invalid_response,
             "Malformed called block for read " + std::to_string(m_read_tag) + ": " + what};
    return false;
}

// If the check fails, just the tags and the number of blocks have been stored, and no text or
// metadata of the block has been taken. Moves and probabilities are appended, so the assembler
// must not hold any from another read.
bool CalledReadAssembler::start(const tarpon_ipc::ReadBlockData& block, FrameBudget& budget, ErrorState& error) {
    m_read_tag = block.read_tag();
    m_sub_tag = block.sub_tag();
    m_num_blocks = block.num_blocks();
    if (!check_first_block(block, budget, error)) {
        return false;
    }
    take_block_keys(block);
    take_called_keys(block);
    take_texts_and_moves(block);
    take_scaling_and_barcode(block);
    take_alignments(block);
    take_base_mod(block);
    return true;
}

// The order of the checks carries meaning: pointers are tested before anything is read through
// them, and the budget is charged last, once copied_bytes can walk the block and no other reason
// for refusal is left.
bool CalledReadAssembler::check_first_block(const tarpon_ipc::ReadBlockData& block, FrameBudget& budget,
                                            ErrorState& error) const {
    if (block.strand_id() == nullptr) {
        return malformed(error, "strand_id missing");
    }
    const std::uint64_t duration = block.duration();
    if (duration == 0) {
        error = {ConnectionError::failed, "Duration metadata missing for submitted read: " + std::to_string(m_read_tag)};
        return false;
    }
    const tarpon_ipc::CalledBlockData* called = block.called_block();
    if (called == nullptr) {
        return malformed(error, "called block missing");
    }
    if (const char* missing = missing_in(*called)) {
        return malformed(error, std::string(missing) + " missing");
    }
    // take_called_keys divides by the stride.
    if (called->model_stride() == 0) {
        return malformed(error, "model_stride is 0");
    }
    // Any other value would make the lookup with at() in take_called_keys throw instead of
    // reporting an error.
    if (strand_orientation_lut.count(called->strand_orientation()) == 0) {
        return malformed(error, "strand_orientation " + std::to_string(called->strand_orientation()) + " is not -1, 0 or 1");
    }
    // Both values are unsigned, and take_called_keys subtracts one from the other: 120 trimmed
    // samples of 100 would wrap to a huge duration. Equal values pass and leave a trimmed duration
    // of 0.
    if (called->trimmed_samples() > duration) {
        return malformed(error, "trimmed_samples " + std::to_string(called->trimmed_samples()) + " above duration " +
                                        std::to_string(duration));
    }
    if (const auto* alignments = called->alignments()) {
        for (const auto* alignment : *alignments) {
            // A name of 252 bytes passes and one of 253 does not; the 253 in the text includes the
            // terminating zero.
            if (alignment->genome()->size() > MAX_GENOME_NAME_LENGTH) {
                error = {ConnectionError::bad_reply, "Alignment genome name " + text_of(alignment->genome()) +
                                                             " exceeds maximum allowed size of 253"};
                return false;
            }
        }
    }
    if (!budget.take(copied_bytes(block))) {
        return malformed(error, "its tables share data that would be copied beyond the size of the message");
    }
    return true;
}

// The strand id is kept in a member as well as in the metadata. A duplex strand absent from the
// block gets no key at all, rather than an empty text.
void CalledReadAssembler::take_block_keys(const tarpon_ipc::ReadBlockData& block) {
    Metadata& metadata = m_called.metadata;
    m_strand_id = text_of(block.strand_id());
    metadata.insert("strand_id", m_strand_id);
    if (block.duplex_strand_1() != nullptr) {
        metadata.insert("duplex_strand_1", text_of(block.duplex_strand_1()));
    }
    if (block.duplex_strand_2() != nullptr) {
        metadata.insert("duplex_strand_2", text_of(block.duplex_strand_2()));
    }
    metadata.insert<bool>("is_duplex_parent", block.is_duplex_parent());
    // The type is spelled out here and in the inserts that follow, so that the stored type does
    // not depend on what the accessor happens to return.
    metadata.insert<std::uint64_t>("duration", block.duration());
    metadata.insert<std::uint64_t>("start_time", block.start_time());
    metadata.insert<std::uint64_t>("num_veltor_events", block.num_veltor_events());
}

void CalledReadAssembler::take_called_keys(const tarpon_ipc::ReadBlockData& block) {
    const tarpon_ipc::CalledBlockData& called = *block.called_block();
    Metadata& metadata = m_called.metadata;
    const std::uint64_t duration = block.duration();
    const std::uint64_t stride = called.model_stride();
    const std::uint64_t trimmed_samples = called.trimmed_samples();
    metadata.insert("basecall_type", text_of(called.basecall_type()));
    metadata.insert("model_version_id", text_of(called.model_version_id()));
    metadata.insert("modbase_model_version_id", text_of(called.modbase_model_version_id()));
    metadata.insert<float>("mean_qscore", called.mean_qscore());
    metadata.insert<std::uint64_t>("model_stride", stride);
    metadata.insert<float>("median", called.median());
    metadata.insert<float>("med_abs_dev", called.med_abs_dev());
    metadata.insert<std::uint64_t>("trimmed_samples", trimmed_samples);
    // A negative split point means there is none, and the key is left out; 0 is a real value and
    // is stored.
    if (block.split_point() >= 0) {
        metadata.insert<std::int32_t>("split_point", block.split_point());
    }
    // The six poly tail keys appear together or not at all.
    if (const auto* poly_tail = called.poly_tail()) {
        metadata.insert<std::int32_t>("poly_tail_length", poly_tail->length());
        metadata.insert<std::int64_t>("poly_tail_anchor", poly_tail->anchor());
        metadata.insert<std::int64_t>("poly_tail_start_1", poly_tail->start_1());
        metadata.insert<std::int64_t>("poly_tail_end_1", poly_tail->end_1());
        metadata.insert<std::int64_t>("poly_tail_start_2", poly_tail->start_2());
        metadata.insert<std::int64_t>("poly_tail_end_2", poly_tail->end_2());
    }
    metadata.insert("strand_orientation", strand_orientation_lut.at(called.strand_orientation()));
    if (called.umi_tag_sequence() != nullptr) {
        metadata.insert("umi_tag_sequence", text_of(called.umi_tag_sequence()));
    }
    // For a duration of 1,003, a stride of 5 and 100 trimmed samples, trimmed_duration is 903,
    // num_events 200 and trimmed_events 180. The divisions round down, so samples that do not fill
    // a stride count for no event.
    const std::uint64_t trimmed_duration = duration - trimmed_samples;
    metadata.insert<std::uint64_t>("trimmed_duration", trimmed_duration);
    metadata.insert<std::uint64_t>("num_events", duration / stride);
    metadata.insert<std::uint64_t>("trimmed_events", trimmed_duration / stride);
    // This is the length stated in the first block, not the size of its text, as more of the
    // sequence may still arrive in further blocks.
    metadata.insert<std::uint64_t>("sequence_length", called.sequence_length());
}

void CalledReadAssembler::take_texts_and_moves(const tarpon_ipc::ReadBlockData& block) {
    const tarpon_ipc::CalledBlockData& called = *block.called_block();
    // The blocks of one read hold no more bytes than num_blocks times this one;
    // one allocation for the texts of all blocks: one base and one quality
    // character per base.
    const std::uint64_t blocks = std::max<std::uint64_t>(m_num_blocks, 1);
    // A block count of 0 has been raised to 1 above, so the limits cover at least the bytes of
    // this block. The factor is 64 bits wide, which makes the products below 64-bit as well.
    const std::uint64_t present_moves = called.moves() == nullptr ? 0 : called.moves()->size();
    reserve_at_most(m_moves, called.num_moves(), present_moves * blocks);
    reserve_at_most(m_sequence, called.sequence_length(), called.sequence()->size() * blocks);
    reserve_at_most(m_qstring, called.sequence_length(), called.qstring()->size() * blocks);
    // The reservations come first, so that the texts of this block and the later ones go into
    // memory already set aside.
    m_sequence.assign(called.sequence()->data(), called.sequence()->size());
    m_qstring.assign(called.qstring()->data(), called.qstring()->size());
    append_bytes(m_moves, called.moves());
}

void CalledReadAssembler::take_scaling_and_barcode(const tarpon_ipc::ReadBlockData& block) {
    const tarpon_ipc::CalledBlockData& called = *block.called_block();
    Metadata& metadata = m_called.metadata;
    if (const auto* scaling = called.scaling()) {
        metadata.insert<float>("scaling_median", scaling->median());
        metadata.insert<float>("scaling_med_abs_dev", scaling->med_abs_dev());
        // Unlike the two scaling numbers, the version may be missing even where the scaling itself
        // is there; its key is then left out.
        if (scaling->version() != nullptr) {
            metadata.insert("scaling_version", text_of(scaling->version()));
        }
    }
    if (const auto* barcode = called.barcode_arrangement()) {
        metadata.insert<std::int32_t>("trim_front", barcode->trim_front());
        metadata.insert<std::int32_t>("trim_rear", barcode->trim_rear());
        metadata.insert<float>("barcode_score", barcode->barcode_score());
        metadata.insert("barcode_kit", text_of(barcode->barcode_kit()));
        metadata.insert("barcode_arrangement", text_of(barcode->barcode_arrangement()));
        metadata.insert("barcode_variant", text_of(barcode->barcode_variant()));
        metadata.insert<float>("barcode_front_score", barcode->front()->score());
        metadata.insert<std::int32_t>("barcode_front_foundseq_length", barcode->front()->foundseq_length());
        // Both ends have the same index field, but it is stored as the begin index for the front
        // and as the end index for the rear.
        metadata.insert<std::int32_t>("barcode_front_begin_index", barcode->front()->index());
        metadata.insert<float>("barcode_rear_score", barcode->rear()->score());
        metadata.insert<std::int32_t>("barcode_rear_foundseq_length", barcode->rear()->foundseq_length());
        metadata.insert<std::int32_t>("barcode_rear_end_index", barcode->rear()->index());
    }
}

void CalledReadAssembler::take_alignments(const tarpon_ipc::ReadBlockData& block) {
    const auto* alignments = block.called_block()->alignments();
    // An empty list is treated like an absent one: no table, no texts and no alignment keys.
    if (alignments == nullptr || alignments->size() == 0) {
        return;
    }
    Metadata& metadata = m_called.metadata;
    // One row per alignment, in the order of the list, so row i, the i-th SAM record and the i-th
    // entry of the message belong together.
    DataTable table = interfaces::ReadAlignmentHelper::create_alignment_table(alignments->size());
    std::string sam_text;
    std::string bed_text;
    for (flatbuffers::uoffset_t i = 0; i < alignments->size(); ++i) {
        const auto* alignment = alignments->Get(i);
        fill_alignment_row(table, i, *alignment);
        // SAM records are joined by position, so an empty record still gets its line feed: "a", ""
        // and "b" become "a", an empty line and "b".
        if (i > 0) {
            sam_text += '\n';
        }
        sam_text.append(alignment->sam_record()->data(), alignment->sam_record()->size());
        // Bed lines are joined by content instead. With lines "x" (1 hit), "" (0 hits) and "y" (1
        // hit) the text becomes "x" and "y" on two lines, with no empty line for the alignment in
        // between.
        if (!bed_text.empty() && alignment->bed_hits() != 0) {
            bed_text += '\n';
        }
        bed_text.append(alignment->bed_lines()->data(), alignment->bed_lines()->size());
    }
    if (!sam_text.empty()) {
        metadata.insert("alignment_sam_record", sam_text);
    }
    if (!bed_text.empty()) {
        metadata.insert("alignment_bed_lines", bed_text);
    }
    // The table must be in the datasets before the helper runs, since the helper is given m_called
    // and has no other way to reach the results. The local table is moved from and must not be
    // used afterwards.
    m_called.datasets[dataset::align_results].own(std::move(table));
    interfaces::ReadAlignmentHelper::copy_alignment_results_to_metadata(m_called);
}

void CalledReadAssembler::take_base_mod(const tarpon_ipc::ReadBlockData& block) {
    const tarpon_ipc::CalledBlockData& called = *block.called_block();
    Metadata& metadata = m_called.metadata;
    const auto* base_mod = called.base_mod();
    // Without a base_mod the alphabet and long names are still written, as empty texts, while
    // base_mod_context is left out. m_has_base_mod is not set on this path, and finish tests it
    // when probabilities turn up in a later block.
    if (base_mod == nullptr) {
        metadata.insert("base_mod_alphabet", std::string());
        metadata.insert("base_mod_long_names", std::string());
        return;
    }
    m_has_base_mod = true;
    // The shape expected of the whole read: one row per base and one column per alphabet field. A
    // length of 1,000 and the alphabet "A C G" give 1,000 rows of 3 columns, or 3,000 bytes.
    m_probability_rows = called.sequence_length();
    m_probability_columns = count_alphabet_fields(*base_mod->alphabet());
    std::uint64_t cells = 0;
    // Both factors come from the message, so their product may not fit 64 bits. The largest value
    // then stands in for it; it goes no further than the reservation, which cuts it down to its
    // own limits.
    if (__builtin_mul_overflow(m_probability_rows, m_probability_columns, &cells)) {
        cells = std::numeric_limits<std::uint64_t>::max();
    }
    const std::uint64_t blocks = std::max<std::uint64_t>(m_num_blocks, 1);
    reserve_at_most(m_probabilities, cells, base_mod->probabilities()->size() * blocks);
    append_bytes(m_probabilities, base_mod->probabilities());
    metadata.insert("base_mod_alphabet", text_of(base_mod->alphabet()));
    metadata.insert("base_mod_long_names", text_of(base_mod->long_names()));
    metadata.insert("base_mod_context", text_of(base_mod->context()));
}

// Adds the part of a further block that continues the first one; its other fields are neither read
// nor copied. All checks come before the first append, so a refused block leaves the collected
// data unchanged.
bool CalledReadAssembler::append_next_block(const tarpon_ipc::ReadBlockData& block, FrameBudget& budget,
                                            ErrorState& error) {
    const tarpon_ipc::CalledBlockData* called = block.called_block();
    if (called == nullptr) {
        return malformed(error, "called block missing in a further block");
    }
    if (called->sequence() == nullptr || called->qstring() == nullptr) {
        return malformed(error, "sequence or qstring missing in a further block");
    }
    const auto* base_mod = called->base_mod();
    // A further block may come without a base_mod, but one that is there must carry probabilities.
    // Its alphabet is not needed, as the shape was settled by the first block.
    if (base_mod != nullptr && base_mod->probabilities() == nullptr) {
        return malformed(error, "base_mod probabilities missing in a further block");
    }
    // Counts exactly the four pieces appended below. The first size is widened so that the whole
    // sum is formed in 64 bits; 32-bit sizes could wrap.
    const std::uint64_t copied = std::uint64_t{called->sequence()->size()} + called->qstring()->size() +
                                 size_of(called->moves()) + (base_mod == nullptr ? 0 : size_of(base_mod->probabilities()));
    if (!budget.take(copied)) {
        return malformed(error, "a further block shares data that would be copied beyond the size of the message");
    }
    // The data goes on the end in the order of the calls. No position is read from the block, so
    // the caller has to pass the blocks in sequence.
    m_sequence.append(called->sequence()->data(), called->sequence()->size());
    m_qstring.append(called->qstring()->data(), called->qstring()->size());
    append_bytes(m_moves, called->moves());
    if (base_mod != nullptr) {
        append_bytes(m_probabilities, base_mod->probabilities());
    }
    return true;
}

// Checks the collected probabilities against the shape and changes nothing but the error. It can
// judge just the total, so it must wait for the last block. A read with no probabilities passes,
// with or without a base_mod.
bool CalledReadAssembler::finish(ErrorState& error) {
    if (m_probabilities.empty()) {
        return true;
    }
    // The dataset is rows x columns exactly: bytes short of that would be read
    // beyond the data, bytes beyond it mean the server and the client disagree
    // on the shape. Probabilities without a base_mod on the first block have
    // no shape at all.
    const std::uint64_t present = m_probabilities.size();
    // m_has_base_mod is tested first because the columns are counted together with it, and are
    // then at least 1, so the remainder is defined. Dividing avoids a product of rows and columns
    // that could overflow. For 3 rows of 4 columns, 12 bytes fit; 13 leave a remainder, and 16
    // would make 4 rows.
    const bool fits = m_has_base_mod && m_probability_rows != 0 && present % m_probability_columns == 0 &&
                      present / m_probability_columns == m_probability_rows;
    if (!fits) {
        return malformed(error, std::to_string(present) + " modified-base probabilities for " +
                                        std::to_string(m_probability_rows) + " rows of " +
                                        std::to_string(m_probability_columns) + " columns");
    }
    return true;
}

// Call this once, after finish has returned true. It uses the assembler up: the texts are moved
// out and the staged datasets are emptied into the read.
void CalledReadAssembler::apply_to(interfaces::ReadHolder& read) {
    // Everything that allocates happens first, on copies, so that the read
    // changes only once nothing can fail any more.
    Metadata merged = read.metadata;
    merged.merge(m_called.metadata);
    auto& staged = m_called.datasets;
    // Sequence and qstring are staged even when empty, so the read gets both datasets in any case.
    // Moves and probabilities are staged only when bytes have arrived.
    staged[dataset::sequence].own(std::move(m_sequence));
    staged[dataset::qstring].own(std::move(m_qstring));
    if (!m_moves.empty()) {
        staged[dataset::movement].own(std::move(m_moves));
    }
    if (!m_probabilities.empty()) {
        const std::uint64_t rows = m_probability_rows;
        const std::uint64_t columns = m_probability_columns;
        // The bytes are handed over with their shape, which finish has matched to their number.
        staged[dataset::base_mod_probs].own(std::move(m_probabilities), rows, columns);
    }

    // The former metadata ends up in the local copy and is released when the method returns.
    read.metadata.swap(merged);
    // Nodes move between maps without allocating; a key already present keeps
    // its dataset, as an emplace would.
    while (!staged.empty()) {
        // Extracting takes the node out of the staged map even if the read already has that key;
        // the refused node is then destroyed with the temporary result. The map shrinks in each
        // round, so the loop ends.
        read.datasets.insert(staged.extract(staged.begin()));
    }
}

}  // namespace trellum
