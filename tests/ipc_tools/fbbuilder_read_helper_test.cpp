// Read serialisation: raw blocks and batch entries of a read, duplex pairing,
// and the server-side writers of barcoding and alignment results.

#include "ipc_tools/fbbuilder_read_helper.h"

#include "common/logger_utils.h"
#include "interfaces/read_alignment_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "testing/test_reads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using namespace ipc_tools;
using interfaces::ReadHolder;
using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;
using quarl::data_wrappers::v2::DataTable;

// Builds reads in memory, writes them with the FlatBuffers read writers and checks what comes
// back, either field by field or byte by byte. make_read supplies a valid read, and most tests
// change a few of its keys or its samples before handing it to a writer. The single-block writer
// is compared with a plain reference writer in this file, and the batch writer with the
// single-block writer, so those two comparisons form a chain. Barcoding, duplex pairing and
// alignment results are written as roots of their own and read straight back. A builder must be
// finished before its bytes are read, and nested tables, vectors and strings must exist before the
// table that refers to them.
constexpr std::uint64_t TAG = (1ull << 32) + 5;
// Both tags have bit 32 set, so a cast to 32 bits changes them: TAG becomes 5 and SUB_TAG becomes
// 2. A smaller value would look the same with or without the cast.
constexpr std::uint64_t SUB_TAG = (1ull << 32) + 2;

// Neighbouring samples differ by 7, so a block taken from the wrong offset shows up at once.
// Sample 0 is -800, sample 100 is -100 and sample 249 is 943. The value fits 16 bits up to index
// 4795, which gives 32765.
std::int16_t sample_at(std::size_t i) {
    return static_cast<std::int16_t>(static_cast<int>(i) * 7 - 800);
}

DataSetData int16_dataset(std::vector<std::int16_t> samples) {
    return trellum_testing::raw_signal(std::move(samples));
}

// A read with every key the block writer reads.
ReadHolder make_read(std::size_t num_samples) {
    ReadHolder read;
    read.read_tag = TAG;
    read.sub_tag = SUB_TAG;
    std::vector<std::int16_t> samples(num_samples);
    for (std::size_t i = 0; i < num_samples; ++i) {
        samples[i] = sample_at(i);
    }
    read.datasets.emplace(dataset::raw_data, int16_dataset(std::move(samples)));
    auto& m = read.metadata;
    m.insert("read_id", std::string("read-1"));
    m.insert("strand_id", std::string("strand-1"));
    m.insert("sampling_rate", 5000.0f);
    m.insert("daq_scaling", 0.25f);
    m.insert("daq_offset", 12.5f);
    // The added 2^32 is lost when the duration is cut to 32 bits: a read of 250 samples still
    // shows 250 in its block.
    m.insert("duration", static_cast<std::uint64_t>(num_samples + (1ull << 32)));
    // Needs more than 32 bits, so a start time that was narrowed on its way would come back as 0.
    m.insert("start_time", std::uint64_t{1} << 33);
    m.insert("num_veltor_events", std::uint64_t{42});
    m.insert("sequencing_kit", std::string("SQK-1"));
    m.insert("flow_cell_product_code", std::string("FLO-1"));
    m.insert("end_reason", std::string("signal_positive"));
    // The exact integer types matter here: channel is signed and mux unsigned. The same mux value
    // stored as a signed number is refused as a key that is not found.
    m.insert("channel", std::int32_t{17});
    m.insert("mux", std::uint32_t{3});
    m.insert("run_id", std::string("run-1"));
    return read;
}

// One block as the engine sends it: its own finished message.
Message block_message(const ReadHolder& read, std::uint64_t num_samples, std::uint64_t block_index,
                      std::uint64_t num_blocks, std::uint64_t sample_offset) {
    flatbuffers::FlatBufferBuilder builder;
    // The block table has to be complete before the message is put round it, because FlatBuffers
    // does not allow one table to be started inside another. Union() drops the table's type, so
    // the content tag passed next to it must name the same type.
    const auto block = append_read_block_data(builder, read, num_samples, block_index, num_blocks, sample_offset);
    finish_message_data(builder, "conn-1", tarpon_ipc::Content_ReadBlockData, block.Union());
    return Message(builder);
}

