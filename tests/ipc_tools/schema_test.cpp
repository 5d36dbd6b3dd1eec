// The wire schema: every table builds, verifies and reads back; the verifier
// refuses what the protocol refuses; slots sit where the wire expects them.

#include "tests/ipc_tools/wire_test_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace tarpon_ipc;
using wire_test::bytes_of;
using wire_test::finish_message;

// The tests pass a buffer through here before reading it, because the generated accessors follow
// offsets without checking bounds. The verifier is told the exact byte count, so an offset or
// length that leads past the end is refused rather than followed.
bool verifies(const std::vector<std::uint8_t>& bytes) {
    return ipc_tools::verify_message_buffer(bytes.data(), bytes.size());
}

// A completed batch holding one called read with every table below it: six
// tables deep down to BarcodeResults.
std::vector<std::uint8_t> build_completed_batch() {
    // FlatBuffers writes children before parents: a string, vector or table must be finished
    // before the table that refers to it is begun. That is why the code runs from the barcode
    // results up to the batch. The nested Create calls in the argument lists are fine, since
    // arguments are evaluated before the outer table starts.
    flatbuffers::FlatBufferBuilder b;
    const auto front = CreateBarcodeResults(b, b.CreateString("front"), 0.5f, 7, 24);
    // An empty string is still written as a string object, which is not the same as leaving the
    // field out. The index 900 does not fit in one byte, so a field narrowed to eight bits would
    // show up when it is read back.
    const auto rear = CreateBarcodeResults(b, b.CreateString(""), 0.25f, 900, 22);
    const auto arrangement = CreateBarcodeArrangementResults(b, 3, 4, b.CreateString("barcode01"),
                                                             b.CreateString("KIT-1"), b.CreateString("var1"),
                                                             0.75f, front, rear);
    // One flag is true and the other false, so is_secondary and is_supplementary cannot be mixed
    // up without a failure. The BED text has two lines, in step with the hit count of 2 before it.
    const auto alignment = CreateAlignmentResults(
            b, b.CreateString("chr1"), 100, 200, 5, 105, 110, 2, 3, 95, 90, 0.9f, 0.95f, 0.97f, 60,
            b.CreateString("r1\t0\tchr1"), 2, b.CreateString("chr1\t1\t2\nchr1\t3\t4\n"), '+', 60, true, false);
    // The vector holds offsets, not tables, so the alignment must already be complete in this same
    // builder.
    const auto alignments = b.CreateVector(std::vector<flatbuffers::Offset<AlignmentResults>>{alignment});
    // Four moves, three of them set, agree with the num_moves of 4 and the sequence_length of 3
    // given below, and with the three bases of ACG.
    const std::vector<std::uint8_t> moves{1, 0, 1, 1};
    // 255 and 128 lie above the signed byte range and would read back negative if the element type
    // became signed.
    const std::vector<std::uint8_t> probabilities{255, 0, 128};
    // The negative values here, -1 for the strand orientation and -5 for the poly tail anchor,
    // need signed fields to survive the trip.
    const auto called = CreateCalledBlockData(
            b, 4, 3, 12.5f, 80.0f, 9.5f, 5, 17, b.CreateString("ACG"), b.CreateString("+++"),
            b.CreateString("fast"), CreateScalingData(b, 81.0f, 10.0f, b.CreateString("v1")), b.CreateVector(moves),
            CreateBaseModData(b, b.CreateString("AC"), b.CreateString("6mA"), b.CreateString("_"),
                              b.CreateVector(probabilities)),
            arrangement, alignments, b.CreateString("model-1"), b.CreateString("mod-1"), -1, b.CreateString("UMI"),
            CreatePolyTailData(b, 42, -5, 1, 2, 3, 4));
    // A negative sample and the largest 16-bit one, 32767, show that the samples stay signed and
    // keep their full width.
    const std::vector<std::int16_t> samples{-3, 0, 32767};
    // The start time 1234567890123 is larger than 32 bits can hold (4294967295), so it comes back
    // whole only from a 64-bit field.
    const auto block = CreateReadBlockData(
            b, 2, 77, 0, 1, 250, 1.5f, 2.5f, b.CreateString("read-1"), b.CreateVector(samples), called, 3,
            b.CreateString("strand-1"), 1234567890123ull, 99ull, 4000.0f,
            CreateDuplexPairingData(b, -12, 3, b.CreateString("run-1")), b.CreateString("d1"),
            b.CreateString("d2"), true, b.CreateString("SQK"), b.CreateString("FLO"), b.CreateString("signal_positive"),
            17);
    const auto batch = CreateReadBatchData(b, 1, b.CreateVector(std::vector<flatbuffers::Offset<ReadBlockData>>{block}));
    // Union() drops the table's type from the offset, so the Content_ value passed beside it is
    // all that tells a reader which table the message carries. The two must be kept in agreement.
    return finish_message(b, Content_ReadBatchData, batch.Union(), true, "client-9");
}

