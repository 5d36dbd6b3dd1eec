/*
 * Builds called blocks field by field, turns them into received messages, runs them through the
 * assembler and checks the metadata, datasets and errors that come out. Control goes through
 * assemble(): start() takes the first block, append_next_block() the further ones, finish() closes
 * the sequence and apply_to() writes the result into the read. Because apply_to() comes last and
 * is skipped after a failure, a refused block must leave the read unchanged. Blocks begin with the
 * fixture's defaults, so a test sets the fields it is about and relies on the defaults for the
 * rest.
 */
#include "trellum/called_read_assembler.h"

#include "interfaces/read_alignment_helper.h"
#include "tests/trellum/called_block_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

using called_block_test::Alignment;
using called_block_test::Block;
using called_block_test::block_message;
using called_block_test::received;
using interfaces::ReadHolder;
using trellum::CalledReadAssembler;
using trellum::ConnectionError;
using trellum::ErrorState;

// The message must carry read block data, because the converted pointer is dereferenced directly.
// Callers keep the message in a named local for as long as they use the reference, so that the
// reference does not outlive its source.
const tarpon_ipc::ReadBlockData& block_of(const ipc_tools::Message& message) {
    return *message.get_message_data()->content_as_ReadBlockData();
}

// Runs the assembler over a first block and its further blocks into `read`;
// the error state of the first step that failed, or no_error.
ErrorState assemble(const Block& first, ReadHolder& read, const std::vector<Block>& further = {}) {
    CalledReadAssembler assembler;
    ErrorState error;
    const auto message = received(block_message(first));
    // The budget is the size of the received message, so the bytes that arrived limit what a block
    // may make the assembler copy, not the counts the block claims.
    trellum::FrameBudget budget(message.size());
    if (!assembler.start(block_of(message), budget, error)) {
        return error;
    }
    // A further message and its budget live for one pass of this loop, while finish() and
    // apply_to() run after it. The assembler must therefore have taken what it needs from the
    // block before the pass ends.
    for (const Block& next : further) {
        const auto next_message = received(block_message(next));
        trellum::FrameBudget next_budget(next_message.size());
        if (!assembler.append_next_block(block_of(next_message), next_budget, error)) {
            return error;
        }
    }
    if (!assembler.finish(error)) {
        return error;
    }
    // Reached after start, the further blocks and finish have all succeeded; an earlier return
    // leaves `read` as the caller passed it.
    assembler.apply_to(read);
    return error;
}

// Converts whatever type is stored under the key, so expectations can be written as strings.
// Floating point values come out with six decimals: a mean q-score of 12.5 reads as 12.500000.
std::string text(const ReadHolder& read, const std::string& key) {
    return read.metadata.get_as_string(key);
}