// Tells a field that was left out from one that was stored. The generated getters return the
// default in both cases, so this looks into the table's own list of fields. The argument is one of
// the generated VT_ constants, not a field number.
bool has_field(const void* table, flatbuffers::voffset_t field) {
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

TEST(ReadSerialisation, ReadOf250SamplesGoesOutAsThreeBlocksOf100) {
    const ReadHolder read = make_read(250);
    constexpr std::uint64_t BLOCK_SIZE = 100;
    const std::uint64_t duration = 250;
    // Rounds up, so that a partly filled last block is counted: (250 + 99) / 100 is 349 / 100,
    // which gives 3.
    const std::uint64_t num_blocks = (duration + BLOCK_SIZE - 1) / BLOCK_SIZE;
    ASSERT_EQ(num_blocks, 3u);

    for (std::uint64_t i = 0; i < num_blocks; ++i) {
        SCOPED_TRACE(i);
        // Full blocks take 100 samples and the last one takes the rest: for i = 2 it is min(100,
        // 250 - 200) = 50.
        const std::uint64_t num_samples = std::min(BLOCK_SIZE, duration - i * BLOCK_SIZE);
        const Message message = block_message(read, num_samples, i, num_blocks, i * BLOCK_SIZE);
        // The same content table gives two message types, depending on whether the block is the
        // first of its read.
        EXPECT_EQ(message.get_type(), i == 0 ? PASS_FIRST_RAW_BLOCK : PASS_NEXT_RAW_BLOCK);
        const auto* block = message.get_message_data()->content_as_ReadBlockData();
        ASSERT_NE(block, nullptr);

        // FlatBuffers leaves out a number equal to its default. Block type 0 is therefore missing
        // from the first block and still reads as 0, while the later blocks store a 1.
        EXPECT_EQ(has_field(block, tarpon_ipc::ReadBlockData::VT_BLOCK_TYPE), i != 0);
        EXPECT_EQ(block->block_type(), i == 0 ? 0 : 1);
        EXPECT_EQ(block->block_index(), i);
        EXPECT_EQ(block->num_blocks(), 3u);
        // Asserted rather than expected, since the lines below go through the pointer and a null
        // would crash the test program instead of failing the test.
        ASSERT_NE(block->raw_data(), nullptr);
        ASSERT_EQ(block->raw_data()->size(), num_samples);
        for (std::uint64_t s = 0; s < num_samples; ++s) {
            // Compares with the sample's place in the whole read: sample 0 of block 1 must be
            // sample 100 of the read, which is -100.
            ASSERT_EQ(block->raw_data()->Get(static_cast<flatbuffers::uoffset_t>(s)), sample_at(i * BLOCK_SIZE + s));
        }
        // Tags and the duration travel as their low 32 bits.
        EXPECT_EQ(block->read_tag(), 5u);
        EXPECT_EQ(block->sub_tag(), 2u);
        EXPECT_EQ(block->duration(), 250u);
        EXPECT_EQ(block->split_point(), -1);
        EXPECT_FLOAT_EQ(block->daq_offset(), 12.5f);
        EXPECT_FLOAT_EQ(block->daq_scaling(), 0.25f);
        EXPECT_FLOAT_EQ(block->sampling_rate(), 5000.0f);
        EXPECT_EQ(block->read_id()->str(), "read-1");
        EXPECT_EQ(block->strand_id()->str(), "strand-1");
        // Unlike the tags and the duration, the start time keeps all its 64 bits.
        EXPECT_EQ(block->start_time(), 1ull << 33);
        EXPECT_EQ(block->num_veltor_events(), 42u);
        EXPECT_EQ(block->sequencing_kit()->str(), "SQK-1");
        EXPECT_EQ(block->flow_cell_product_code()->str(), "FLO-1");
        EXPECT_EQ(block->end_reason()->str(), "signal_positive");
        ASSERT_NE(block->duplex_pairing(), nullptr);
        EXPECT_EQ(block->duplex_pairing()->channel(), 17);
        EXPECT_EQ(block->duplex_pairing()->mux(), 3u);
        EXPECT_EQ(block->duplex_pairing()->run_id()->str(), "run-1");
        EXPECT_EQ(block->called_block(), nullptr);
        EXPECT_FALSE(block->is_duplex_parent());
        EXPECT_EQ(block->duplex_strand_1(), nullptr);
    }
}

TEST(ReadSerialisation, ReadsOfABatchShareOneMessage) {
    const ReadHolder first = make_read(150);
    ReadHolder second = make_read(0);
    // Differs from the first read's tag, whose low 32 bits are 5, so the order of the entries can
    // be checked.
    second.read_tag = 9;
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> reads;
    reads.push_back(append_read_block_data(builder, first, 150, 0, 1, 0));
    // A read of no samples writes an empty vector.
    reads.push_back(append_read_block_data(builder, second, 0, 0, 1, 0));
    // The vector of offsets is an argument, so it is written before the batch table is started.
    // Creating it while the table is open would break the builder's nesting rule.
    const auto batch = tarpon_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(reads));
    finish_message_data(builder, "conn-1", tarpon_ipc::Content_ReadBatchData, batch.Union());
    const Message message(builder);
    EXPECT_EQ(message.get_type(), PASS_READ_BATCH);
    const auto* entries = message.get_message_data()->content_as_ReadBatchData()->reads();
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ(entries->Get(0)->raw_data()->size(), 150u);
    EXPECT_EQ(entries->Get(0)->num_blocks(), 1u);
    EXPECT_EQ(entries->Get(1)->read_tag(), 9u);
    // An empty vector and a missing one are different things in FlatBuffers: a reader of this
    // entry gets a pointer to a vector of size 0, not null.
    ASSERT_NE(entries->Get(1)->raw_data(), nullptr);
    EXPECT_EQ(entries->Get(1)->raw_data()->size(), 0u);
}