// Checks go from the root inwards. The ASSERT lines guard pointers and sizes that later lines
// depend on, so a broken level ends the test instead of dereferencing null, while EXPECT lines let
// the other fields report as well.
TEST(WireSchema, CompletedBatchWithEveryCalledTableReadsBack) {
    const auto bytes = build_completed_batch();
    ASSERT_TRUE(verifies(bytes));
    const auto* root = GetMessageData(bytes.data());
    // The version is a struct stored inline, yet it is still an optional field of the root, so the
    // accessor returns null when it was not written.
    ASSERT_NE(root->version(), nullptr);
    EXPECT_EQ(root->version()->major_version(), 23u);
    EXPECT_EQ(root->client_id()->str(), "client-9");
    // The content_as_ accessors compare the stored union type first and return null for a
    // different member, so a wrong tag shows here and not as misread fields.
    const auto* batch = root->content_as_ReadBatchData();
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->batch_type(), 1);
    // Get does not return null for an index past the end, so the size has to be settled before the
    // first element is taken.
    ASSERT_EQ(batch->reads()->size(), 1u);

    const auto* block = batch->reads()->Get(0);
    EXPECT_EQ(block->block_type(), 2);
    EXPECT_EQ(block->read_tag(), 77u);
    EXPECT_EQ(block->num_blocks(), 1u);
    EXPECT_EQ(block->duration(), 250u);
    EXPECT_FLOAT_EQ(block->daq_offset(), 1.5f);
    EXPECT_FLOAT_EQ(block->daq_scaling(), 2.5f);
    EXPECT_EQ(block->read_id()->str(), "read-1");
    // The wire vector is copied into a standard one so that length and elements are compared
    // together. The extra parentheses keep the commas of the braced list from splitting the
    // macro's arguments.
    EXPECT_EQ(std::vector<std::int16_t>(block->raw_data()->begin(), block->raw_data()->end()),
              (std::vector<std::int16_t>{-3, 0, 32767}));
    EXPECT_EQ(block->sub_tag(), 3u);
    EXPECT_EQ(block->strand_id()->str(), "strand-1");
    EXPECT_EQ(block->start_time(), 1234567890123ull);
    EXPECT_EQ(block->num_veltor_events(), 99ull);
    EXPECT_FLOAT_EQ(block->sampling_rate(), 4000.0f);
    // The channel is signed: -12 must not come back as a large positive number.
    EXPECT_EQ(block->duplex_pairing()->channel(), -12);
    EXPECT_EQ(block->duplex_pairing()->mux(), 3u);
    EXPECT_EQ(block->duplex_pairing()->run_id()->str(), "run-1");
    EXPECT_EQ(block->duplex_strand_1()->str(), "d1");
    EXPECT_EQ(block->duplex_strand_2()->str(), "d2");
    EXPECT_TRUE(block->is_duplex_parent());
    EXPECT_EQ(block->sequencing_kit()->str(), "SQK");
    EXPECT_EQ(block->flow_cell_product_code()->str(), "FLO");
    EXPECT_EQ(block->end_reason()->str(), "signal_positive");
    // The value differs from the default of 0, so it also proves that the last argument of the
    // long Create call was stored at all.
    EXPECT_EQ(block->split_point(), 17);

    // The called block is optional; a block without one gives null here.
    const auto* called = block->called_block();
    ASSERT_NE(called, nullptr);
    EXPECT_EQ(called->num_moves(), 4u);
    EXPECT_EQ(called->sequence_length(), 3u);
    EXPECT_FLOAT_EQ(called->mean_qscore(), 12.5f);
    EXPECT_FLOAT_EQ(called->median(), 80.0f);
    EXPECT_FLOAT_EQ(called->med_abs_dev(), 9.5f);
    EXPECT_EQ(called->model_stride(), 5u);
    EXPECT_EQ(called->trimmed_samples(), 17u);
    EXPECT_EQ(called->sequence()->str(), "ACG");
    EXPECT_EQ(called->qstring()->str(), "+++");
    EXPECT_EQ(called->basecall_type()->str(), "fast");
    EXPECT_FLOAT_EQ(called->scaling()->median(), 81.0f);
    EXPECT_FLOAT_EQ(called->scaling()->med_abs_dev(), 10.0f);
    EXPECT_EQ(called->scaling()->version()->str(), "v1");
    // Only the length of the moves is compared; for the probabilities below, one element is.
    EXPECT_EQ(called->moves()->size(), 4u);
    EXPECT_EQ(called->base_mod()->alphabet()->str(), "AC");
    EXPECT_EQ(called->base_mod()->long_names()->str(), "6mA");
    EXPECT_EQ(called->base_mod()->context()->str(), "_");
    // 128 is the last of {255, 0, 128}; read as a signed byte it would be -128.
    EXPECT_EQ(called->base_mod()->probabilities()->Get(2), 128);
    EXPECT_EQ(called->model_version_id()->str(), "model-1");
    EXPECT_EQ(called->modbase_model_version_id()->str(), "mod-1");
    EXPECT_EQ(called->strand_orientation(), -1);
    EXPECT_EQ(called->umi_tag_sequence()->str(), "UMI");
    // The six values are all different, so a start or end read from a neighbouring field gives a
    // wrong number and not an accidental match.
    const auto* tail = called->poly_tail();
    EXPECT_EQ(tail->length(), 42);
    EXPECT_EQ(tail->anchor(), -5);
    EXPECT_EQ(tail->start_1(), 1);
    EXPECT_EQ(tail->end_1(), 2);
    EXPECT_EQ(tail->start_2(), 3);
    EXPECT_EQ(tail->end_2(), 4);

    const auto* arrangement = called->barcode_arrangement();
    EXPECT_EQ(arrangement->trim_front(), 3);
    EXPECT_EQ(arrangement->trim_rear(), 4);
    EXPECT_EQ(arrangement->barcode_arrangement()->str(), "barcode01");
    EXPECT_EQ(arrangement->barcode_kit()->str(), "KIT-1");
    EXPECT_EQ(arrangement->barcode_variant()->str(), "var1");
    EXPECT_FLOAT_EQ(arrangement->barcode_score(), 0.75f);
    EXPECT_EQ(arrangement->front()->text()->str(), "front");
    EXPECT_FLOAT_EQ(arrangement->front()->score(), 0.5f);
    // Front and rear are tables of the same type, told apart by their indices 7 and 900. If the
    // index were cut to one byte, 900 would read as 132.
    EXPECT_EQ(arrangement->front()->index(), 7);
    EXPECT_EQ(arrangement->front()->foundseq_length(), 24);
    EXPECT_EQ(arrangement->rear()->index(), 900);

    // The size is asserted because the next line takes element 0 and the rest of the test reads
    // through that pointer.
    ASSERT_EQ(called->alignments()->size(), 1u);
    const auto* alignment = called->alignments()->Get(0);
    EXPECT_EQ(alignment->genome()->str(), "chr1");
    EXPECT_EQ(alignment->genome_start(), 100);
    EXPECT_EQ(alignment->genome_end(), 200);
    EXPECT_EQ(alignment->strand_start(), 5);
    EXPECT_EQ(alignment->strand_end(), 105);
    EXPECT_EQ(alignment->num_events(), 110);
    EXPECT_EQ(alignment->num_insertions(), 2);
    EXPECT_EQ(alignment->num_deletions(), 3);
    EXPECT_EQ(alignment->num_aligned(), 95);
    EXPECT_EQ(alignment->num_correct(), 90);
    EXPECT_FLOAT_EQ(alignment->coverage(), 0.9f);
    EXPECT_FLOAT_EQ(alignment->identity(), 0.95f);
    EXPECT_FLOAT_EQ(alignment->accuracy(), 0.97f);
    EXPECT_EQ(alignment->strand_score(), 60);
    // Tabs and newlines in the SAM and BED texts must pass unchanged, since the wire stores a
    // string by its length and does not escape anything.
    EXPECT_EQ(alignment->sam_record()->str(), "r1\t0\tchr1");
    EXPECT_EQ(alignment->bed_hits(), 2);
    EXPECT_EQ(alignment->bed_lines()->str(), "chr1\t1\t2\nchr1\t3\t4\n");
    // The direction travels as a character code, so it is compared with the character and not with
    // a string.
    EXPECT_EQ(alignment->direction(), '+');
    EXPECT_EQ(alignment->mapping_quality(), 60);
    EXPECT_TRUE(alignment->is_secondary());
    EXPECT_FALSE(alignment->is_supplementary());
}