TEST(CalledReadAssembler, FirstBlockWritesEveryKey) {
    Block block;
    // Duration, trimmed samples and stride determine four expected keys: 10000 - 400 gives a
    // trimmed_duration of 9600, 10000 / 5 gives 2000 num_events, and 9600 / 5 gives 1920
    // trimmed_events.
    block.duration = 10000;
    block.trimmed_samples = 400;
    block.model_stride = 5;
    block.duplex_strand_1 = "one";
    block.duplex_strand_2 = "two";
    block.is_duplex_parent = true;
    block.split_point = 7;
    // The number is stored as a sign character: -1 becomes "-", 1 becomes "+", and 0 or an absent
    // value becomes "?".
    block.strand_orientation = -1;
    block.umi_tag_sequence = "UMI";
    block.scaling = true;
    block.poly_tail = true;
    block.barcode = true;
    ReadHolder read;
    // The assembler does not write read_id, so this key shows that metadata which was there before
    // survives.
    read.metadata.insert("read_id", std::string("kept"));
    read.metadata.insert<std::int32_t>("duration", 3);  // replaced, whatever its type
    ASSERT_EQ(assemble(block, read).code, ConnectionError::no_error);

    // The whole key set is compared, so a key that is missing and one that is unexpected both fail
    // the test. The two base_mod texts are present but empty although the block has no modified
    // bases, while base_mod_context is not written at all.
    const std::map<std::string, std::string> expected = {
            {"read_id", "kept"},
            {"strand_id", "strand-1"},
            {"duplex_strand_1", "one"},
            {"duplex_strand_2", "two"},
            {"is_duplex_parent", "1"},
            {"duration", "10000"},
            {"start_time", "77"},
            {"num_veltor_events", "5"},
            {"basecall_type", "1D"},
            {"model_version_id", "model-1"},
            {"modbase_model_version_id", "modbase-1"},
            {"mean_qscore", "12.500000"},
            {"model_stride", "5"},
            {"median", "2.500000"},
            {"med_abs_dev", "0.500000"},
            {"trimmed_samples", "400"},
            {"split_point", "7"},
            {"poly_tail_length", "30"},
            {"poly_tail_anchor", "1000"},
            {"poly_tail_start_1", "10"},
            {"poly_tail_end_1", "40"},
            {"poly_tail_start_2", "-1"},
            {"poly_tail_end_2", "-1"},
            {"strand_orientation", "-"},
            {"umi_tag_sequence", "UMI"},
            {"trimmed_duration", "9600"},
            {"num_events", "2000"},
            {"trimmed_events", "1920"},
            {"sequence_length", "4"},
            {"scaling_median", "90.500000"},
            {"scaling_med_abs_dev", "8.250000"},
            {"scaling_version", "scale-2"},
            {"trim_front", "11"},
            {"trim_rear", "12"},
            {"barcode_score", "0.875000"},
            {"barcode_kit", "KIT-1"},
            {"barcode_arrangement", "barcode05"},
            {"barcode_variant", "var1"},
            {"barcode_front_score", "0.750000"},
            {"barcode_front_foundseq_length", "24"},
            {"barcode_front_begin_index", "3"},
            {"barcode_rear_score", "0.500000"},
            {"barcode_rear_foundseq_length", "22"},
            {"barcode_rear_end_index", "90"},
            {"base_mod_alphabet", ""},
            {"base_mod_long_names", ""},
    };
    std::map<std::string, std::string> actual;
    // Collects from the read's own key list instead of looking up the expected names; otherwise an
    // extra key would go unnoticed.
    for (const auto& key : read.metadata.get_keys()) {
        actual[key.name] = text(read, key.name);
    }
    EXPECT_EQ(actual, expected);
    // The key was inserted as a 32-bit signed value above. Finding the 64-bit unsigned type shows
    // that the entry was replaced together with its type, not converted to the old one.
    EXPECT_EQ(read.metadata.check_type("duration"), typeid(std::uint64_t));
    EXPECT_EQ(read.metadata.check_type("split_point"), typeid(std::int32_t));

    EXPECT_EQ(read.datasets.at(dataset::sequence).view_string(), "ACGT");
    EXPECT_EQ(read.datasets.at(dataset::qstring).view_string(), "+,-.");
    // Moves, probabilities and alignments make datasets when the block carries them. This block
    // has none, so the entries must be absent, not empty.
    EXPECT_EQ(read.datasets.count(dataset::movement), 0u);
    EXPECT_EQ(read.datasets.count(dataset::base_mod_probs), 0u);
    EXPECT_EQ(read.datasets.count(dataset::align_results), 0u);
}