TEST(ReadSerialisation, OptionalKeysMayBeAbsent) {
    ReadHolder read = make_read(120);
    // The channel alone is taken from the duplex keys. Mux and run_id stay, yet the pairing must
    // vanish, because it needs all three.
    for (const char* key : {"sequencing_kit", "flow_cell_product_code", "end_reason", "start_time",
                            "num_veltor_events", "channel"}) {
        read.metadata.remove(key);
    }
    const Message message = block_message(read, 120, 0, 1, 0);
    const auto* block = message.get_message_data()->content_as_ReadBlockData();
    using T = tarpon_ipc::ReadBlockData;
    // Two rules lead to the same result here. Missing texts and the missing pairing have a null
    // offset, which is not stored, and missing numbers become 0, which equals their default and is
    // not stored either.
    for (const auto field : {T::VT_START_TIME, T::VT_NUM_VELTOR_EVENTS, T::VT_DUPLEX_PAIRING, T::VT_SEQUENCING_KIT,
                             T::VT_FLOW_CELL_PRODUCT_CODE, T::VT_END_REASON}) {
        EXPECT_FALSE(has_field(block, field)) << field;
    }
    // The value -1 is written although the read has no key for it. That it is stored at all shows
    // that it differs from the field's default.
    EXPECT_TRUE(has_field(block, T::VT_SPLIT_POINT));
}

TEST(ReadSerialisation, BadReadsAreRefusedWithTheirKey) {
    using Change = std::function<void(ReadHolder&)>;
    // A change to an otherwise valid read of 200 samples, with the exact error text it must lead
    // to. The loop asks for the second half of the read, 100 samples from offset 100 as block 1 of
    // 2.
    struct Case {
        const char* what;
        Change change;
        const char* expected;  // nullptr: no error
    };
    const Case cases[] = {
            {"sampling_rate is read before the ids",
             [](ReadHolder& r) {
                 // With three required keys gone, the error must name the one that is looked up
                 // first. This fixes the order of the look-ups as well as the refusal itself.
                 r.metadata.remove("sampling_rate");
                 r.metadata.remove("strand_id");
                 r.metadata.remove("read_id");
             },
             "Key 'sampling_rate' not found."},
            {"daq_offset as a 64-bit float", [](ReadHolder& r) { r.metadata.insert("daq_offset", 12.5); },
             "Key 'daq_offset' not found."},
            {"sequencing_kit as a number", [](ReadHolder& r) { r.metadata.insert("sequencing_kit", 3); },
             "Key 'sequencing_kit' not found."},
            {"duration missing", [](ReadHolder& r) { r.metadata.remove("duration"); }, "Key 'duration' not found."},
            {"read_id missing", [](ReadHolder& r) { r.metadata.remove("read_id"); }, "Key 'read_id' not found."},
            {"mux as a signed number", [](ReadHolder& r) { r.metadata.insert("mux", std::int32_t{3}); },
             "Key 'mux' not found."},
            {"start_time of another type reads as 0",
             [](ReadHolder& r) { r.metadata.insert("start_time", std::int32_t{7}); }, nullptr},
            {"two of the three duplex keys", [](ReadHolder& r) { r.metadata.remove("run_id"); }, nullptr},
            {"no raw data", [](ReadHolder& r) { r.datasets.erase(dataset::raw_data); }, "map::at"},
            {"raw data of bytes",
             [](ReadHolder& r) { r.datasets[dataset::raw_data].own(std::vector<std::uint8_t>(500, 1)); },
             "Invalid array type requested."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadHolder read = make_read(200);
        c.change(read);
        // A new builder for each case, because a refused read may already have written its samples
        // or texts before the error was thrown.
        flatbuffers::FlatBufferBuilder builder;
        try {
            append_read_block_data(builder, read, 100, 1, 2, 100);
            // Reached when nothing was thrown, so a case that names an error fails here instead of
            // passing silently.
            EXPECT_EQ(c.expected, nullptr);
        } catch (const std::exception& error) {
            ASSERT_NE(c.expected, nullptr) << error.what();
            // The whole text is compared. For missing raw data it is the wording of the standard
            // library's own map look-up, so that case depends on the library in use.
            EXPECT_STREQ(error.what(), c.expected);
        }
    }

    // Without the duplex key the block has no pairing; with start_time of
    // another type it has no start time.
    ReadHolder partial = make_read(100);
    partial.metadata.remove("run_id");
    partial.metadata.insert("start_time", std::int32_t{7});
    const Message message = block_message(partial, 100, 0, 1, 0);
    const auto* block = message.get_message_data()->content_as_ReadBlockData();
    EXPECT_EQ(block->duplex_pairing(), nullptr);
    EXPECT_FALSE(has_field(block, tarpon_ipc::ReadBlockData::VT_START_TIME));
}

TEST(ReadSerialisation, SamplesBeyondTheRawDataAreRefused) {
    const ReadHolder read = make_read(250);
    struct Case {
        std::uint64_t num_samples;
        std::uint64_t sample_offset;
        bool fits;
    };
    // The limit is 250 samples: 50 from 200 ends exactly there, and no samples from 250 is still
    // allowed. In the two wrapping cases the sum of count and offset would come to 89 and to 0,
    // which both look as if they were in range.
    const Case cases[] = {
            {50, 200, true},
            {0, 250, true},
            {51, 200, false},
            {1, 250, false},
            {100, ~std::uint64_t{0} - 10, false},  // the sum would wrap round
            {~std::uint64_t{0}, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.num_samples) + " at " + std::to_string(c.sample_offset));
        flatbuffers::FlatBufferBuilder builder;
        if (c.fits) {
            EXPECT_NO_THROW(append_read_block_data(builder, read, c.num_samples, 1, 2, c.sample_offset));
        } else {
            EXPECT_THROW(append_read_block_data(builder, read, c.num_samples, 1, 2, c.sample_offset),
                         std::out_of_range);
        }
    }
}