TEST(WireSchema, ConfigDataAndServerStatsReadBack) {
    {
        // Each half of this test has its own builder, because a finished builder holds one
        // complete message and cannot be added to without being cleared first.
        flatbuffers::FlatBufferBuilder b;
        const auto config = CreateConfigDefinition(b, b.CreateString("cfg"), b.CreateString("model"), true);
        const auto index = CreateIndexDefinition(b, b.CreateString("/ref.fa"), b.CreateString("@SQ\tSN:chr1"));
        // This helper writes each string first and then the vector of offsets to them, so it must
        // run before the table that takes the result is begun.
        const auto names = b.CreateVectorOfStrings({"a", "b"});
        // The pattern is stored as plain text and is not expanded here. In printf terms, index 1
        // would turn barcode%02i into barcode01.
        const auto kit = CreateBarcodeKitDefinition(b, b.CreateString("KIT"), true, true, 1, 96,
                                                    b.CreateString("barcode%02i"));
        // Four vectors go in, in schema order: configurations, indices, names and kits. Three of
        // them hold table offsets of different types, so the compiler would reject an exchange
        // among those.
        const auto data = CreateConfigData(b, b.CreateVector(std::vector<flatbuffers::Offset<ConfigDefinition>>{config}),
                                           b.CreateVector(std::vector<flatbuffers::Offset<IndexDefinition>>{index}),
                                           names,
                                           b.CreateVector(std::vector<flatbuffers::Offset<BarcodeKitDefinition>>{kit}));
        const auto bytes = finish_message(b, Content_ConfigData, data.Union());
        ASSERT_TRUE(verifies(bytes));
        const auto* configs = GetMessageData(bytes.data())->content_as_ConfigData();
        ASSERT_NE(configs, nullptr);
        EXPECT_EQ(configs->configs()->Get(0)->name()->str(), "cfg");
        EXPECT_EQ(configs->configs()->Get(0)->model_version_id()->str(), "model");
        EXPECT_TRUE(configs->configs()->Get(0)->duplex());
        EXPECT_EQ(configs->indices()->Get(0)->name()->str(), "/ref.fa");
        EXPECT_EQ(configs->indices()->Get(0)->header()->str(), "@SQ\tSN:chr1");
        // The second name is the one compared, which shows that the order of the strings is kept.
        EXPECT_EQ(configs->names()->Get(1)->str(), "b");
        const auto* read_kit = configs->barcode_kits()->Get(0);
        EXPECT_EQ(read_kit->kit_name()->str(), "KIT");
        EXPECT_TRUE(read_kit->is_both_ends());
        EXPECT_TRUE(read_kit->index_12_as_12a());
        EXPECT_EQ(read_kit->first_index(), 1);
        EXPECT_EQ(read_kit->last_index(), 96);
        EXPECT_EQ(read_kit->pattern()->str(), "barcode%02i");
    }
    {
        flatbuffers::FlatBufferBuilder b;
        const auto client = CreateClientStats(b, 5, 4);
        // 1 << 40 needs 41 bits. Its low 32 bits are all zero, so a counter narrowed to 32 bits
        // would read 0.
        const auto stats = CreateServerStats(b, 1ull << 40, 2, 3, 4,
                                             b.CreateVector(std::vector<flatbuffers::Offset<ClientStats>>{client}));
        const auto bytes = finish_message(b, Content_ServerStats, stats.Union());
        ASSERT_TRUE(verifies(bytes));
        const auto* read = GetMessageData(bytes.data())->content_as_ServerStats();
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->lifetime_reads_in(), 1ull << 40);
        EXPECT_EQ(read->lifetime_reads_out(), 2u);
        EXPECT_EQ(read->period_reads_in(), 3u);
        EXPECT_EQ(read->period_reads_out(), 4u);
        // 5 in and 4 out differ, so the two counters of a client cannot be exchanged unnoticed.
        EXPECT_EQ(read->clients()->Get(0)->input_read_count(), 5u);
        EXPECT_EQ(read->clients()->Get(0)->output_read_count(), 4u);
    }
}

