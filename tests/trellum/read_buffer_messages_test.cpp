// The wire messages that carry reads: how a read is cut into block messages,
// what a batch message holds, and the envelope around both.

#include "trellum/read_message_builder.h"

#include "common/logger_utils.h"
#include "ipc_tools/request_broker.h"
#include "testing/stand_in_server.h"

#include "read_buffer_test_reads.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace read_buffer_test;
using interfaces::ReadHolder;
using trellum::build_batch_message;
using trellum::build_block_messages;

// The samples of a block are the read's samples from `first` on.
void expect_samples(const tarpon_ipc::ReadBlockData* block, std::uint64_t read_tag, std::uint64_t first,
                    std::uint64_t count) {
    // A fatal assertion leaves only this helper, so the calling test goes on after a failure here.
    // The null and size checks come first because the loop reads `count` samples and must not run
    // past the vector.
    ASSERT_NE(block->raw_data(), nullptr);
    ASSERT_EQ(block->raw_data()->size(), count);
    for (std::uint64_t i = 0; i < count; ++i) {
        ASSERT_EQ(block->raw_data()->Get(static_cast<flatbuffers::uoffset_t>(i)), sample_value(read_tag, first + i))
                << "sample " << i;
    }
}

TEST(ReadBlockMessages, CutsAReadIntoBlocksOfAtMostTheBlockSize) {
    // `block_sizes` lists the expected sample count of each message in order, so its length is
    // also the expected number of messages.
    struct Case {
        std::uint64_t num_samples;
        std::uint64_t block_size;
        std::vector<std::uint64_t> block_sizes;
    };
    // The cases sit around the block boundary: 100 samples at block size 100 give one full block
    // and no empty one after it, while 101 leave a last block of a single sample. A read without
    // samples gives no messages at all, not one empty block.
    const Case cases[] = {
            {250, 100, {100, 100, 50}},
            {100, 100, {100}},
            {101, 100, {100, 1}},
            {99, 100, {99}},
            {0, 100, {}},
            {7, 1, {1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.num_samples) + " samples, block size " + std::to_string(c.block_size));
        const ReadHolder read = make_read(7, c.num_samples);
        const auto messages = build_block_messages(read, c.block_size, "conn-1");
        ASSERT_EQ(messages.size(), c.block_sizes.size());
        // Running offset of the current block within the read. For 250 samples at block size 100
        // it takes the values 0, 100 and 200, so a block that repeated or skipped samples would
        // fail the value comparison.
        std::uint64_t first = 0;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            EXPECT_TRUE(trellum::is_sendable(messages[i]));
            // The message type depends on position alone: a read that fits in one block is sent as
            // a first block, with no separate type for a last or only one.
            EXPECT_EQ(messages[i].get_type(), i == 0 ? ipc_tools::PASS_FIRST_RAW_BLOCK : ipc_tools::PASS_NEXT_RAW_BLOCK);
            EXPECT_EQ(client_id_of(messages[i]), "conn-1");
            const auto* block = block_of(messages[i]);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block->block_type(), i == 0 ? 0 : 1);
            EXPECT_EQ(block->block_index(), i);
            // Block count and duration describe the whole read in every block. The 50-sample tail
            // of the 250-sample read still says 3 blocks and a duration of 250; its own length
            // shows only in the size of its sample vector.
            EXPECT_EQ(block->num_blocks(), messages.size());
            EXPECT_EQ(block->duration(), c.num_samples);
            EXPECT_EQ(block->read_tag(), 7u);
            expect_samples(block, 7, first, c.block_sizes[i]);
            first += c.block_sizes[i];
        }
    }
}