// The block writer as first written, one look-up per use of a key through
// the map's public calls: the oracle for the writer's bytes and errors.
namespace reference {

using quarl::data_wrappers::v2::Metadata;

// Never fails for a missing key or for a value of another type: both give zero. The pointer is
// tested as well as the result of extract, so nothing is read through it unless a value was found.
template <typename T>
T optional_or_zero(const Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    return metadata.extract(key, value) && value != nullptr ? *value : T{};
}

// Stricter than optional_or_zero. A missing key gives a null offset, which leaves the field out,
// but a key that holds something other than text throws through required. An empty text counts as
// present and is written as an empty string.
flatbuffers::Offset<flatbuffers::String> optional_text(flatbuffers::FlatBufferBuilder& builder,
                                                       const Metadata& metadata, const std::string& key) {
    if (!metadata.exists(key)) {
        return 0;
    }
    return builder.CreateString(metadata.required<std::string>(key));
}

// The order of the steps is part of the result. FlatBuffers lays out data in the order it is
// created, so swapping two strings changes the bytes, and swapping two required look-ups changes
// which key an error names when both are bad. Edit it only together with the writer it is compared
// with.
flatbuffers::Offset<tarpon_ipc::ReadBlockData> append_read_block_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      const ReadHolder& read,
                                                                      std::uint64_t num_samples,
                                                                      std::uint64_t block_index,
                                                                      std::uint64_t num_blocks,
                                                                      std::uint64_t sample_offset) {
    const auto samples = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
    // The offset is checked first, so the subtraction cannot go below zero and wrap. With 250
    // samples and offset 200 there are 50 left, so a request for 51 is refused.
    if (sample_offset > samples.size || num_samples > samples.size - sample_offset) {
        throw std::out_of_range("beyond the raw data");
    }
    std::int16_t* block_samples = nullptr;
    const auto raw = builder.CreateUninitializedVector(static_cast<std::size_t>(num_samples), &block_samples);
    // The pointer leads into the builder's own buffer. The samples must be copied before anything
    // else is created, since the buffer may move when it grows.
    for (std::uint64_t i = 0; i < num_samples; ++i) {
        block_samples[i] = samples.data[sample_offset + i];
    }
    const Metadata& m = read.metadata;
    const auto kit = optional_text(builder, m, "sequencing_kit");
    const auto flow_cell = optional_text(builder, m, "flow_cell_product_code");
    const auto end_reason = optional_text(builder, m, "end_reason");
    flatbuffers::Offset<tarpon_ipc::DuplexPairingData> duplex = 0;
    // Presence decides whether there is a pairing, and types are looked at only afterwards. One
    // missing key means no pairing, even if another of the three has the wrong type.
    if (m.exists("channel") && m.exists("mux") && m.exists("run_id")) {
        // Read in the order run_id, mux, channel. If mux and channel both have the wrong type, the
        // error therefore names mux.
        const std::string& run_id = m.required<std::string>("run_id");
        const std::uint32_t mux = m.required<std::uint32_t>("mux");
        const std::int32_t channel = m.required<std::int32_t>("channel");
        duplex = tarpon_ipc::CreateDuplexPairingData(builder, channel, mux, builder.CreateString(run_id));
    }
    const float sampling_rate = m.required<float>("sampling_rate");
    // These two cannot throw, so their place between the required keys has no effect on which
    // error is reported.
    const auto num_veltor_events = optional_or_zero<std::uint64_t>(m, "num_veltor_events");
    const auto start_time = optional_or_zero<std::uint64_t>(m, "start_time");
    // Each text is looked up and written before the next look-up, and strand_id comes before
    // read_id in both the bytes and the errors.
    const auto strand_id = builder.CreateString(m.required<std::string>("strand_id"));
    const auto read_id = builder.CreateString(m.required<std::string>("read_id"));
    const float daq_scaling = m.required<float>("daq_scaling");
    const float daq_offset = m.required<float>("daq_offset");
    const auto duration = m.required<std::uint64_t>("duration");
    // The casts keep the low 32 bits of the tags, indexes and duration. Block type is 0 for the
    // first block and 1 for any later one, and null offsets leave their fields out.
    return tarpon_ipc::CreateReadBlockData(
            builder, block_index != 0 ? 1 : 0, static_cast<std::uint32_t>(read.read_tag),
            static_cast<std::uint32_t>(block_index), static_cast<std::uint32_t>(num_blocks),
            static_cast<std::uint32_t>(duration), daq_offset, daq_scaling, read_id, raw, 0,
            static_cast<std::uint32_t>(read.sub_tag), strand_id, start_time, num_veltor_events, sampling_rate, duplex,
            0, 0, false, kit, flow_cell, end_reason, -1);
}

}  // namespace reference