// By default a builder leaves out a scalar that equals its default, and the reader supplies that
// default again. Zero values therefore cost no bytes, and a reader cannot tell them from missing
// ones by value alone.
TEST(WireSchema, AbsentFieldsReadAsDefaults) {
    // Type 0 is CONNECT, so a request whose type field is absent reads as a CONNECT.
    const auto request = wire_test::simple_request(0);
    ASSERT_TRUE(verifies(request));
    const auto* simple = GetMessageData(request.data())->content_as_SimpleRequestData();
    ASSERT_NE(simple, nullptr);
    EXPECT_EQ(simple->type(), SimpleRequestType_CONNECT);
    EXPECT_EQ(simple->value(), 0u);
    // A string has no default value. An absent one is a null pointer, not an empty string, so
    // callers must test it before calling str().
    EXPECT_EQ(simple->text(), nullptr);

    // The same holds on the reply side, where type 0 means CONNECTED.
    const auto reply = wire_test::simple_reply(0);
    ASSERT_TRUE(verifies(reply));
    EXPECT_EQ(GetMessageData(reply.data())->content_as_SimpleReplyData()->type(), SimpleReplyType_CONNECTED);

    // A first block leaves block_type and split_point out; they read as 0.
    flatbuffers::FlatBufferBuilder b;
    // The arguments stop after raw_data, so all later fields take the defaults of the Create
    // function. The sample vector is empty but present.
    const auto block = CreateReadBlockData(b, 0, 1, 0, 1, 0, 0, 0, b.CreateString("r"),
                                           b.CreateVector(std::vector<std::int16_t>{}));
    const auto bytes = finish_message(b, Content_ReadBlockData, block.Union());
    ASSERT_TRUE(verifies(bytes));
    const auto* read = GetMessageData(bytes.data())->content_as_ReadBlockData();
    // CheckField looks for a non-zero entry in the vtable, which distinguishes an absent field
    // from a stored 0. Generated tables inherit from flatbuffers::Table privately, hence the cast.
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(read)->CheckField(ReadBlockData::VT_BLOCK_TYPE));
    EXPECT_EQ(read->block_type(), 0);
    EXPECT_EQ(read->split_point(), 0);
    // An empty vector is still an object with a length of 0, so the pointer is not null; a vector
    // that was never written would give null.
    ASSERT_NE(read->raw_data(), nullptr);
    EXPECT_EQ(read->raw_data()->size(), 0u);
}