TEST(ReadBlockMessages, EveryBlockCarriesTheReadsMetadata) {
    // The tag needs more than 32 bits, so the narrowing shows: 2^32 + 9 arrives as 9.
    ReadHolder read = make_read((1ull << 32) + 9, 250);
    read.sub_tag = 3;
    read.metadata.insert("num_veltor_events", std::uint64_t{77});
    read.metadata.insert("sequencing_kit", std::string("kit-1"));
    read.metadata.insert("flow_cell_product_code", std::string("fc-1"));
    read.metadata.insert("end_reason", std::string("signal_positive"));
    // The integer types are spelled out because metadata is looked up by type as well as by key. A
    // value stored under another type counts as missing, as the `read_id` case further down shows.
    read.metadata.insert("channel", std::int32_t{12});
    read.metadata.insert("mux", std::uint32_t{2});
    read.metadata.insert("run_id", std::string("run-1"));

    // 250 samples at block size 100 give three messages, so the loop also covers the blocks after
    // the first, which must repeat the metadata in full.
    const auto messages = build_block_messages(read, 100, "conn-2");
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& message : messages) {
        const auto* block = block_of(message);
        // The wire carries the low 32 bits of the tags.
        EXPECT_EQ(block->read_tag(), 9u);
        EXPECT_EQ(block->sub_tag(), 3u);
        EXPECT_EQ(block->read_id()->str(), read.metadata.get<read_data::read_id>());
        EXPECT_EQ(block->strand_id()->str(), read.metadata.get<read_data::strand_id>());
        EXPECT_FLOAT_EQ(block->sampling_rate(), 4000.0f);
        EXPECT_FLOAT_EQ(block->daq_scaling(), 0.5f);
        EXPECT_FLOAT_EQ(block->daq_offset(), 3.0f);
        // Unlike the tags, the start time keeps its upper bits: the expected value is above 2^32.
        EXPECT_EQ(block->start_time(), 1009u + (1ull << 32));
        EXPECT_EQ(block->num_veltor_events(), 77u);
        EXPECT_EQ(block->sequencing_kit()->str(), "kit-1");
        EXPECT_EQ(block->flow_cell_product_code()->str(), "fc-1");
        EXPECT_EQ(block->end_reason()->str(), "signal_positive");
        // The pairing table is there because channel, mux and run id were all inserted above. The
        // assertion is fatal since the next lines dereference the pointer.
        ASSERT_NE(block->duplex_pairing(), nullptr);
        EXPECT_EQ(block->duplex_pairing()->channel(), 12);
        EXPECT_EQ(block->duplex_pairing()->mux(), 2u);
        EXPECT_EQ(block->duplex_pairing()->run_id()->str(), "run-1");
        // Nothing set on this read concerns splitting, called data or duplex strands, so these
        // fields must hold -1, null and false.
        EXPECT_EQ(block->split_point(), -1);
        EXPECT_EQ(block->called_block(), nullptr);
        EXPECT_EQ(block->duplex_strand_1(), nullptr);
        EXPECT_EQ(block->duplex_strand_2(), nullptr);
        EXPECT_FALSE(block->is_duplex_parent());
    }
}

TEST(ReadBlockMessages, DuplexPairingOnlyWithChannelMuxAndRunId) {
    ReadHolder read = make_read(1, 100);
    // Two of the three pairing keys are set and the run id is left out. The block must then have
    // no pairing at all, not one that is partly filled.
    read.metadata.insert("channel", std::int32_t{12});
    read.metadata.insert("mux", std::uint32_t{2});
    const auto messages = build_block_messages(read, 100, "conn");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(block_of(messages[0])->duplex_pairing(), nullptr);
}

TEST(ReadBlockMessages, WithoutAConnectionIdTheEnvelopeHasNoClientId) {
    const auto messages = build_block_messages(make_read(1, 100), 100, "");
    ASSERT_EQ(messages.size(), 1u);
    // The field is read directly because `client_id_of` turns a null id into an empty string and
    // would hide the difference between an absent id and an empty one.
    EXPECT_EQ(root(messages[0])->client_id(), nullptr);
    const auto version = messages[0].get_protocol_version();
    EXPECT_EQ(version.major_version(), 23u);
    EXPECT_EQ(version.minor_version(), 0u);
    EXPECT_EQ(version.patch_version(), 0u);
}