TEST(CalledReadAssembler, OptionalKeysFollowTheirFields) {
    struct Case {
        const char* name;
        std::optional<std::int32_t> split_point;
        std::optional<std::int32_t> orientation;
        const char* split_text;  // null: no key
        const char* orientation_text;
    };
    // An absent split point and a split point of 0 both read as "0", whereas a negative one
    // removes the key altogether. An absent orientation and an orientation of 0 both read as "?".
    const Case cases[] = {
            {"absent", std::nullopt, std::nullopt, "0", "?"},
            {"negative split, plus", -1, 1, nullptr, "+"},
            {"zero", 0, 0, "0", "?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block block;
        block.split_point = c.split_point;
        block.strand_orientation = c.orientation;
        ReadHolder read;
        ASSERT_EQ(assemble(block, read).code, ConnectionError::no_error);
        // text() is no help for a key that should be missing, so the null case asks for existence
        // instead.
        if (c.split_text == nullptr) {
            EXPECT_FALSE(read.metadata.exists("split_point"));
        } else {
            EXPECT_EQ(text(read, "split_point"), c.split_text);
        }
        EXPECT_EQ(text(read, "strand_orientation"), c.orientation_text);
        // Without trimmed samples the trimmed counts equal the whole ones.
        EXPECT_EQ(text(read, "trimmed_duration"), "10000");
        // Both counts divide the same 10000 samples by the same stride, so they can be compared
        // without knowing the default stride.
        EXPECT_EQ(text(read, "trimmed_events"), text(read, "num_events"));
        EXPECT_FALSE(read.metadata.exists("base_mod_context"));
        EXPECT_FALSE(read.metadata.exists("scaling_median"));
        EXPECT_FALSE(read.metadata.exists("barcode_kit"));
        EXPECT_FALSE(read.metadata.exists("umi_tag_sequence"));
    }
}

TEST(CalledReadAssembler, FurtherBlocksAreConcatenatedInOrder) {
    Block first;
    first.num_blocks = 3;
    first.moves = {1, 0};
    // Both num_moves and sequence_length describe the whole read, not one block: three blocks with
    // two moves and two bases apiece make 6.
    first.num_moves = 6;
    first.base_mod = true;
    first.alphabet = "a b";
    first.sequence = "AC";
    first.qstring = "!!";
    first.sequence_length = 6;
    // The alphabet "a b" has two columns, so these four bytes are two rows. Three blocks give 12
    // bytes, which matches 6 rows x 2 columns.
    first.probabilities = {1, 2, 3, 4};
    // Copying the first block keeps its counts and base_mod flag, so the further blocks agree with
    // it; block_type 3 marks them as further blocks.
    Block second = first;
    second.block_type = 3;
    second.sequence = "GT";
    second.qstring = "##";
    second.moves = {1, 1};
    second.probabilities = {5, 6, 7, 8};
    // Identity comes from the first block. A different strand_id in a later one neither replaces
    // it nor causes a refusal.
    second.strand_id = "ignored";
    Block third = second;
    third.sequence = "TA";
    third.qstring = "$$";
    third.moves = {0, 1};
    third.probabilities = {9, 10, 11, 12};

    ReadHolder read;
    ASSERT_EQ(assemble(first, read, {second, third}).code, ConnectionError::no_error);
    EXPECT_EQ(read.datasets.at(dataset::sequence).view_string(), "ACGTTA");
    EXPECT_EQ(read.datasets.at(dataset::qstring).view_string(), "!!##$$");
    EXPECT_EQ(text(read, "strand_id"), "strand-1");
    const auto& moves = read.datasets.at(dataset::movement);
    const auto move_view = moves.view_array<std::uint8_t>();
    // The view is a pointer and a size into the dataset, so the moves are copied to a vector that
    // can be compared in one step.
    EXPECT_EQ(std::vector<std::uint8_t>(move_view.data, move_view.data + move_view.size),
              (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 1}));
    const auto& probs = read.datasets.at(dataset::base_mod_probs);
    EXPECT_EQ(probs.rows, 6u);
    EXPECT_EQ(probs.cols, 2u);
    EXPECT_EQ(probs.count, 12u);
    // Index 11 is the last byte, row 5 and column 1. Its value 12 comes from the end of the third
    // block, so nothing was dropped or reordered at the tail.
    EXPECT_EQ(probs.view_array<std::uint8_t>()[11], 12);
    EXPECT_EQ(text(read, "base_mod_alphabet"), "a b");
    EXPECT_EQ(text(read, "base_mod_long_names"), "6mA");
    EXPECT_EQ(text(read, "base_mod_context"), "A");
}

TEST(CalledReadAssembler, ProbabilitiesHoldRowsTimesColumns) {
    Block block;
    block.base_mod = true;
    block.alphabet = "a b";
    // The rows follow sequence_length, not the length of the text: the default sequence is the
    // four bases ACGT, yet 50 rows are accepted because 50 x 2 equals the 100 bytes supplied.
    block.sequence_length = 50;
    block.probabilities.assign(100, 3);
    ReadHolder read;
    ASSERT_EQ(assemble(block, read).code, ConnectionError::no_error);
    const auto& probs = read.datasets.at(dataset::base_mod_probs);
    EXPECT_EQ(probs.rows, 50u);
    EXPECT_EQ(probs.cols, 2u);
    EXPECT_EQ(probs.count, 100u);
}