// The finished bytes of a batch message holding `read` twice (so that the
// second entry shares the first's tables where it can), or the error text
// with its kind.
using BlockWriter = flatbuffers::Offset<tarpon_ipc::ReadBlockData> (*)(flatbuffers::FlatBufferBuilder&,
                                                                        const ReadHolder&, std::uint64_t,
                                                                        std::uint64_t, std::uint64_t, std::uint64_t);
std::string written_or_error(BlockWriter write, const ReadHolder& read, std::uint64_t num_samples,
                             std::uint64_t block_index, std::uint64_t sample_offset) {
    try {
        flatbuffers::FlatBufferBuilder builder;
        std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> blocks;
        blocks.push_back(write(builder, read, num_samples, block_index, 4, sample_offset));
        blocks.push_back(write(builder, read, num_samples, block_index, 4, sample_offset));
        const auto batch = tarpon_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(blocks));
        finish_message_data(builder, "conn-1", tarpon_ipc::Content_ReadBatchData, batch.Union());
        // The size is passed explicitly because the buffer holds zero bytes, at which a plain C
        // string would end.
        return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    } catch (const std::out_of_range& error) {
        // The text of a range error on the samples is the writer's own.
        const std::string text = error.what();
        // Texts that start with "Key '" and the map's own error are kept as they are. Any other
        // range error becomes "samples", so the two writers may word that refusal differently and
        // still match.
        return "out_of_range: " + (text.rfind("Key '", 0) == 0 || text == "map::at" ? text : "samples");
    } catch (const std::runtime_error& error) {
        // The two exception types are unrelated, so the prefix also checks the kind of error. An
        // exception of another kind is not caught here and fails the test.
        return std::string("runtime_error: ") + error.what();
    }
}

// Every key the block writer reads, each missing or of another type, alone
// and two at a time (the first failing key in the writer's order must name
// the error), and the raw data missing, of bytes or too short: the bytes and
// errors match the reference writer's.
TEST(ReadSerialisation, BlocksMatchTheReferenceWriterByteForByte) {
    using Change = std::function<void(ReadHolder&)>;
    struct Fault {
        std::string what;
        Change change;
    };
    std::vector<Fault> faults;
    // The 14 keys with three changes each give 42 faults, and the four added below make 46. Taken
    // alone and in pairs that is 46 * 47 / 2 = 1081 reads.
    const std::vector<std::string> keys = {"sequencing_kit", "flow_cell_product_code", "end_reason", "channel",
                                           "mux", "run_id", "sampling_rate", "num_veltor_events", "start_time",
                                           "strand_id", "read_id", "daq_scaling", "daq_offset", "duration"};
    for (const auto& key : keys) {
        faults.push_back({key + " missing", [key](ReadHolder& r) {
                              // A fault on its own is applied twice by the loop below, so the key
                              // may already be gone at the second call.
                              if (r.metadata.exists(key)) {
                                  r.metadata.remove(key);
                              }
                          }});
        // No key is stored as a double, so this is a wrong type for all of them, including those
        // that hold a 32-bit float.
        faults.push_back({key + " as a double", [key](ReadHolder& r) { r.metadata.insert(key, 2.5); }});
        // For the keys that hold text this changes only the value and the read stays valid. For
        // the numeric keys it is another wrong type.
        faults.push_back(
                {key + " as a text", [key](ReadHolder& r) { r.metadata.insert(key, std::string("text")); }});
    }
    faults.push_back({"no raw data", [](ReadHolder& r) { r.datasets.erase(dataset::raw_data); }});
    // Indexing creates the entry if it is not there. When paired with the fault that removes the
    // raw data, this one puts back data of the wrong type.
    faults.push_back({"raw data of bytes",
                      [](ReadHolder& r) { r.datasets[dataset::raw_data].own(std::vector<std::uint8_t>(500, 1)); }});
    // The check asks for 100 samples from offset 100, and with 150 samples only 50 are left.
    faults.push_back({"raw data too short",
                      [](ReadHolder& r) { r.datasets[dataset::raw_data] = int16_dataset(std::vector<std::int16_t>(150)); }});
    // Changes the lengths rather than the types: a long text shifts the layout and its padding,
    // and an empty one must still be written instead of being treated as missing.
    faults.push_back({"long texts", [](ReadHolder& r) {
                          r.metadata.insert("read_id", std::string(100, 'r'));
                          r.metadata.insert("end_reason", std::string());
                      }});

    const auto check = [](const ReadHolder& read, const std::string& what) {
        SCOPED_TRACE(what);
        // Both values are needed because block type 0 is left out of the table and 1 is stored,
        // which gives two different table layouts.
        for (const std::uint64_t block_index : {0, 1}) {
            const std::string expected = written_or_error(&reference::append_read_block_data, read, 100,
                                                          block_index, 100);
            EXPECT_EQ(written_or_error(&append_read_block_data, read, 100, block_index, 100), expected);
        }
    };
    check(make_read(200), "a full read");
    for (std::size_t i = 0; i < faults.size(); ++i) {
        // Starting at j = i covers each single fault as well as each pair once. The faults are
        // applied in list order, so when both touch the same key the later one decides.
        for (std::size_t j = i; j < faults.size(); ++j) {
            ReadHolder read = make_read(200);
            faults[i].change(read);
            faults[j].change(read);
            check(read, faults[i].what + (i == j ? "" : ", " + faults[j].what));
        }
    }
    // A read without metadata, and one of no samples.
    ReadHolder bare = make_read(200);
    // The raw data is still there, so the first thing to fail is the first required key,
    // sampling_rate.
    bare.metadata.clear();
    check(bare, "no metadata");
    const ReadHolder empty = make_read(0);
    EXPECT_EQ(written_or_error(&append_read_block_data, empty, 0, 0, 0),
              written_or_error(&reference::append_read_block_data, empty, 0, 0, 0));
}