TEST(ReadBlockMessages, AReadThatCannotBeWrittenThrows) {
    // A duration beyond the samples held would send memory that is not the read's.
    EXPECT_THROW(build_block_messages(make_read(1, 150, 250), 100, "conn"), std::out_of_range);
    // The first read is valid and the second claims 101 samples while holding 100. One bad read
    // makes the whole batch throw, even when it is over by a single sample.
    EXPECT_THROW(build_batch_message([] {
                     std::vector<ReadHolder> batch;
                     batch.push_back(make_read(1, 100));
                     batch.push_back(make_read(2, 100, 101));
                     return batch;
                 }(),
                                     "conn"),
                 std::out_of_range);

    ReadHolder without_duration = make_read(1, 100);
    // This drops every key at once, yet the error names `duration`, so that is the missing key
    // reported first.
    without_duration.metadata = quarl::data_wrappers::v2::Metadata();
    // The exception is caught by hand because its text matters: it has to name the key. `FAIL`
    // covers the case where the call returns normally.
    try {
        build_block_messages(without_duration, 100, "conn");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key 'duration' not found.");
    }

    ReadHolder without_read_id = make_read(1, 100);
    // The key is present but now holds an integer. The typed lookup for text does not match it,
    // and the error is the same as for an absent key.
    without_read_id.metadata.insert("read_id", 5);
    try {
        build_block_messages(without_read_id, 100, "conn");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key 'read_id' not found.");
    }
}

TEST(ReadBlockMessagesDeathTest, ABlockSizeOfZeroIsAContractViolation) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // The statement runs in a child process, which must die and leave matching text on standard
    // error. The pattern is a regular expression, hence the escaped full stops.
    EXPECT_DEATH(build_block_messages(make_read(1, 100), 0, "conn"),
                 "Contract violation\\. The block size of read messages must be at least one sample\\.");
}

TEST(ReadBatchMessage, CarriesEveryReadWholeInBatchOrder) {
    std::vector<ReadHolder> batch;
    batch.push_back(make_read(11, 100));
    batch.push_back(make_read(12, 200));
    batch.push_back(make_read(13, 300));

    const auto message = build_batch_message(batch, "conn-3");
    EXPECT_TRUE(trellum::is_sendable(message));
    EXPECT_EQ(message.get_type(), ipc_tools::PASS_READ_BATCH);
    EXPECT_EQ(client_id_of(message), "conn-3");
    const auto* content = root(message)->content_as_ReadBatchData();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->batch_type(), 0);
    ASSERT_NE(content->reads(), nullptr);
    ASSERT_EQ(content->reads()->size(), 3u);
    // The reads have 100, 200 and 300 samples, and no block size is passed for a batch. Each read
    // is therefore a single block, index 0 of 1, whatever its length, and position `i` must match
    // the order of the input vector.
    for (flatbuffers::uoffset_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        const auto* block = content->reads()->Get(i);
        const ReadHolder& read = batch[i];
        EXPECT_EQ(block->read_tag(), read.read_tag);
        EXPECT_EQ(block->block_type(), 0);
        EXPECT_EQ(block->block_index(), 0u);
        EXPECT_EQ(block->num_blocks(), 1u);
        EXPECT_EQ(block->duration(), read.metadata.get<read_data::duration>());
        EXPECT_EQ(block->read_id()->str(), read.metadata.get<read_data::read_id>());
        EXPECT_EQ(block->split_point(), -1);
        expect_samples(block, read.read_tag, 0, read.metadata.get<read_data::duration>());
    }
}