TEST(CalledReadAssembler, AlignmentsFillTheTableAndTheTexts) {
    Block block;
    // The second alignment keeps its default BED fields and adds nothing to the joined text, not
    // even an empty line, so the result is "x\ny". The SAM records of all three are joined in
    // order.
    block.alignments = {Alignment{}, Alignment{}, Alignment{}};
    block.alignments[0].bed_hits = 1;
    block.alignments[0].bed_lines = "x";
    block.alignments[1].genome = "chr2";
    block.alignments[1].sam_record = "second";
    block.alignments[1].is_secondary = true;
    block.alignments[2].bed_hits = 2;
    block.alignments[2].bed_lines = "y";
    block.alignments[2].sam_record = "third";
    ReadHolder read;
    ASSERT_EQ(assemble(block, read).code, ConnectionError::no_error);
    EXPECT_EQ(text(read, "alignment_bed_lines"), "x\ny");
    EXPECT_EQ(text(read, "alignment_sam_record"), block.alignments[0].sam_record + "\nsecond\nthird");
    // The plain genome keys can describe a single alignment. They hold chr1 and not the chr2 set
    // on the second one, which is found in the table alone.
    EXPECT_EQ(text(read, "alignment_genome"), "chr1");
    EXPECT_EQ(text(read, "alignment_genome_start"), "100");
    const auto table = interfaces::ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
    ASSERT_EQ(table.record_count, 3u);
    // Skipping one record_size reaches the second record, and the field's offset reaches its
    // genome name. Building a string from a bare pointer reads up to the first zero byte, so the
    // stored name has to be zero-terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(table.data.data() + table.record_size +
                                                         table.fields.at(table.index.at("Genome")).offset)),
              "chr2");
    EXPECT_EQ(table.view_field<std::uint8_t>("IsSecondary")[1], 1);
    EXPECT_EQ(table.view_field<std::int32_t>("BedHits")[2], 2);
    EXPECT_EQ(table.view_field<std::int32_t>("MappingQuality")[0], 60);
}

TEST(CalledReadAssembler, GenomeNamesUpTo252CharactersFit) {
    Block block;
    block.alignments = {Alignment{}};
    // The longest accepted name is 252 characters, one less than the 253 named in the error text.
    // Both sides of the limit are tested, so moving it by one in either direction fails.
    block.alignments[0].genome = std::string(252, 'g');
    ReadHolder read;
    ASSERT_EQ(assemble(block, read).code, ConnectionError::no_error);
    EXPECT_EQ(text(read, "alignment_genome"), std::string(252, 'g'));

    block.alignments[0].genome = std::string(253, 'g');
    ReadHolder refused;
    const ErrorState error = assemble(block, refused);
    // This refusal has its own code, bad_reply, unlike the malformed blocks further down, which
    // give invalid_response.
    EXPECT_EQ(error.code, ConnectionError::bad_reply);
    EXPECT_EQ(error.message, "Alignment genome name " + std::string(253, 'g') + " exceeds maximum allowed size of 253");
    EXPECT_TRUE(refused.metadata.empty());
}

TEST(CalledReadAssembler, ExistingDatasetsStayAndKeysAreReplaced) {
    ReadHolder read;
    // Datasets and keys follow opposite rules: a dataset that is already there wins over the
    // block's, while a metadata key is overwritten. The qstring dataset is not there beforehand,
    // so it is still filled from the block.
    read.datasets[dataset::sequence].own(std::string("OLD"));
    read.metadata.insert("strand_id", std::string("old"));
    ASSERT_EQ(assemble(Block{}, read).code, ConnectionError::no_error);
    EXPECT_EQ(read.datasets.at(dataset::sequence).view_string(), "OLD");
    EXPECT_EQ(read.datasets.at(dataset::qstring).view_string(), "+,-.");
    EXPECT_EQ(text(read, "strand_id"), "strand-1");
}

TEST(CalledReadAssembler, EmptyTextsStillMakeDatasets) {
    Block block;
    // An empty text is valid and differs from a missing one: here both datasets must exist with no
    // content, whereas a block that omits sequence or qstring is refused.
    block.sequence.clear();
    block.qstring.clear();
    ReadHolder read;
    ASSERT_EQ(assemble(block, read).code, ConnectionError::no_error);
    EXPECT_EQ(read.datasets.at(dataset::sequence).view_string(), "");
    EXPECT_EQ(read.datasets.at(dataset::qstring).view_string(), "");
}