TEST(WireSchema, VerifierRefusesWhatTheProtocolRefuses) {
    // The cases below change one thing in a message that is known to pass, so each refusal can be
    // put down to that change.
    const auto good = wire_test::simple_request(12);
    ASSERT_TRUE(verifies(good));

    // A root offset of four bytes and an identifier of four come first, so a message needs at
    // least 8 bytes. Seven is one short.
    const std::vector<std::uint8_t> seven(good.begin(), good.begin() + 7);
    EXPECT_FALSE(verifies(seven));

    auto foreign = good;
    // The identifier occupies bytes 4 to 7, and only its last character changes. The tables stay
    // valid, so the refusal is due to the identifier.
    foreign[7] = '4';  // "0024"
    EXPECT_FALSE(verifies(foreign));

    // 7 is one above Content_MAX and is refused even with no table attached, while 0 stands for no
    // content and is accepted without one.
    EXPECT_FALSE(verifies(wire_test::content_type_without_value(7)));
    EXPECT_TRUE(verifies(wire_test::content_type_without_value(0)));
    // A member type without its table passes verification; readers must guard it.
    EXPECT_TRUE(verifies(wire_test::content_type_without_value(Content_SimpleReplyData)));

    // A union type above 6 with a value is refused too.
    flatbuffers::FlatBufferBuilder b;
    // The table itself is a valid request; only the type written beside it, 7, is out of range.
    const auto content = CreateSimpleRequestData(b, SimpleRequestType_QUERY, 1);
    EXPECT_FALSE(verifies(finish_message(b, 7, content.Union())));

    // A string whose terminating zero was overwritten runs past the buffer.
    auto truncated = wire_test::simple_reply(14, "abc");
    // The uncut reply must pass first, or the refusal after the cut would prove nothing.
    ASSERT_TRUE(verifies(truncated));
    // One byte goes from the end while the offsets and lengths inside stay the same, so what used
    // to end at the last byte now reaches beyond the size given to the verifier.
    truncated.resize(truncated.size() - 1);
    EXPECT_FALSE(verifies(truncated));

    // A null pointer with zero length must be answered with false, without being read.
    EXPECT_FALSE(ipc_tools::verify_message_buffer(nullptr, 0));
}