// The finished bytes of a batch message of `reads`, written read by read or
// all at once, or the error text.
std::string batch_written_or_error(const std::vector<ReadHolder>& reads, bool all_at_once) {
    try {
        flatbuffers::FlatBufferBuilder builder;
        std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> blocks;
        if (all_at_once) {
            // The pointers lead into the caller's vector, which is constant and outlives the call.
            std::vector<const ReadHolder*> pointers;
            std::vector<std::uint64_t> durations;
            for (const auto& read : reads) {
                pointers.push_back(&read);
                // Fewer than the 150 samples in each read of a batch, so both ways write the first
                // 100. The other branch passes the same count as block 0 of 1 from offset 0.
                durations.push_back(100);
            }
            blocks = append_read_batch_data(builder, pointers, durations);
        } else {
            for (const auto& read : reads) {
                blocks.push_back(append_read_block_data(builder, read, 100, 0, 1, 0));
            }
        }
        const auto batch = tarpon_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(blocks));
        finish_message_data(builder, "conn-1", tarpon_ipc::Content_ReadBatchData, batch.Union());
        return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    } catch (const std::exception& error) {
        return std::string("error: ") + error.what();
    }
}

// A batch walks the metadata of several reads side by side: across and
// inside those groups, each read is written as it would be alone, and the
// first read that cannot be written names the error.
TEST(ReadSerialisation, ABatchIsWrittenAsItsReadsOneByOne) {
    using Change = std::function<void(ReadHolder&)>;
    // Metadata shapes cycled through the batch: keys before, between and
    // after the ones written, optional keys absent, and no metadata at all.
    const std::vector<Change> shapes = {
            [](ReadHolder&) {},
            [](ReadHolder& r) {
                r.metadata.insert("aaa", 1);
                // Sorts between daq_offset and daq_scaling, so a walk through sorted keys has to
                // step over it without losing its place.
                r.metadata.insert("daq_p", std::string("between"));
                r.metadata.insert("zzz", 2.0);
            },
            [](ReadHolder& r) {
                for (const char* key : {"channel", "end_reason", "start_time", "strand_id"}) {
                    r.metadata.remove(key);
                }
                // Puts back the required key removed above, now with a longer text. The read stays
                // valid, but without channel it has no pairing.
                r.metadata.insert("strand_id", std::string(40, 's'));
            },
            [](ReadHolder& r) {
                // Channel and mux remain without run_id, so the pairing must be left out. The
                // empty kit name, in contrast, is still written.
                r.metadata.remove("run_id");
                r.metadata.insert("sequencing_kit", std::string());
            },
    };
    const auto make_batch = [&](std::size_t count) {
        std::vector<ReadHolder> reads;
        for (std::size_t i = 0; i < count; ++i) {
            reads.push_back(make_read(150));
            // Tag and read id are different for each read, so an entry that was mixed up with its
            // neighbour cannot give matching bytes.
            reads.back().read_tag = i;
            reads.back().metadata.insert("read_id", "read-" + std::to_string(i));
            shapes[i % shapes.size()](reads.back());
        }
        return reads;
    };
    // Covers an empty batch, a single read and larger ones. With 37 reads the four shapes are used
    // nine times over and the last read, number 36, has shape 0 again.
    for (const std::size_t count : {0, 1, 16, 17, 37}) {
        SCOPED_TRACE(count);
        const auto reads = make_batch(count);
        const std::string expected = batch_written_or_error(reads, false);
        // Two equal error texts would also compare as equal, so the expected side must first be
        // shown to be a real message.
        ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << expected;
        EXPECT_EQ(batch_written_or_error(reads, true), expected);
    }

    struct Fault {
        const char* what;
        Change change;
        const char* error;
    };
    const Fault faults[] = {
            {"sampling_rate missing", [](ReadHolder& r) { r.metadata.remove("sampling_rate"); },
             "error: Key 'sampling_rate' not found."},
            {"mux as a signed number",
             [](ReadHolder& r) {
                 // The shapes can remove channel or run_id: read 15 has shape 3 and no run_id.
                 // Without these two lines it would have no pairing, and its mux would not be
                 // looked at.
                 r.metadata.insert("channel", std::int32_t{1});
                 r.metadata.insert("run_id", std::string("run"));
                 r.metadata.insert("mux", std::int32_t{3});
             },
             "error: Key 'mux' not found."},
            {"daq_offset as a 64-bit float", [](ReadHolder& r) { r.metadata.insert("daq_offset", 12.5); },
             "error: Key 'daq_offset' not found."},
            {"no metadata", [](ReadHolder& r) { r.metadata.clear(); }, "error: Key 'sampling_rate' not found."},
            {"no raw data", [](ReadHolder& r) { r.datasets.erase(dataset::raw_data); }, "error: map::at"},
    };
    // A fault at one read and another at a later one: the earlier names the error.
    for (const std::size_t first : {0, 15, 16, 36}) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::to_string(first) + ": " + fault.what);
            auto reads = make_batch(37);
            fault.change(reads[first]);
            // Read 36 is the last of the 37, so it has no later read to spoil and is tested with
            // its own fault alone.
            if (first + 1 < reads.size()) {
                reads.back().metadata.remove("duration");
            }
            EXPECT_EQ(batch_written_or_error(reads, true), fault.error);
            // Writing read by read stops at the first bad read by its nature. The batch writer
            // must report that same read, even if it looks at several at a time.
            EXPECT_EQ(batch_written_or_error(reads, false), fault.error);
        }
    }
}