// Every block that cannot make a called read is refused with its error and
// leaves the read as it was; none ends the process, whatever counts it claims.
TEST(CalledReadAssembler, BadBlocksAreRefusedWithoutTouchingTheRead) {
    // Makes a block that lacks the named fields. The flags switch on the optional section a field
    // belongs to, since a missing barcode_kit, for example, matters just in a block that has a
    // barcode.
    const auto omitting = [](std::set<std::string> names, bool base_mod = false, bool barcode = false,
                             bool alignment = false) {
        Block block;
        block.omit = std::move(names);
        block.base_mod = base_mod;
        block.probabilities = {1, 2, 3, 4};
        block.barcode = barcode;
        if (alignment) {
            block.alignments = {Alignment{}};
        }
        return block;
    };
    struct Case {
        const char* name;
        Block first;
        std::vector<Block> further;
        ConnectionError code;
        std::string message;  // empty: any text
    };
    std::vector<Case> cases;
    // Takes the blocks by value, so the cases below can go on changing the same `block` and `next`
    // variables without altering those already listed.
    const auto invalid = [&cases](const char* name, Block first, std::vector<Block> further = {}) {
        cases.push_back({name, std::move(first), std::move(further), ConnectionError::invalid_response, ""});
    };
    for (const char* field : {"called_block", "strand_id", "sequence", "qstring", "basecall_type", "model_version_id",
                              "modbase_model_version_id"}) {
        invalid(field, omitting({field}));
    }
    for (const char* field : {"alphabet", "long_names", "context", "probabilities"}) {
        invalid(field, omitting({field}, true));
    }
    for (const char* field : {"barcode_kit", "barcode_arrangement", "barcode_variant", "front", "rear"}) {
        invalid(field, omitting({field}, false, true));
    }
    for (const char* field : {"genome", "sam_record", "bed_lines"}) {
        invalid(field, omitting({field}, false, false, true));
    }
    Block block;
    // The stride divides the sample counts to give the event counts, so 0 has no result.
    block.model_stride = 0;
    invalid("stride 0", block);
    block = Block{};
    block.strand_orientation = 2;
    invalid("orientation 2", block);
    // The smallest 32-bit value has no positive counterpart, so a range check that negated it or
    // took its absolute value would overflow.
    block.strand_orientation = std::numeric_limits<std::int32_t>::min();
    invalid("orientation minimum", block);
    block = Block{};
    // One sample more than the duration would leave a trimmed duration of -1.
    block.trimmed_samples = block.duration + 1;
    invalid("trimmed above duration", block);
    block = Block{};
    block.base_mod = true;
    block.alphabet = "a b";
    // Three rows of two columns need exactly 6 bytes; the cases try 5 and 7.
    block.sequence_length = 3;
    block.probabilities = {1, 2, 3, 4, 5};
    invalid("probabilities fewer than rows x columns", block);
    block.probabilities = {1, 2, 3, 4, 5, 6, 7};
    invalid("probabilities more than rows x columns", block);
    // 300 spaces make 301 columns, and 4294967295 x 301 is about 1.29 trillion, far more than 32
    // bits hold. The product must be compared with the 7 bytes present without wrapping round and
    // without allocating it.
    block.sequence_length = std::numeric_limits<std::uint32_t>::max();
    block.alphabet = std::string(300, ' ');
    invalid("rows x columns far beyond the bytes", block);
    // With no rows the expected size is 0 x 1 = 0, so the 7 bytes left over from the case above
    // are too many.
    block.sequence_length = 0;
    block.alphabet = "a";
    invalid("probabilities without rows", block);
    // Entries that reference one table or one text would be copied once per
    // reference: far beyond the frame that carried them.
    block = Block{};
    // Copying a 100-character text for 20000 references would take 2,000,000 bytes, and the next
    // case, 2000 references to 2000 characters, 4,000,000, though the frame holds each text once.
    block.shared_alignments = {called_block_test::Sharing::table, 20000, std::string(100, 'S')};
    invalid("alignments referencing one table", block);
    block.shared_alignments = {called_block_test::Sharing::sam_text, 2000, std::string(2000, 'S')};
    invalid("alignment tables referencing one SAM text", block);
    block = Block{};
    block.num_blocks = 2;
    Block next;
    next.block_type = 3;
    next.omit = {"called_block"};
    invalid("further block without called block", block, {next});
    next.omit = {"qstring"};
    invalid("further block without qstring", block, {next});
    // The assignment replaces the earlier omission, so this block has its qstring again and fails
    // for the probabilities alone.
    next.omit = {"probabilities"};
    next.base_mod = true;
    invalid("further block base_mod without probabilities", block, {next});
    next = Block{};
    next.block_type = 3;
    // The first block sets whether the read has modified bases. It has none here, so probabilities
    // that turn up later have no layout to belong to.
    next.base_mod = true;
    next.probabilities = {1};
    invalid("probabilities in a further block only", block, {next});

    block = Block{};
    block.read_tag = 9;
    block.duration = 0;
    // A duration of 0 is reported differently from the other cases: its code is failed and the
    // text, without the usual prefix, names the read by its tag, 9.
    cases.push_back({"duration 0", block, {}, ConnectionError::failed, "Duration metadata missing for submitted read: 9"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadHolder read;
        // One key and one dataset are put in beforehand, so the size checks at the end find
        // anything that a refused block added.
        read.metadata.insert("read_id", std::string("r"));
        read.datasets[dataset::raw_data].own(std::vector<std::uint8_t>{1, 2});
        const ErrorState error = assemble(c.first, read, c.further);
        EXPECT_EQ(error.code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(error.message, c.message);
        } else {
            // rfind with position 0 can match at the start alone, which makes this a prefix test;
            // the rest of the text is left open.
            EXPECT_EQ(error.message.rfind("Malformed called block for read 1: ", 0), 0u) << error.message;
        }
        EXPECT_EQ(read.metadata.size(), 1u);
        EXPECT_EQ(read.datasets.size(), 1u);
    }
}

// The frame's budget refuses only what shares data: alignments that each carry
// their own texts pass, however many, and a long alphabet is counted, not split.
TEST(CalledReadAssembler, WhatTheFrameHoldsFitsItsBudget) {
    Block aligned;
    for (int i = 0; i < 2000; ++i) {
        Alignment alignment;
        // The position differs from record to record, so no two alignments have the same text.
        alignment.sam_record = "read\t0\tchr1\t" + std::to_string(i) + "\t60\t4M\t*\t0\t0\tACGT\t!!!!";
        aligned.alignments.push_back(alignment);
    }
    ReadHolder read;
    ASSERT_EQ(assemble(aligned, read).code, ConnectionError::no_error);
    EXPECT_EQ(read.datasets.at(dataset::align_results).count, 2000u);

    struct Case {
        std::string alphabet;
        std::uint64_t columns;
    };
    // The number of columns is one more than the number of spaces. Two adjacent spaces therefore
    // count as two separators, so "a  b" has 3 columns, and the empty alphabet still has 1.
    for (const Case& c : {Case{"", 1}, Case{" ", 2}, Case{"a  b", 3}, Case{std::string(100000, ' '), 100001}}) {
        SCOPED_TRACE(c.columns);
        Block block;
        block.base_mod = true;
        block.alphabet = c.alphabet;
        block.sequence_length = 2;
        // Two rows of the expected width, which makes the block consistent; a wrong column count
        // would cause a refusal here.
        block.probabilities.assign(2 * c.columns, 7);
        ReadHolder with_probabilities;
        ASSERT_EQ(assemble(block, with_probabilities).code, ConnectionError::no_error);
        EXPECT_EQ(with_probabilities.datasets.at(dataset::base_mod_probs).cols, c.columns);
        EXPECT_EQ(with_probabilities.metadata.get_as_string("base_mod_alphabet"), c.alphabet);
    }
}

TEST(CalledReadAssembler, ClaimedCountsDoNotDecideAllocations) {
    Block block;
    // The block claims 4294967295 moves but carries 3. The dataset must take its size from the
    // data, because reserving memory for the claim could exhaust it.
    block.num_moves = std::numeric_limits<std::uint32_t>::max();
    block.num_blocks = 1;
    block.moves = {1, 0, 1};
    block.base_mod = true;
    block.alphabet = "a";
    block.sequence_length = 4;
    block.probabilities = {1, 2, 3, 4};
    ReadHolder read;
    ASSERT_EQ(assemble(block, read).code, ConnectionError::no_error);
    EXPECT_EQ(read.datasets.at(dataset::movement).count, 3u);
    EXPECT_EQ(read.datasets.at(dataset::base_mod_probs).count, 4u);
}

}  // namespace