TEST(WireSchema, MoreThanAMillionTablesAreRefused) {
    // The limit of a million covers the tables around the entries too. With 999,990 entries, the
    // message and the statistics table bring the count to 999,992, just below it; 1,000,001
    // entries exceed it by themselves.
    for (const std::size_t count : {std::size_t{999'990}, std::size_t{1'000'001}}) {
        SCOPED_TRACE(count);
        flatbuffers::FlatBufferBuilder b;
        // One table serves as the target of every entry, which keeps the buffer near four bytes
        // per entry, about 4 MB, instead of a million separate tables.
        const auto client = CreateClientStats(b, 1, 1);
        // Every entry points at the same table; the verifier counts each visit.
        const std::vector<flatbuffers::Offset<ClientStats>> clients(count, client);
        const auto stats = CreateServerStats(b, 0, 0, 0, 0, b.CreateVector(clients));
        // The expected result follows from the count: true for the first round, false for the
        // second.
        EXPECT_EQ(verifies(finish_message(b, Content_ServerStats, stats.Union())), count < 1'000'000);
    }
}

// A buffer written by hand, byte by byte, from the slot numbers alone: a root
// table whose slots 0 and 1 hold two four-byte scalars and slot 2 a string.
// Read back through the generated code, it catches two fields of one type
// swapped in the schema, which a round trip through that code cannot.
std::vector<std::uint8_t> hand_written_table(std::uint32_t slot_0, std::uint32_t slot_1, const std::string& text) {
    std::vector<std::uint8_t> bytes;
    // FlatBuffers is little-endian on every platform, so the low byte goes first whatever the host
    // does: 16 becomes 10 00 in hex.
    const auto put16 = [&bytes](std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // The same for four bytes. The value -12, passed as FFFFFFF4, is written as F4 FF FF FF.
    const auto put32 = [&bytes](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    };
    // The numbers at the start of the notes below are absolute byte positions. No file identifier
    // follows this offset, so the vtable begins at 4 at once.
    put32(16);                 // 0: the root table's offset
    put16(10);                 // 4: vtable: its own size (4 + 2 x 3 slots)
    // 16 is the four-byte link to the vtable plus three fields of four bytes each.
    put16(16);                 //    the table's inline size
    put16(4);                  //    slot 0 at table + 4
    put16(8);                  //    slot 1 at table + 8
    put16(12);                 //    slot 2 at table + 12
    // The vtable ends at 14, but the table starts with a four-byte value and must be aligned to 4,
    // so two filler bytes move it to 16, as the root offset says.
    put16(0);                  // 14: padding
    // The link is subtracted from the table's own position, unlike the other offsets, which are
    // added: 16 - 12 = 4, where the vtable starts.
    put32(12);                 // 16: the table: vtable at 16 - 12
    // The slots hold raw 32-bit patterns. Whether they are floats, signed or unsigned numbers is
    // decided by the type that reads them.
    put32(slot_0);             // 20
    put32(slot_1);             // 24
    // A string offset counts from the place where it is stored: the field lies at 28, and 28 + 4 =
    // 32 is where the length begins.
    put32(32 - 28);            // 28: the string at 28 + 4
    // The length leaves out the terminating zero.
    put32(static_cast<std::uint32_t>(text.size()));  // 32
    bytes.insert(bytes.end(), text.begin(), text.end());
    // The zero is not counted in the length, but the verifier requires it after the text.
    bytes.push_back(0);
    // Fills up to a multiple of four. With "v1" the bytes end at 32 + 4 + 2 + 1 = 39, so one zero
    // is added and the buffer is 40 long.
    while (bytes.size() % 4 != 0) {
        bytes.push_back(0);
    }
    return bytes;
}

// Copying the bytes gives the bit pattern without the undefined behaviour of reading a float
// through an integer pointer. For example, 81.5f gives 42A30000 in hex. It relies on a four-byte
// float.
std::uint32_t bits_of(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The three tables checked here share one shape, two four-byte scalars followed by a string, so
// one hand-written layout serves them all. The two scalars always differ, so reading them in the
// wrong order fails.
TEST(WireSchema, HandWrittenTablesReadByTheirSlots) {
    {
        const auto bytes = hand_written_table(bits_of(81.5f), bits_of(10.25f), "v1");
        flatbuffers::Verifier verifier(bytes.data(), bytes.size());
        // The table is itself the root here, not wrapped in a message, and the buffer carries no
        // identifier. The null argument tells the verifier not to look for one.
        ASSERT_TRUE(verifier.VerifyBuffer<ScalingData>(nullptr));
        const auto* scaling = flatbuffers::GetRoot<ScalingData>(bytes.data());
        // 81.5 and 10.25 are exact in binary and their bits are copied unchanged, so plain
        // equality is right here.
        EXPECT_EQ(scaling->median(), 81.5f);
        EXPECT_EQ(scaling->med_abs_dev(), 10.25f);
        ASSERT_NE(scaling->version(), nullptr);
        EXPECT_EQ(scaling->version()->str(), "v1");
    }
    {
        // The cast wraps -12 to 4294967284, whose bits are those of the signed -12 that channel()
        // must return.
        const auto bytes = hand_written_table(static_cast<std::uint32_t>(-12), 3, "run-1");
        flatbuffers::Verifier verifier(bytes.data(), bytes.size());
        ASSERT_TRUE(verifier.VerifyBuffer<DuplexPairingData>(nullptr));
        const auto* pairing = flatbuffers::GetRoot<DuplexPairingData>(bytes.data());
        EXPECT_EQ(pairing->channel(), -12);
        EXPECT_EQ(pairing->mux(), 3u);
        ASSERT_NE(pairing->run_id(), nullptr);
        EXPECT_EQ(pairing->run_id()->str(), "run-1");
    }
    {
        const auto bytes = hand_written_table(7, 42, "hello");
        flatbuffers::Verifier verifier(bytes.data(), bytes.size());
        ASSERT_TRUE(verifier.VerifyBuffer<SimpleRequestData>(nullptr));
        const auto* request = flatbuffers::GetRoot<SimpleRequestData>(bytes.data());
        // The cast compares the raw number with 7, so the check rests on the wire value and not on
        // an enumerator's name.
        EXPECT_EQ(static_cast<std::int32_t>(request->type()), 7);
        EXPECT_EQ(request->value(), 42u);
        ASSERT_NE(request->text(), nullptr);
        EXPECT_EQ(request->text()->str(), "hello");
    }
}

// Field names do not reach the wire, slots do: the vtable entry of slot n lies
// at 4 + 2n. Reordering the schema would break every peer.
TEST(WireSchema, SlotsSitWhereTheWireExpectsThem) {
    // The offset comes from the generated code and the slot is written by hand, so the two are
    // independent. The field name serves only to label a failure.
    struct Case {
        const char* field;
        int vtable_offset;
        int slot;
    };
    // A field added or removed ahead of a listed one shifts its slot and fails here. A union takes
    // two slots, its type and then its value, so content at slot 3 has its type at slot 2.
    const Case cases[] = {
            {"MessageData.content", MessageData::VT_CONTENT, 3},
            {"SimpleRequestData.text", SimpleRequestData::VT_TEXT, 2},
            {"SimpleReplyData.text", SimpleReplyData::VT_TEXT, 2},
            {"ReadBlockData.raw_data", ReadBlockData::VT_RAW_DATA, 8},
            {"ReadBlockData.duplex_pairing", ReadBlockData::VT_DUPLEX_PAIRING, 15},
            {"ReadBlockData.split_point", ReadBlockData::VT_SPLIT_POINT, 22},
            {"ReadBatchData.reads", ReadBatchData::VT_READS, 1},
            {"DuplexPairingData.run_id", DuplexPairingData::VT_RUN_ID, 2},
            {"CalledBlockData.alignments", CalledBlockData::VT_ALIGNMENTS, 14},
            {"CalledBlockData.poly_tail", CalledBlockData::VT_POLY_TAIL, 19},
            {"ScalingData.version", ScalingData::VT_VERSION, 2},
            {"BaseModData.probabilities", BaseModData::VT_PROBABILITIES, 3},
            {"PolyTailData.end_2", PolyTailData::VT_END_2, 5},
            {"BarcodeArrangementResults.rear", BarcodeArrangementResults::VT_REAR, 7},
            {"BarcodeResults.foundseq_length", BarcodeResults::VT_FOUNDSEQ_LENGTH, 3},
            {"AlignmentResults.direction", AlignmentResults::VT_DIRECTION, 17},
            {"AlignmentResults.is_supplementary", AlignmentResults::VT_IS_SUPPLEMENTARY, 20},
            {"ConfigData.barcode_kits", ConfigData::VT_BARCODE_KITS, 3},
            {"ConfigDefinition.duplex", ConfigDefinition::VT_DUPLEX, 2},
            {"IndexDefinition.header", IndexDefinition::VT_HEADER, 1},
            {"BarcodeKitDefinition.pattern", BarcodeKitDefinition::VT_PATTERN, 5},
            {"ServerStats.clients", ServerStats::VT_CLIENTS, 4},
            {"ClientStats.output_read_count", ClientStats::VT_OUTPUT_READ_COUNT, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The 4 is the vtable's two leading 16-bit sizes, and each slot then takes two bytes. For
        // split_point, slot 22, that gives 4 + 44 = 48.
        EXPECT_EQ(c.vtable_offset, 4 + 2 * c.slot);
    }
    // A struct has no vtable and is stored inline, so its size is fixed on the wire; a change
    // would shift its contents for existing readers.
    EXPECT_EQ(sizeof(ProtocolVersion), 12u);
    // The refusal of content type 7 in the tests above depends on this maximum. A new union member
    // must come with a change to those cases.
    EXPECT_EQ(Content_MAX, 6);
    EXPECT_EQ(SimpleRequestType_MAX, 14);
    EXPECT_EQ(SimpleReplyType_MAX, 18);
    EXPECT_STREQ(MessageDataIdentifier(), "0023");
}

}  // namespace