// What the server side reads back of the messages: the stand-in server
// decodes every ReadBlockData of a request (tags and block indices).
TEST(ReadMessagesOnTheWire, TheStandInServerReadsBackTheReadsOfEachMessage) {
    trellum_testing::StandInServer server;
    // Scripted answers come before the session check, so no CONNECT is needed.
    using trellum_testing::Reply;
    server.script(ipc_tools::PASS_READ_BATCH, {Reply::message(ipc_tools::BATCH_ACCEPTED)});
    server.script(ipc_tools::PASS_FIRST_RAW_BLOCK, {Reply::message(ipc_tools::RAW_BLOCK_ACCEPTED)});
    // Two replies are scripted here because the 250-sample read below becomes one first block and
    // two next blocks at block size 100.
    server.script(ipc_tools::PASS_NEXT_RAW_BLOCK,
                  {Reply::message(ipc_tools::RAW_BLOCK_ACCEPTED), Reply::message(ipc_tools::RAW_BLOCK_ACCEPTED)});
    ipc_tools::RequestBroker broker;
    broker.prepare_connection(server.address(), 5000);

    std::vector<ReadHolder> batch;
    batch.push_back(make_read(21, 100));
    batch.push_back(make_read(22, 300));
    batch.push_back(make_read(23, 200));
    std::vector<ipc_tools::Message> messages;
    // The batch goes in ahead of the blocks, and the messages are sent one after another in this
    // order. The request indices checked below depend on it.
    messages.push_back(build_batch_message(batch, "conn-4"));
    for (auto& block : build_block_messages(make_read(24, 250), 100, "conn-4")) {
        messages.push_back(std::move(block));
    }
    for (auto& message : messages) {
        ipc_tools::Message reply;
        broker.send_request(message, reply);
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);  // the ping, the batch, three blocks
    // Index 0 is the ping, so the batch is request 1 and the blocks are requests 2 to 4.
    EXPECT_EQ(requests[1].kind, ipc_tools::PASS_READ_BATCH);
    EXPECT_EQ(requests[1].client_id, "conn-4");
    EXPECT_EQ(requests[1].read_tags, (std::vector<std::uint32_t>{21, 22, 23}));
    // Every read of a batch is whole, so its block index is 0; the indices do not number the
    // reads.
    EXPECT_EQ(requests[1].block_indices, (std::vector<std::uint32_t>{0, 0, 0}));
    for (std::uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(requests[2 + i].kind, i == 0 ? ipc_tools::PASS_FIRST_RAW_BLOCK : ipc_tools::PASS_NEXT_RAW_BLOCK);
        EXPECT_EQ(requests[2 + i].client_id, "conn-4");
        // With braces this is a list holding the one value 24, not a vector of 24 zeros. A block
        // message carries exactly one tag and one index.
        EXPECT_EQ(requests[2 + i].read_tags, std::vector<std::uint32_t>{24});
        EXPECT_EQ(requests[2 + i].block_indices, std::vector<std::uint32_t>{i});
    }
}

TEST(ReadBatchMessage, AnEmptyBatchIsAnEmptyReadsVector) {
    const auto message = build_batch_message({}, "conn");
    EXPECT_EQ(message.get_type(), ipc_tools::PASS_READ_BATCH);
    const auto* content = root(message)->content_as_ReadBatchData();
    ASSERT_NE(content, nullptr);
    // An empty batch still has its reads vector, with size 0, so a null pointer here would be a
    // failure and not another way to say "no reads".
    ASSERT_NE(content->reads(), nullptr);
    EXPECT_EQ(content->reads()->size(), 0u);
}

TEST(Sendable, AnEmptyOrUnsetMessageCannotBeSent) {
    EXPECT_FALSE(trellum::is_sendable(ipc_tools::Message()));
    std::vector<ipc_tools::Message> messages;
    // With no messages there is none that fails the check, so the result is true.
    EXPECT_TRUE(trellum::all_sendable(messages));
    // A batch without reads is still a built message and counts as sendable, unlike the
    // default-constructed one added next, which alone turns the result for the whole vector to
    // false.
    messages.push_back(build_batch_message({}, "conn"));
    EXPECT_TRUE(trellum::all_sendable(messages));
    messages.emplace_back();
    EXPECT_FALSE(trellum::all_sendable(messages));
}

}  // namespace