// Calls the pairing writer directly, without a block round it. A null offset means that the read
// has no pairing, and otherwise the pairing becomes the root of the buffer and is read back.
TEST(ReadSerialisation, DuplexPairingAlone) {
    using Change = std::function<void(ReadHolder&)>;
    struct Case {
        const char* what;
        Change change;
        const char* expected;  // "pairing", "none" or the error text
    };
    const Case cases[] = {
            {"all three keys", [](ReadHolder&) {}, "pairing"},
            {"keys around them", [](ReadHolder& r) {
                 // Near misses of the real names, one shorter and two longer, so a look-up that
                 // compares only part of a key would pick the wrong entry.
                 r.metadata.insert("channel_", 1);
                 r.metadata.insert("mu", 1);
                 r.metadata.insert("run_id_", 1);
                 r.metadata.insert("zzz", 1);
             },
             "pairing"},
            {"no mux", [](ReadHolder& r) { r.metadata.remove("mux"); }, "none"},
            {"no run_id, channel of another type",
             [](ReadHolder& r) {
                 // The missing run_id settles the matter before any type is checked, so the wrong
                 // type of channel is not an error here.
                 r.metadata.remove("run_id");
                 r.metadata.insert("channel", 1.0);
             },
             "none"},
            {"mux and channel of another type",
             [](ReadHolder& r) {
                 // With all three keys present the types do count, and mux is checked before
                 // channel. The plain 3 is a signed int, not the unsigned type that is required.
                 r.metadata.insert("mux", 3);
                 r.metadata.insert("channel", 1.0);
             },
             "Key 'mux' not found."},
            {"run_id of another type", [](ReadHolder& r) { r.metadata.insert("run_id", 5); },
             "Key 'run_id' not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadHolder read = make_read(10);
        c.change(read);
        flatbuffers::FlatBufferBuilder builder;
        try {
            const auto offset = append_duplex_metadata(builder, read);
            if (offset.IsNull()) {
                EXPECT_STREQ(c.expected, "none");
                // There is nothing to finish or to read back for a null offset.
                continue;
            }
            EXPECT_STREQ(c.expected, "pairing");
            builder.Finish(offset);
            const auto* pairing = flatbuffers::GetRoot<tarpon_ipc::DuplexPairingData>(builder.GetBufferPointer());
            EXPECT_EQ(pairing->channel(), 17);
            EXPECT_EQ(pairing->mux(), 3u);
            EXPECT_EQ(pairing->run_id()->str(), "run-1");
        } catch (const std::out_of_range& error) {
            EXPECT_STREQ(error.what(), c.expected);
        }
    }
}

// Needs no data sets, because everything is taken from the metadata. Most of the possible keys are
// left out on purpose to show what a missing one turns into.
TEST(ReadSerialisation, BarcodingResultsFromMetadata) {
    ReadHolder read;
    auto& m = read.metadata;
    m.insert("barcode_kit", std::string("KIT-1"));
    m.insert("barcode_arrangement", std::string("barcode07"));
    m.insert("barcode_score", 88.5f);
    m.insert("trim_front", std::int32_t{30});
    m.insert("trim_rear", std::int64_t{40});  // another type: reads as 0
    m.insert("barcode_front_score", 90.0f);
    m.insert("barcode_front_begin_index", std::int32_t{5});
    m.insert("barcode_front_foundseq_length", std::int32_t{24});
    m.insert("barcode_rear_end_index", std::int32_t{1900});

    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(append_barcoding_arrangements(builder, read));
    const auto* results = flatbuffers::GetRoot<tarpon_ipc::BarcodeArrangementResults>(builder.GetBufferPointer());
    EXPECT_EQ(results->barcode_kit()->str(), "KIT-1");
    EXPECT_EQ(results->barcode_arrangement()->str(), "barcode07");
    // A missing text is written as an empty string here, so it can be read without a null check.
    // The block writer leaves such fields out instead.
    EXPECT_EQ(results->barcode_variant()->str(), "");
    EXPECT_FLOAT_EQ(results->barcode_score(), 88.5f);
    EXPECT_EQ(results->trim_front(), 30);
    EXPECT_EQ(results->trim_rear(), 0);
    EXPECT_EQ(results->front()->text()->str(), "");
    EXPECT_FLOAT_EQ(results->front()->score(), 90.0f);
    // The front index comes from the begin index of the front barcode, while the rear index below
    // comes from the end index of the rear one.
    EXPECT_EQ(results->front()->index(), 5);
    EXPECT_EQ(results->front()->foundseq_length(), 24);
    EXPECT_EQ(results->rear()->index(), 1900);
    EXPECT_FLOAT_EQ(results->rear()->score(), 0.0f);
}

// Two alignments: the first with two BED hits, the second with none.
ReadHolder aligned_read() {
    DataTable table = interfaces::ReadAlignmentHelper::create_alignment_table(2);
    // Columns are found in two steps, from the name to a position and from there to the field,
    // which holds the byte offset inside a record and the width of the column.
    const auto& genome = table.fields.at(table.index.at("Genome"));
    // Copies the four letters without a closing zero. The name ends there because the rest of the
    // column is zero.
    std::memcpy(table.data.data() + genome.offset, "chr1", 4);
    // A name filling the whole column has no zero byte of its own.
    std::memset(table.data.data() + table.record_size + genome.offset, 'G', genome.size);
    table.view_field<std::uint8_t>("Direction")[0] = '+';
    table.view_field<std::uint8_t>("Direction")[1] = '-';
    table.view_field<std::int32_t>("GenomeStart")[0] = 100;
    table.view_field<std::int32_t>("GenomeEnd")[1] = 900;
    table.view_field<std::int32_t>("NumCorrect")[0] = 77;
    table.view_field<float>("Identity")[1] = 0.5f;
    // The second row is left at 0, so both BED lines belong to the first row.
    table.view_field<std::int32_t>("BedHits")[0] = 2;
    table.view_field<std::int32_t>("MappingQuality")[0] = 60;
    table.view_field<std::uint8_t>("IsSupplementary")[1] = 1;
    ReadHolder read;
    // The table is moved away here, so all writes to its columns have to come before this line.
    read.datasets[dataset::align_results].own(std::move(table));
    // One SAM line for each row, in row order and separated by line breaks. The BED lines are
    // handed out by the hit count of each row: two to the first and none to the second.
    read.metadata.insert("alignment_sam_record", std::string("sam-one\nsam-two"));
    read.metadata.insert("alignment_bed_lines", std::string("bed-a\nbed-b\n"));
    return read;
}

TEST(ReadSerialisation, AlignmentResultsRowByRow) {
    const ReadHolder read = aligned_read();
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(append_alignment_results(builder, read));
    // The root is a vector of tables rather than a table. GetRoot follows the first offset to
    // whatever type it is given, so the type named here must be the one that was written.
    const auto* alignments =
            flatbuffers::GetRoot<flatbuffers::Vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>>>(
                    builder.GetBufferPointer());
    ASSERT_EQ(alignments->size(), 2u);
    const auto* first = alignments->Get(0);
    EXPECT_EQ(first->genome()->str(), "chr1");
    EXPECT_EQ(first->direction(), '+');
    EXPECT_EQ(first->genome_start(), 100);
    EXPECT_EQ(first->num_correct(), 77);
    EXPECT_EQ(first->mapping_quality(), 60);
    EXPECT_EQ(first->sam_record()->str(), "sam-one");
    EXPECT_EQ(first->bed_hits(), 2);
    // The lines of one row are joined into one text, and each keeps its line break.
    EXPECT_EQ(first->bed_lines()->str(), "bed-a\nbed-b\n");
    const auto* second = alignments->Get(1);
    // The full column width of 253 characters comes back, so the reader stops at the end of the
    // column and does not run on into the next field.
    EXPECT_EQ(second->genome()->str(), std::string(253, 'G'));
    EXPECT_EQ(second->direction(), '-');
    EXPECT_EQ(second->genome_end(), 900);
    EXPECT_FLOAT_EQ(second->identity(), 0.5f);
    EXPECT_TRUE(second->is_supplementary());
    EXPECT_FALSE(second->is_secondary());
    EXPECT_EQ(second->sam_record()->str(), "sam-two");
    // A row without hits has an empty text, not a null one.
    EXPECT_EQ(second->bed_lines()->str(), "");

    flatbuffers::FlatBufferBuilder unaligned_builder;
    // A read without alignment results gives a null offset instead of an empty vector, which lets
    // the caller leave the field out.
    EXPECT_TRUE(append_alignment_results(unaligned_builder, ReadHolder()).IsNull());
}

// GoogleTest runs suites whose name ends in DeathTest before the others, because such tests start
// a child process and are best run before any threads exist.
TEST(ReadSerialisationDeathTest, BedHitWithoutItsLineEndsTheProcess) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    ReadHolder read = aligned_read();
    // Replaces the two lines with one while the first row still counts two hits, so the second hit
    // finds no line left.
    read.metadata.insert("alignment_bed_lines", std::string("bed-a\n"));
    flatbuffers::FlatBufferBuilder builder;
    // The call runs in a child process, so its end does not stop the test program. The pattern is
    // matched against what the child wrote to standard error, and it allows for any line number
    // and any number of leading "../" in the path.
    EXPECT_DEATH(append_alignment_results(builder, read),
                 "Contract violation\\. BED hit without a corresponding BED line: bed-a\n\n"
                 "(\\.\\./)*ipc_tools/fbbuilder_read_helper\\.cpp:[0-9]+ \"!bed_line.empty\\(\\)\"");
}

}  // namespace
