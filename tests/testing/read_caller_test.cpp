// The stand-in server's calling half, driven with the messages a client
// builds: reassembly of blocks and batches, deterministic calls, called blocks
// in one or several messages, completed batches, split and duplex reads, and
// each malformed called reply it can produce.

#include "testing/read_caller.h"

#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/ipc_tools.h"
#include "ipc_tools/tarpon_ipc_generated.h"
#include "testing/test_reads.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using interfaces::ReadHolder;
using ipc_tools::Message;
using quarl::data_wrappers::v2::DataSetData;
using quarl::data_wrappers::v2::DataSetType;
using namespace trellum_testing;

// Goes into the requests built here and is expected back as the client_id of the replies.
const std::string CLIENT = "client-7";

// Gives the same samples for the same count and seed, which the comparisons between calls depend
// on. Values lie between -300 and 1699: with seed 1, sample 0 is 101 % 2000 - 300 = -199 and
// sample 1 is 138 - 300 = -162.
std::vector<std::int16_t> samples_of(std::size_t count, int seed) {
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>((static_cast<int>(i) * 37 + seed * 101) % 2000 - 300);
    }
    return samples;
}

// A read as a client passes it.
ReadHolder client_read(std::uint64_t tag, std::vector<std::int16_t> samples, const std::string& id) {
    ReadHolder read;
    read.read_tag = tag;
    // Taken before the samples are moved into the dataset below; afterwards the vector's size
    // could no longer be relied on for the duration.
    const std::uint64_t count = samples.size();
    read.datasets[dataset::raw_data] = trellum_testing::raw_signal(std::move(samples));
    auto& m = read.metadata;
    m.insert("read_id", id);
    m.insert("strand_id", id);
    m.insert<float>("sampling_rate", 5000.0f);
    m.insert<float>("daq_scaling", 0.5f);
    m.insert<float>("daq_offset", 10.0f);
    m.insert<std::uint64_t>("duration", count);
    // Differs from tag to tag, so a mixed-up read shows: tag 1 starts at 1000, tag 5 at 5000.
    m.insert<std::uint64_t>("start_time", 1000 * tag);
    return read;
}

// Adds what the duplex test pairs reads by. Two reads given the same channel and run become
// partners, one on another channel stays alone.
void pair_on(ReadHolder& read, std::int32_t channel, const std::string& run_id) {
    read.metadata.insert<std::int32_t>("channel", channel);
    read.metadata.insert<std::uint32_t>("mux", 1);
    read.metadata.insert("run_id", run_id);
}

// Reaches through the dataset's type-erased owner to the vector itself. The read must own its raw
// data as a std::vector<std::int16_t>, as client_read makes it; for another owner type the cast
// gives null. The reference lives as long as the read's dataset.
const std::vector<std::int16_t>& samples_in(const ReadHolder& read) {
    const auto* owner = dynamic_cast<const DataSetData::OwnerType<std::vector<std::int16_t>>*>(
            read.datasets.at(dataset::raw_data).owner.get());
    return owner->value;
}

// The block messages of a read, cut as the client cuts them.
std::vector<Message> block_messages(const ReadHolder& read, std::uint64_t block_size) {
    // Counted from the samples and not taken from the "duration" metadata, so a read whose
    // metadata disagrees with its samples can still be cut and sent.
    const std::uint64_t duration = samples_in(read).size();
    // Rounds up: 2500 samples in blocks of 1000 give (2500 + 999) / 1000 = 3. A read without
    // samples still gives one block, so that the session has something to refuse.
    const std::uint64_t blocks = std::max<std::uint64_t>(1, (duration + block_size - 1) / block_size);
    std::vector<Message> messages;
    for (std::uint64_t i = 0; i < blocks; ++i) {
        flatbuffers::FlatBufferBuilder builder;
        const std::uint64_t first = i * block_size;
        // The last block takes what is left: with 2500 samples, block 2 starts at 2000 and holds
        // min(1000, 500) = 500.
        const auto block = ipc_tools::append_read_block_data(builder, read, std::min(block_size, duration - first), i,
                                                             blocks, first);
        ipc_tools::finish_message_data(builder, CLIENT, tarpon_ipc::Content_ReadBlockData, block.Union());
        messages.emplace_back(builder);
    }
    return messages;
}

// Puts each read into the batch as a single whole block, index 0 of 1, in the order given. The
// blocks are finished before the vector and the batch table that refer to them, as FlatBuffers
// requires.
Message batch_message(const std::vector<const ReadHolder*>& reads) {
    flatbuffers::FlatBufferBuilder builder;
    std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> blocks;
    for (const ReadHolder* read : reads) {
        blocks.push_back(ipc_tools::append_read_block_data(builder, *read, samples_in(*read).size(), 0, 1, 0));
    }
    const auto batch = tarpon_ipc::CreateReadBatchData(builder, 0, builder.CreateVector(blocks));
    ipc_tools::finish_message_data(builder, CLIENT, tarpon_ipc::Content_ReadBatchData, batch.Union());
    return Message(builder);
}

// What the client gets: the reply's bytes through a ZeroMQ frame, verified on receipt.
Message receive(Message reply) {
    zmq::message_t frame;
    reply.transfer_to_zmq(frame);
    return Message(std::move(frame));
}

// Hands one request to the session directly, with no socket between, and returns the reply as a
// client would receive it. Replies point into their own buffer, so keep the returned Message while
// using tables taken from it.
Message exchange(CallingSession& session, const Message& request) {
    auto reply = session.handle(*request.get_message_data(), request.get_type());
    EXPECT_TRUE(reply.has_value());
    // EXPECT_TRUE above does not stop the test, so a missing reply becomes an empty Message here
    // instead of a dereference of an empty optional.
    return reply ? receive(std::move(*reply)) : Message();
}

// What `value` and `text` mean depends on the kind: for GET_FIRST_CALLED_BLOCK a value of 1 asks
// for moves, for GET_NEXT_CALLED_BLOCK the value is the read tag and the text the strand id.
Message simple(ipc_tools::MessageType kind, std::uint32_t value = 0, const std::string& text = std::string()) {
    return Message(kind, CLIENT, value, text);
}

// The default block size is larger than the reads used here, so without an argument a read goes as
// one block. A failed ASSERT leaves this function but not the test that called it.
void pass(CallingSession& session, const ReadHolder& read, std::uint64_t block_size = 1000000) {
    for (const auto& message : block_messages(read, block_size)) {
        ASSERT_EQ(exchange(session, message).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    }
}

// Gives an empty string both for a reply of another content type and for one without a text, so a
// comparison with a reason also checks the kind of content.
std::string reply_text(const Message& reply) {
    const auto* content = reply.get_message_data()->content_as_SimpleReplyData();
    return content != nullptr && content->text() != nullptr ? content->text()->str() : std::string();
}

// Returns 0 for other content as well as for a real value of 0. Where the difference matters,
// check the reply's type too.
std::uint32_t reply_value(const Message& reply) {
    const auto* content = reply.get_message_data()->content_as_SimpleReplyData();
    return content != nullptr ? content->value() : 0;
}

// The reply must hold a ReadBlockData, since the accessor gives null for other content; check the
// type first. The reference points into the reply's buffer and must not outlive it.
const tarpon_ipc::ReadBlockData& block_of(const Message& reply) {
    return *reply.get_message_data()->content_as_ReadBlockData();
}

const std::string& text_of(const ReadHolder& read, dataset key) {
    return read.datasets.at(key).view_string();
}

// Copies the view's bytes, so the result can be compared after the read is gone.
std::vector<std::uint8_t> bytes_of(const ReadHolder& read, dataset key) {
    const auto view = read.datasets.at(key).view_array<std::uint8_t>();
    return std::vector<std::uint8_t>(view.data, view.data + view.size);
}

// extract leaves `value` pointing at the stored entry. A missing key is recorded as a failure with
// its name, and the test goes on with a default value.
template <typename T>
T value_of(const ReadHolder& read, const std::string& key) {
    T* value = nullptr;
    EXPECT_TRUE(read.metadata.extract(key, value)) << key;
    return value != nullptr ? *value : T{};
}

// The reference for what a session should return: it calls the read with no session involved, on
// the same samples and options. The read still goes through a ReadBlockData table, so call_read
// gets its fields from a wire block as incoming_read_fields extracts them.
std::vector<ReadHolder> expected_calls(const ReadHolder& read, const CallingOptions& options) {
    flatbuffers::FlatBufferBuilder builder;
    const auto& samples = samples_in(read);
    const auto block = ipc_tools::append_read_block_data(builder, read, samples.size(), 0, 1, 0);
    // Finished with the block itself as root, not a MessageData, because just its fields are
    // needed. `table` points into the builder, which therefore has to live until call_read
    // returns.
    builder.Finish(block);
    const auto* table = flatbuffers::GetRoot<tarpon_ipc::ReadBlockData>(builder.GetBufferPointer());
    return call_read(incoming_read_fields(*table), samples.data(), samples.size(), options);
}

// A called read gathered from its blocks, as a client concatenates them.
struct Gathered {
    std::string sequence, qstring;
    std::vector<std::uint8_t> moves, probabilities;
};

// Appends in the order of the calls, so blocks must be given by rising index. Sequence and qstring
// are required in each block, while absent moves or probabilities add nothing. A failed ASSERT
// returns from here and leaves the gathered data incomplete.
void gather(Gathered& into, const tarpon_ipc::ReadBlockData& block) {
    const auto* called = block.called_block();
    ASSERT_NE(called, nullptr);
    ASSERT_NE(called->sequence(), nullptr);
    ASSERT_NE(called->qstring(), nullptr);
    into.sequence += called->sequence()->str();
    into.qstring += called->qstring()->str();
    if (called->moves() != nullptr) {
        into.moves.insert(into.moves.end(), called->moves()->begin(), called->moves()->end());
    }
    if (called->base_mod() != nullptr && called->base_mod()->probabilities() != nullptr) {
        const auto* p = called->base_mod()->probabilities();
        into.probabilities.insert(into.probabilities.end(), p->begin(), p->end());
    }
}

TEST(ReadCallerReassembly, BlocksAndBatchesBecomeTheReadsTheClientPassed) {
    // `whole` and `cut` share count and seed but differ in tag and id, so equal calls later show
    // that neither the cutting nor the identity affects the sequence.
    const ReadHolder whole = client_read(5, samples_of(2500, 1), "whole");
    const ReadHolder cut = client_read(6, samples_of(2500, 1), "cut");
    const ReadHolder a = client_read(7, samples_of(120, 2), "a");
    const ReadHolder b = client_read(8, samples_of(300, 3), "b");
    CallingSession session;
    std::map<std::uint32_t, std::vector<std::int16_t>> received;
    session.set_read_observer([&](const IncomingRead& read, const std::int16_t* samples, std::size_t count) {
        // Copied inside the callback, as the pointer is only handed over for the call. Keyed by
        // tag, a read reported twice would take one entry; the count of accepted reads below
        // covers that.
        received[read.read_tag].assign(samples, samples + count);
    });
    pass(session, whole);
    // Cut into blocks of 1000 samples, the last one short; the first block is
    // offered twice, as after a NOT_READY.
    const auto blocks = block_messages(cut, 1000);
    ASSERT_EQ(blocks.size(), 3u);
    // The loop after this starts again at block 0. A repeated first block restarts the read and
    // adds no second one.
    ASSERT_EQ(exchange(session, blocks[0]).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    for (const auto& block : blocks) {
        ASSERT_EQ(exchange(session, block).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    }
    EXPECT_EQ(exchange(session, batch_message({&a, &b})).get_type(), ipc_tools::BATCH_ACCEPTED);
    // The reads are `whole`, `cut`, `a` and `b`; the block offered twice does not make a fifth.
    EXPECT_EQ(session.reads_accepted(), 4u);
    EXPECT_EQ(session.reads_outstanding(), 4u);
    ASSERT_EQ(received.size(), 4u);
    EXPECT_EQ(received[5], samples_in(whole));
    EXPECT_EQ(received[6], samples_in(cut));
    EXPECT_EQ(received[7], samples_in(a));
    EXPECT_EQ(received[8], samples_in(b));

    // The same samples give the same call, whole or reassembled.
    std::vector<std::string> sequences;
    // Called reads come back in the order they were passed, and the two of the batch in their
    // order within it.
    for (std::uint32_t tag : {5u, 6u, 7u, 8u}) {
        const Message reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK));
        ASSERT_EQ(reply.get_type(), ipc_tools::RETURN_FIRST_CALLED_BLOCK);
        EXPECT_EQ(block_of(reply).read_tag(), tag);
        EXPECT_EQ(reply.get_message_data()->client_id()->str(), CLIENT);
        sequences.push_back(block_of(reply).called_block()->sequence()->str());
    }
    EXPECT_EQ(sequences[0], sequences[1]);
    EXPECT_EQ(sequences[2], text_of(expected_calls(a, CallingOptions())[0], dataset::sequence));
    EXPECT_EQ(sequences[3], text_of(expected_calls(b, CallingOptions())[0], dataset::sequence));
    EXPECT_EQ(session.reads_outstanding(), 0u);
    // Once drained, the value is 0: nothing pending and nothing lost.
    EXPECT_EQ(reply_value(exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK))), 0u);
}

TEST(ReadCallerReassembly, RefusesBlocksThatDoNotMakeAWholeRead) {
    const ReadHolder read = client_read(9, samples_of(250, 4), "r");
    // 250 samples in blocks of 100 make three blocks, of 100, 100 and 50 samples.
    const auto blocks = block_messages(read, 100);
    struct Case {
        const char* name;
        std::vector<const Message*> sent;  // the last one is refused
        const char* reason;
    };
    const Case cases[] = {
        {"next block without a first", {&blocks[1]}, "Read tag 9: block 1 without a first block."},
        {"block skipped", {&blocks[0], &blocks[2]}, "Read tag 9: block 2 arrived, block 1 expected."},
        {"block repeated", {&blocks[0], &blocks[1], &blocks[1]}, "Read tag 9: block 1 arrived, block 2 expected."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallingSession session;
        // Everything but the last message is a valid start and must be accepted, so that the
        // refusal comes from the last one.
        for (std::size_t i = 0; i + 1 < c.sent.size(); ++i) {
            ASSERT_EQ(exchange(session, *c.sent[i]).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
        }
        // In the third case block 2 is the very one expected next. Its refusal further down
        // therefore shows that blocks 0 and 1 were dropped with the error, not just that the order
        // was wrong.
        const Message reply = exchange(session, *c.sent.back());
        EXPECT_EQ(reply.get_type(), ipc_tools::BAD_REQUEST);
        EXPECT_EQ(reply_text(reply), c.reason);
        // The read's blocks so far are dropped: it must start again.
        EXPECT_EQ(exchange(session, blocks[2]).get_type(), ipc_tools::BAD_REQUEST);
        EXPECT_EQ(session.reads_accepted(), 0u);
    }

    // A block whose samples do not match the duration it claims, alone or in a batch.
    ReadHolder lying = client_read(10, samples_of(150, 5), "lying");
    // Replaces the duration of 150 set by client_read, so the metadata now disagrees with the 150
    // samples sent.
    lying.metadata.insert<std::uint64_t>("duration", 149);
    CallingSession session;
    const Message reply = exchange(session, block_messages(lying, 1000)[0]);
    EXPECT_EQ(reply_text(reply), "Read tag 10: 150 samples for a duration of 149.");
    const ReadHolder good = client_read(11, samples_of(150, 6), "good");
    // The sound read comes first in the batch and is still not accepted: one bad read refuses the
    // whole batch, as the count of 0 below confirms.
    EXPECT_EQ(reply_text(exchange(session, batch_message({&good, &lying}))),
              "Read tag 10: 150 samples for a duration of 149.");
    // block_messages makes one block even for no samples, so this reaches the session as an empty
    // read.
    EXPECT_EQ(reply_text(exchange(session, block_messages(client_read(12, {}, "empty"), 1000)[0])),
              "Read tag 12: a read without samples.");
    EXPECT_EQ(session.reads_accepted(), 0u);
}

// What a connection holds is bounded: at its bound the first message of a
// read or a batch gets NOT_READY (the client offers it again later), a later
// block of a read begun is still taken, and what is fetched or lost is given
// back. No bound holds reads for ever.
TEST(ReadCallerHold, NewReadsWaitAtTheBoundWhileReadsBegunAreTaken) {
    // What one complete read of 1000 samples is charged: a fixed part and a part per sample. The
    // sums below are multiples of it.
    const std::uint64_t cost = HELD_BYTES_PER_READ + HELD_BYTES_PER_SAMPLE * 1000;
    CallingOptions options;
    // Holding keeps called reads from being handed out, so the charge builds up until the test
    // releases them.
    options.hold_reads = true;
    options.max_held_bytes = 3 * cost;
    CallingSession session(options);
    const ReadHolder one = client_read(1, samples_of(1000, 1), "read1");
    const ReadHolder two = client_read(2, samples_of(1000, 2), "read2");
    const ReadHolder long_read = client_read(3, samples_of(3000, 3), "read3");
    const ReadHolder four = client_read(4, samples_of(1000, 4), "read4");

    pass(session, one);
    EXPECT_EQ(session.held_bytes(), cost);
    EXPECT_EQ(exchange(session, batch_message({&two})).get_type(), ipc_tools::BATCH_ACCEPTED);
    EXPECT_EQ(session.held_bytes(), 2 * cost);
    // Below the bound the long read begins; every later block is taken even
    // once the bound is passed.
    const auto blocks = block_messages(long_read, 1000);
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& message : blocks) {
        EXPECT_EQ(exchange(session, message).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    }
    // The first block of the long read brings the charge from 2 to 3 times `cost`. Its two later
    // blocks add 1000 samples each but no further fixed part, which takes the session past its
    // bound.
    const std::uint64_t held = 3 * cost + HELD_BYTES_PER_SAMPLE * 2000;
    EXPECT_EQ(session.held_bytes(), held);
    EXPECT_TRUE(session.at_bound());
    std::vector<Message> refused;
    // Both ways of starting a read are tried: the first block of a read and a batch.
    refused.push_back(std::move(block_messages(four, 1000).front()));
    refused.push_back(batch_message({&four}));
    for (const Message& message : refused) {
        SCOPED_TRACE(ipc_tools::message_type_as_string(message.get_type()));
        EXPECT_EQ(exchange(session, message).get_type(), ipc_tools::NOT_READY);
    }
    // The refused messages leave no trace: neither the number of reads nor the charge has moved.
    EXPECT_EQ(session.reads_accepted(), 3u);
    EXPECT_EQ(session.held_bytes(), held);

    // Fetching gives back what each read cost.
    session.options().hold_reads = false;
    EXPECT_EQ(exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK)).get_type(),
              ipc_tools::RETURN_FIRST_CALLED_BLOCK);
    // Left are 2 * cost and the charge of 2000 samples. That is below the bound of 3 * cost only
    // while the fixed part per read is larger than the charge of 1000 samples, which matters if
    // the constants change.
    EXPECT_EQ(session.held_bytes(), held - cost);
    EXPECT_FALSE(session.at_bound());
    pass(session, four);
    // The loop needs no body: each request takes out one result, until read2, read3 and read4 are
    // gone.
    while (exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK)).get_type() != ipc_tools::NONE_PENDING) {
    }
    EXPECT_EQ(session.reads_outstanding(), 0u);
    EXPECT_EQ(session.held_bytes(), 0u);

    // A read given up half-way, a refused block and a lost read give back
    // what they cost too.
    ASSERT_EQ(exchange(session, blocks[0]).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);
    // A read is charged from its first block on, before it is complete.
    EXPECT_EQ(session.held_bytes(), HELD_BYTES_PER_READ + HELD_BYTES_PER_SAMPLE * 1000);
    ASSERT_EQ(exchange(session, blocks[0]).get_type(), ipc_tools::RAW_BLOCK_ACCEPTED);  // begun again
    // Starting again returns the charge of the dropped block before the new one is added, so the
    // sum is the same and not doubled.
    EXPECT_EQ(session.held_bytes(), HELD_BYTES_PER_READ + HELD_BYTES_PER_SAMPLE * 1000);
    // Block 2 arrives where block 1 is expected, so the read is dropped together with its charge.
    ASSERT_EQ(exchange(session, blocks[2]).get_type(), ipc_tools::BAD_REQUEST);
    EXPECT_EQ(session.held_bytes(), 0u);
    session.options().lose_reads = true;
    pass(session, one);
    EXPECT_EQ(session.held_bytes(), 0u);

    // Without a bound nothing waits.
    session.options() = CallingOptions();
    session.options().hold_reads = true;
    // A bound of 0 means no bound, not one that is reached at once.
    session.options().max_held_bytes = 0;
    for (std::uint64_t tag = 10; tag < 60; ++tag) {
        pass(session, client_read(tag, samples_of(1000, 5), "read" + std::to_string(tag)));
    }
    // Tags 10 to 59 are 50 reads of equal cost, far beyond the three that filled the session
    // above.
    EXPECT_EQ(session.held_bytes(), 50 * cost);
}

TEST(ReadCallerCalling, IsDeterministicAndSelfConsistent) {
    CallingOptions options;
    options.modified_bases = true;
    const ReadHolder read = client_read(3, samples_of(4000, 7), "r");
    // Called twice from separate builders, so equal results cannot come from shared buffers.
    const auto first = expected_calls(read, options);
    const auto again = expected_calls(read, options);
    ASSERT_EQ(first.size(), 1u);
    const ReadHolder& called = first[0];
    EXPECT_EQ(text_of(called, dataset::sequence), text_of(again[0], dataset::sequence));
    EXPECT_EQ(text_of(called, dataset::qstring), text_of(again[0], dataset::qstring));
    EXPECT_EQ(bytes_of(called, dataset::movement), bytes_of(again[0], dataset::movement));
    EXPECT_EQ(bytes_of(called, dataset::base_mod_probs), bytes_of(again[0], dataset::base_mod_probs));
    // Same tag, id and length with other samples: the sequence has to depend on the signal itself.
    const ReadHolder other = client_read(3, samples_of(4000, 8), "r");
    EXPECT_NE(text_of(expected_calls(other, options)[0], dataset::sequence), text_of(called, dataset::sequence));

    // duration 4000, stride 5, 200 samples trimmed: 760 steps, one base per move.
    const auto moves = bytes_of(called, dataset::movement);
    const std::string& sequence = text_of(called, dataset::sequence);
    EXPECT_EQ(value_of<std::uint64_t>(called, "trimmed_samples"), 200u);
    // num_events covers the whole duration, 4000 / 5 = 800. Trimming takes 200 / 5 = 40 of them,
    // and the move table has an entry for each of the 760 left.
    EXPECT_EQ(value_of<std::uint64_t>(called, "num_events"), 800u);
    EXPECT_EQ(value_of<std::uint64_t>(called, "trimmed_events"), 760u);
    EXPECT_EQ(moves.size(), 760u);
    EXPECT_EQ(moves[0], 1);
    // A 1 in the moves marks a step that starts a new base, so their number must equal the
    // sequence length.
    EXPECT_EQ(sequence.size(), static_cast<std::size_t>(std::count(moves.begin(), moves.end(), 1)));
    EXPECT_EQ(value_of<std::uint64_t>(called, "sequence_length"), sequence.size());
    EXPECT_EQ(text_of(called, dataset::qstring).size(), sequence.size());
    EXPECT_EQ(sequence.find_first_not_of("ACGT"), std::string::npos);
    // One row per base and one column per entry of the alphabet "A C m G T".
    EXPECT_EQ(called.datasets.at(dataset::base_mod_probs).rows, sequence.size());
    EXPECT_EQ(called.datasets.at(dataset::base_mod_probs).cols, 5u);
    // -1 marks a read that was not split; split reads carry other values here.
    EXPECT_EQ(value_of<std::int32_t>(called, "split_point"), -1);
}

// Replies of a session with every option on, for one read.
struct FullCall : ::testing::Test {
    // gtest builds a new fixture for each test, so tests may change `options` freely, but must do
    // so before creating a session, which takes them at construction.
    FullCall() {
        options.modified_bases = true;
        options.alignment = true;
        options.bed = true;
        options.barcode_kit = "SQK-STAND-IN";
        options.poly_tail = true;
        for (std::uint64_t tag = 1; tag <= 6; ++tag) {
            // Lengths differ from read to read (3017, 3034, 3051, 3068, 3085, 3102), so a mixed-up
            // read shows in its duration. Tag 3 with 3051 samples also divides evenly into three,
            // which the split test needs.
            reads.push_back(client_read(tag, samples_of(3000 + 17 * tag, static_cast<int>(tag)), "read" + std::to_string(tag)));
        }
    }
    CallingOptions options;
    std::vector<ReadHolder> reads;
};

TEST_F(FullCall, FirstBlockCarriesEveryCalledValue) {
    CallingSession session(options);
    pass(session, reads[0]);
    // Moved out into an object of its own, because the vector that expected_calls returns is gone
    // after this statement and a reference into it would dangle.
    const ReadHolder expected = std::move(expected_calls(reads[0], options)[0]);
    const Message reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK, 1));
    ASSERT_EQ(reply.get_type(), ipc_tools::RETURN_FIRST_CALLED_BLOCK);
    const auto& block = block_of(reply);
    EXPECT_EQ(block.read_tag(), 1u);
    // Sub-tag 0 is the read itself; split parts and duplex results count from 1.
    EXPECT_EQ(block.sub_tag(), 0u);
    EXPECT_EQ(block.num_blocks(), 1u);
    EXPECT_EQ(block.duration(), 3017u);
    EXPECT_EQ(block.strand_id()->str(), "read1");
    EXPECT_EQ(block.start_time(), 1000u);
    EXPECT_EQ(block.split_point(), -1);
    const auto& called = *block.called_block();
    EXPECT_EQ(called.sequence()->str(), text_of(expected, dataset::sequence));
    EXPECT_EQ(called.qstring()->str(), text_of(expected, dataset::qstring));
    // sequence_length describes the whole read. It equals the length of the string here because
    // the read fits into one block.
    EXPECT_EQ(called.sequence_length(), called.sequence()->size());
    ASSERT_NE(called.moves(), nullptr);
    EXPECT_EQ(called.num_moves(), called.moves()->size());
    EXPECT_EQ(called.model_stride(), 5u);
    // About a twentieth of the duration: 3017 / 20 rounds down to 150, as 4000 / 20 gives the 200
    // of the longer read above.
    EXPECT_EQ(called.trimmed_samples(), 150u);
    EXPECT_EQ(called.basecall_type()->str(), "1d");
    EXPECT_EQ(called.model_version_id()->str(), "stand_in_model@v1");
    EXPECT_EQ(called.modbase_model_version_id()->str(), MODBASE_MODEL_VERSION_ID);
    EXPECT_NE(called.strand_orientation(), 0);
    // Compared exactly although it is a float: the value travels as it is and is not computed
    // again.
    EXPECT_EQ(called.mean_qscore(), value_of<float>(expected, "mean_qscore"));
    ASSERT_NE(called.scaling(), nullptr);
    EXPECT_EQ(called.scaling()->median(), called.median());
    EXPECT_EQ(called.scaling()->version()->str(), "stand_in_scaling@v1");
    ASSERT_NE(called.poly_tail(), nullptr);
    EXPECT_GE(called.poly_tail()->length(), 10);

    ASSERT_NE(called.base_mod(), nullptr);
    EXPECT_EQ(called.base_mod()->alphabet()->str(), "A C m G T");
    EXPECT_EQ(called.base_mod()->long_names()->str(), "5mC");
    EXPECT_EQ(called.base_mod()->context()->str(), "_:XG:_:_");
    // Five probabilities per base, one for each letter of the alphabet.
    EXPECT_EQ(called.base_mod()->probabilities()->size(), 5u * called.sequence_length());

    ASSERT_NE(called.barcode_arrangement(), nullptr);
    EXPECT_EQ(called.barcode_arrangement()->barcode_kit()->str(), "SQK-STAND-IN");
    EXPECT_EQ(called.barcode_arrangement()->barcode_arrangement()->str(),
              value_of<std::string>(expected, "barcode_arrangement"));
    ASSERT_NE(called.barcode_arrangement()->front(), nullptr);
    EXPECT_EQ(called.barcode_arrangement()->rear()->index(), 120);

    ASSERT_NE(called.alignments(), nullptr);
    ASSERT_GE(called.alignments()->size(), 1u);
    const auto* alignment = called.alignments()->Get(0);
    EXPECT_EQ(alignment->genome()->str(), value_of<std::string>(expected, "alignment_genome"));
    // rfind with position 0 tests for a prefix, without searching the rest of the string.
    EXPECT_EQ(alignment->genome()->str().rfind(STAND_IN_GENOME_PREFIX, 0), 0u);
    EXPECT_EQ(alignment->bed_hits(), 1);
    EXPECT_EQ(alignment->mapping_quality(), 60);
    EXPECT_EQ(alignment->strand_end(), static_cast<std::int32_t>(called.sequence_length()));
    // The first column of a SAM record is the read's name, here its strand id; the first column of
    // a BED line is the reference name, checked next.
    EXPECT_EQ(alignment->sam_record()->str().find("read1\t"), 0u);
    EXPECT_EQ(alignment->bed_lines()->str().rfind(alignment->genome()->str() + "\t", 0), 0u);

    // Moves go out only when asked for (value 1) or always when configured.
    CallingSession without_moves(options);
    pass(without_moves, reads[0]);
    EXPECT_EQ(block_of(exchange(without_moves, simple(ipc_tools::GET_FIRST_CALLED_BLOCK, 0))).called_block()->moves(),
              nullptr);
}

TEST_F(FullCall, SamRecordsAndBedLinesAreReadBySamtools) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char folder[] = "/tmp/read_caller_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string sam_path = std::string(folder) + "/reads.sam";
    std::ofstream sam(sam_path);
    // Header lines must come before the first record, and the index header supplies the rest of
    // them after @HD.
    sam << "@HD\tVN:1.6\tSO:unknown\n" << stand_in_index_header();
    std::size_t records = 0;
    for (const ReadHolder& read : reads) {
        const ReadHolder called = std::move(expected_calls(read, options)[0]);
        // A read can have several alignments, so this value may hold more than one record; the
        // newline ends the last.
        sam << value_of<std::string>(called, "alignment_sam_record") << '\n';
        const std::string bed = value_of<std::string>(called, "alignment_bed_lines");
        const auto alignments = called.datasets.at(dataset::align_results).count;
        // BED lines are joined by newlines with none after the last, so the number of lines is the
        // newlines plus one. There is one line per alignment.
        EXPECT_EQ(static_cast<std::size_t>(std::count(bed.begin(), bed.end(), '\n')) + 1, alignments);
        records += alignments;
    }
    // Closed so that buffered records are on disk before samtools opens the file.
    sam.close();
    const std::string count_path = std::string(folder) + "/count";
    // `view -c` parses the records and prints just their number. Its messages go to `errors`, and
    // if the command fails the test ends at the ASSERT below, leaving the folder there to look at.
    const std::string command = std::string(TRELLUM_SAMTOOLS) + " view -c " + sam_path + " > " + count_path +
                                " 2>" + folder + "/errors";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream count(count_path);
    std::size_t counted = 0;
    count >> counted;
    EXPECT_EQ(counted, records);
    EXPECT_GT(records, reads.size());  // some reads have a secondary alignment
    std::system((std::string("rm -rf ") + folder).c_str());
}

TEST_F(FullCall, LongReadsComeBackInSeveralBlocks) {
    // Set before the session is made. It cuts the replies alone and is independent of the
    // 1000-sample blocks the read is passed in: 3034 samples arrive as four blocks.
    options.called_block_bases = 100;
    CallingSession session(options);
    pass(session, reads[1], 1000);
    const ReadHolder expected = std::move(expected_calls(reads[1], options)[0]);
    const std::uint64_t bases = value_of<std::uint64_t>(expected, "sequence_length");

    const Message first = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK, 1));
    ASSERT_EQ(first.get_type(), ipc_tools::RETURN_FIRST_CALLED_BLOCK);
    const std::uint32_t num_blocks = block_of(first).num_blocks();
    // Rounded up: 410 bases, for example, would come in (410 + 99) / 100 = 5 blocks, the last with
    // 10.
    EXPECT_EQ(num_blocks, (bases + 99) / 100);
    // The first block states the length of the whole read, not of its own piece, so a client can
    // size its buffers from it. num_moves, checked below, is a total as well.
    EXPECT_EQ(block_of(first).called_block()->sequence_length(), bases);
    Gathered gathered;
    gather(gathered, block_of(first));

    // A request for another read or strand is refused and changes nothing.
    EXPECT_EQ(exchange(session, simple(ipc_tools::GET_NEXT_CALLED_BLOCK, 1, "read2")).get_type(),
              ipc_tools::BAD_REQUEST);
    EXPECT_EQ(exchange(session, simple(ipc_tools::GET_NEXT_CALLED_BLOCK, 2, "read1")).get_type(),
              ipc_tools::BAD_REQUEST);
    for (std::uint32_t k = 1; k < num_blocks; ++k) {
        const Message next = exchange(session, simple(ipc_tools::GET_NEXT_CALLED_BLOCK, 2, "read2"));
        ASSERT_EQ(next.get_type(), ipc_tools::RETURN_NEXT_CALLED_BLOCK);
        EXPECT_EQ(block_of(next).block_index(), k);
        gather(gathered, block_of(next));
    }
    EXPECT_EQ(gathered.sequence, text_of(expected, dataset::sequence));
    EXPECT_EQ(gathered.qstring, text_of(expected, dataset::qstring));
    EXPECT_EQ(gathered.moves, bytes_of(expected, dataset::movement));
    EXPECT_EQ(block_of(first).called_block()->num_moves(), gathered.moves.size());
    EXPECT_EQ(gathered.probabilities, bytes_of(expected, dataset::base_mod_probs));
    // Several blocks count as one returned read. With the last one fetched no read is open, so a
    // further request is refused.
    EXPECT_EQ(session.reads_returned(), 1u);
    EXPECT_EQ(exchange(session, simple(ipc_tools::GET_NEXT_CALLED_BLOCK, 2, "read2")).get_type(),
              ipc_tools::BAD_REQUEST);
}

TEST_F(FullCall, CompletedBatchesNonePendingHeldAndLostReads) {
    options.reads_per_completed_batch = 4;
    options.hold_reads = true;
    CallingSession session(options);
    for (const ReadHolder& read : reads) {
        pass(session, read);
    }
    // Held: nothing pending however often it is asked.
    for (int i = 0; i < 3; ++i) {
        const Message reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK));
        EXPECT_EQ(reply.get_type(), ipc_tools::NONE_PENDING);
        EXPECT_EQ(reply_value(reply), 0u);
    }
    session.options().hold_reads = false;
    std::vector<std::uint32_t> tags;
    // Six reads with four to a batch come as 4 and 2: a batch that cannot be filled goes out short
    // instead of waiting for more reads.
    for (std::size_t expected_size : {4u, 2u}) {
        const Message reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK, 1));
        ASSERT_EQ(reply.get_type(), ipc_tools::RETURN_COMPLETED_BATCH);
        const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
        EXPECT_EQ(batch->batch_type(), 1);
        ASSERT_EQ(batch->reads()->size(), expected_size);
        for (const auto* block : *batch->reads()) {
            EXPECT_EQ(block->block_type(), 2);
            // The value 1 in the request applies to batches as well, for each read in them.
            EXPECT_NE(block->called_block()->moves(), nullptr);
            tags.push_back(block->read_tag());
        }
    }
    // The order of passing is kept within a batch and from one to the next.
    EXPECT_EQ(tags, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(reply_value(exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK))), 0u);

    // Lost: one NONE_PENDING 1, then nothing pending again.
    session.options().lose_reads = true;
    pass(session, reads[0]);
    // A lost read is accepted from the client but not outstanding. The value 1 reports it once, so
    // a client can tell it from having nothing to fetch.
    EXPECT_EQ(session.reads_lost(), 1u);
    EXPECT_EQ(session.reads_outstanding(), 0u);
    EXPECT_EQ(reply_value(exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK))), 1u);
    EXPECT_EQ(reply_value(exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK))), 0u);
}

// Copies the bytes out of a frame, so two replies can be compared as they would go over the wire.
std::vector<std::uint8_t> frame_bytes(Message message) {
    zmq::message_t frame;
    message.transfer_to_zmq(frame);
    const auto* data = static_cast<const std::uint8_t*>(frame.data());
    return std::vector<std::uint8_t>(data, data + frame.size());
}

// A session that accepts for later, calls after answering and builds its next
// called reply ahead answers byte for byte as one that does everything at once,
// whatever changes between the building and the request.
TEST_F(FullCall, AnsweringBeforeCallingAndBuildingAheadChangeNoReply) {
    // One round for both sessions: pass a read, let one session build ahead, apply the change,
    // then compare the replies to the same request.
    struct Step {
        const char* what;
        std::size_t read;                                    // passed first
        std::function<void(CallingSession&)> change;         // after the building ahead
        std::uint32_t value;                                 // of GET_FIRST_CALLED_BLOCK
    };
    // The sessions live through all the steps, so changed options stay in force. The "held" step
    // leaves its read in the queue, so each step after it gets a read passed one step earlier.
    const std::vector<Step> steps = {
        {"as built", 0, nullptr, 0},
        {"moves asked for", 1, nullptr, 1},
        {"moves asked for again", 2, nullptr, 1},
        {"a fault", 3, [](CallingSession& s) { s.inject_fault(CalledBlockFault::missing_sequence); }, 1},
        {"new options", 4, [](CallingSession& s) { s.options().moves = false; }, 0},
        {"held", 5, [](CallingSession& s) { s.options().hold_reads = true; }, 0},
        {"released", 5, [](CallingSession& s) { s.options().hold_reads = false; }, 0},
        {"one more", 0, nullptr, 0},
        {"a fault for the next block only", 1,
         [](CallingSession& s) { s.inject_fault(CalledBlockFault::next_block_without_sequence); }, 0},
    };
    CallingSession at_once(options);
    CallingSession ahead(options);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::vector<Message> blocks = block_messages(reads[step.read], 1000000);
        // The read has to be whole after one accepted message, since just the first block is
        // handed over below.
        ASSERT_EQ(blocks.size(), 1u);
        const auto& block = *blocks[0].get_message_data()->content_as_ReadBlockData();
        // An empty string means accepted; otherwise it is the reason for the refusal.
        ASSERT_EQ(at_once.accept_block(block), "");
        ASSERT_EQ(ahead.accept_block_for_later(block), "");
        // Accepting for later counts the read at once, before it has been called.
        EXPECT_EQ(ahead.reads_accepted(), at_once.reads_accepted());
        ahead.call_accepted();
        // Built before the request's value is known and before the change below.
        // first_called_reply must not send it as it stands if either makes it wrong, which is what
        // the steps provoke.
        ahead.prepare_first_reply(CLIENT);
        if (step.change) {
            step.change(at_once);
            step.change(ahead);
        }
        EXPECT_EQ(frame_bytes(ahead.first_called_reply(CLIENT, step.value)),
                  frame_bytes(at_once.first_called_reply(CLIENT, step.value)));
        // Builds ahead again after the answer, so the next step may begin with a reply already
        // prepared for a read still queued, or with nothing to prepare.
        ahead.prepare_first_reply(CLIENT);
    }
    EXPECT_EQ(ahead.reads_returned(), at_once.reads_returned());
    EXPECT_EQ(ahead.reads_outstanding(), at_once.reads_outstanding());
}

TEST_F(FullCall, SplitPartsComeBeforeTheirRead) {
    options.split_parts = 2;
    // Two parts and the read itself are three results, so they are spread over two batches; the
    // loop gathers them until nothing is pending.
    options.reads_per_completed_batch = 2;
    CallingSession session(options);
    pass(session, reads[2]);
    std::vector<std::pair<std::uint32_t, std::int32_t>> seen;  // sub-tag, split point
    std::vector<std::string> strands;
    while (true) {
        const Message reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK));
        if (reply.get_type() == ipc_tools::NONE_PENDING) {
            break;
        }
        const auto* batch = reply.get_message_data()->content_as_ReadBatchData();
        ASSERT_NE(batch, nullptr);
        for (const auto* block : *batch->reads()) {
            EXPECT_EQ(block->read_tag(), 3u);
            seen.emplace_back(block->sub_tag(), block->split_point());
            strands.push_back(block->strand_id()->str());
        }
    }
    // 3051 samples in three segments of 1017.
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::int32_t>>{{1, 1017}, {2, 2034}, {0, 0}}));
    EXPECT_EQ(strands, (std::vector<std::string>{"read3_part1", "read3_part2", "read3"}));
    // Parts are counted apart, so one read passed is still one read returned.
    EXPECT_EQ(session.parts_returned(), 2u);
    EXPECT_EQ(session.reads_returned(), 1u);
}

TEST(ReadCallerDuplex, PairsReadsOfOneChannelAndReleasesTheRestAtTheEnd) {
    CallingOptions options;
    options.duplex = true;
    CallingSession session(options);
    ReadHolder first = client_read(1, samples_of(2000, 1), "first");
    ReadHolder second = client_read(2, samples_of(2000, 2), "second");
    ReadHolder alone = client_read(3, samples_of(2000, 3), "alone");
    pair_on(first, 12, "run");
    pair_on(second, 12, "run");
    pair_on(alone, 13, "run");
    pass(session, first);
    // The first read waits for a partner on its channel. The value is 0 because it is held back,
    // not lost.
    EXPECT_EQ(reply_value(exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK))), 0u);
    pass(session, second);
    pass(session, alone);

    // The fields that tell a simplex read from a duplex result; "-" stands for an absent strand
    // name. The comparison operator lets whole vectors be checked at once.
    struct Seen {
        std::uint32_t tag, sub_tag;
        bool parent;
        std::string strand_1, strand_2;
        bool operator==(const Seen& o) const {
            return tag == o.tag && sub_tag == o.sub_tag && parent == o.parent && strand_1 == o.strand_1 &&
                   strand_2 == o.strand_2;
        }
    };
    // Fetches until a reply is not a first called block, and so leaves out reads the session still
    // holds back.
    const auto drain = [&] {
        std::vector<Seen> seen;
        for (Message reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK));
             reply.get_type() == ipc_tools::RETURN_FIRST_CALLED_BLOCK;
             reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK))) {
            const auto& b = block_of(reply);
            seen.push_back({b.read_tag(), b.sub_tag(), b.is_duplex_parent(),
                            b.duplex_strand_1() ? b.duplex_strand_1()->str() : "-",
                            b.duplex_strand_2() ? b.duplex_strand_2()->str() : "-"});
            // In this test a sub-tag other than 0 belongs to a duplex result, as no read is split.
            if (b.sub_tag() != 0) {
                EXPECT_EQ(b.called_block()->basecall_type()->str(), "duplex");
            }
        }
        return seen;
    };
    // The second read completes the pair and releases three results: the first read, the duplex
    // result under the second read's tag naming both strands, and the second read. The read on
    // channel 13 does not show up yet.
    EXPECT_EQ(drain(), (std::vector<Seen>{{1, 0, true, "-", "-"},
                                          {2, 1, false, "first", "second"},
                                          {2, 0, true, "-", "-"}}));
    // The end of the data tells the session that no partner can come, so the single read is
    // released as an ordinary one, not as a duplex parent.
    EXPECT_EQ(exchange(session, simple(ipc_tools::NO_MORE_DATA)).get_type(), ipc_tools::SUCCESS);
    EXPECT_EQ(drain(), (std::vector<Seen>{{3, 0, false, "-", "-"}}));
}

TEST_F(FullCall, EachFaultSpoilsTheReplyAsNamed) {
    using F = CalledBlockFault;
    using Check = std::function<void(const Message& first, CallingSession& session)>;
    // Returns the pointer as it is, null included, because some faults leave the called block out.
    // The message must hold a ReadBlockData.
    const auto called = [](const Message& m) { return m.get_message_data()->content_as_ReadBlockData()->called_block(); };
    struct Case {
        CalledBlockFault fault;
        Check check;
    };
    const std::vector<Case> cases = {
        {F::none, [&](const Message& m, CallingSession&) { EXPECT_EQ(block_of(m).read_tag(), 1u); }},
        {F::unknown_tag, [&](const Message& m, CallingSession&) {
             // Tags 1 and 2 are the ones passed, so the reply must name neither.
             EXPECT_NE(block_of(m).read_tag(), 1u);
             EXPECT_NE(block_of(m).read_tag(), 2u);
         }},
        {F::duplicate_in_batch, [&](const Message& m, CallingSession&) {
             const auto* reads = m.get_message_data()->content_as_ReadBatchData()->reads();
             // Both entries are the same read and both have sub-tag 0, so the second cannot pass
             // for a split part.
             ASSERT_EQ(reads->size(), 2u);
             EXPECT_EQ(reads->Get(0)->read_tag(), reads->Get(1)->read_tag());
             EXPECT_EQ(reads->Get(1)->sub_tag(), 0u);
         }},
        {F::batch_not_completed, [&](const Message& m, CallingSession&) {
             // The type clients use to pass reads in, where a completed batch is due.
             EXPECT_EQ(m.get_type(), ipc_tools::PASS_READ_BATCH);
         }},
        {F::batch_without_reads, [&](const Message& m, CallingSession&) {
             EXPECT_EQ(m.get_type(), ipc_tools::RETURN_COMPLETED_BATCH);
             EXPECT_EQ(m.get_message_data()->content_as_ReadBatchData()->reads(), nullptr);
         }},
        {F::missing_called_block, [&](const Message& m, CallingSession&) { EXPECT_EQ(called(m), nullptr); }},
        {F::missing_strand_id, [&](const Message& m, CallingSession&) { EXPECT_EQ(block_of(m).strand_id(), nullptr); }},
        {F::missing_sequence, [&](const Message& m, CallingSession&) { EXPECT_EQ(called(m)->sequence(), nullptr); }},
        {F::missing_qstring, [&](const Message& m, CallingSession&) { EXPECT_EQ(called(m)->qstring(), nullptr); }},
        {F::missing_basecall_type, [&](const Message& m, CallingSession&) { EXPECT_EQ(called(m)->basecall_type(), nullptr); }},
        {F::missing_model_version_id, [&](const Message& m, CallingSession&) { EXPECT_EQ(called(m)->model_version_id(), nullptr); }},
        {F::zero_duration, [&](const Message& m, CallingSession&) { EXPECT_EQ(block_of(m).duration(), 0u); }},
        {F::zero_stride, [&](const Message& m, CallingSession&) { EXPECT_EQ(called(m)->model_stride(), 0u); }},
        {F::bad_orientation, [&](const Message& m, CallingSession&) { EXPECT_EQ(called(m)->strand_orientation(), 2); }},
        {F::trimmed_above_duration, [&](const Message& m, CallingSession&) {
             // One sample more than the read has: 3018 for the 3017 of read 1.
             EXPECT_EQ(called(m)->trimmed_samples(), block_of(m).duration() + 1);
         }},
        {F::num_moves_beyond_message, [&](const Message& m, CallingSession&) {
             // The count claims far more than the message carries: at stride 5, read 1 has about
             // (3017 - 150) / 5 = 573 moves. A client must go by the size of the vector.
             EXPECT_EQ(called(m)->num_moves(), 0xffffffffu);
             EXPECT_LT(called(m)->moves()->size(), 1000u);
         }},
        {F::sequence_length_beyond_message, [&](const Message& m, CallingSession&) {
             EXPECT_EQ(called(m)->sequence_length(), 0xffffffffu);
             // With at most one base per move and five probabilities per base, the real vector
             // stays under 3000 bytes whatever the length claims.
             EXPECT_LT(called(m)->base_mod()->probabilities()->size(), 10000u);
         }},
        {F::modbase_too_few_bytes, [&](const Message& m, CallingSession&) {
             // One byte short of five per base; the next case has one too many. Either way the
             // table no longer divides into whole rows.
             EXPECT_EQ(called(m)->base_mod()->probabilities()->size(), 5 * called(m)->sequence_length() - 1);
         }},
        {F::modbase_too_many_bytes, [&](const Message& m, CallingSession&) {
             EXPECT_EQ(called(m)->base_mod()->probabilities()->size(), 5 * called(m)->sequence_length() + 1);
         }},
        {F::modbase_without_probabilities, [&](const Message& m, CallingSession&) {
             EXPECT_EQ(called(m)->base_mod()->probabilities(), nullptr);
         }},
        {F::modbase_without_alphabet, [&](const Message& m, CallingSession&) {
             EXPECT_EQ(called(m)->base_mod()->alphabet(), nullptr);
         }},
        {F::genome_name_too_long, [&](const Message& m, CallingSession&) {
             EXPECT_EQ(called(m)->alignments()->Get(0)->genome()->str(), std::string(253, 'g'));
         }},
        {F::extra_block_claimed, [&](const Message& m, CallingSession& s) {
             // The read has one block but announces two, so a client that believes it asks for
             // block 1 and is refused.
             EXPECT_EQ(block_of(m).num_blocks(), 2u);
             const Message next = exchange(s, simple(ipc_tools::GET_NEXT_CALLED_BLOCK, 1, "read1"));
             EXPECT_EQ(next.get_type(), ipc_tools::BAD_REQUEST);
             EXPECT_EQ(reply_text(next), "Read tag 1: no further called block.");
         }},
        {F::next_block_without_called_block, [&](const Message& m, CallingSession& s) {
             // The first block is sound and the fault shows only in the block after it. The same
             // goes for the next case.
             EXPECT_NE(called(m), nullptr);
             const Message next = exchange(s, simple(ipc_tools::GET_NEXT_CALLED_BLOCK, 1, "read1"));
             ASSERT_EQ(next.get_type(), ipc_tools::RETURN_NEXT_CALLED_BLOCK);
             EXPECT_EQ(called(next), nullptr);
         }},
        {F::next_block_without_sequence, [&](const Message& m, CallingSession& s) {
             EXPECT_NE(called(m)->sequence(), nullptr);
             const Message next = exchange(s, simple(ipc_tools::GET_NEXT_CALLED_BLOCK, 1, "read1"));
             ASSERT_EQ(next.get_type(), ipc_tools::RETURN_NEXT_CALLED_BLOCK);
             EXPECT_EQ(called(next)->sequence(), nullptr);
             EXPECT_NE(called(next)->qstring(), nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(to_string(c.fault));
        // A copy per case, so that the smaller block size set below does not carry over to the
        // others.
        CallingOptions o = options;
        // These faults need a read of more than one block; 200 bases to a block makes sure read 1
        // has a second.
        if (c.fault == F::next_block_without_called_block || c.fault == F::next_block_without_sequence) {
            o.called_block_bases = 200;
        }
        CallingSession session(o);
        pass(session, reads[0]);
        // The second read gives the session something to answer with after the spoiled reply.
        pass(session, reads[1]);
        session.inject_fault(c.fault);
        const Message reply = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK, 1));
        c.check(reply, session);
        // Once only: the next reply is sound again.
        const Message next = exchange(session, simple(ipc_tools::GET_FIRST_CALLED_BLOCK, 1));
        // Some cases leave a different kind of reply here, for which the accessors below would
        // find no block.
        if (next.get_type() == ipc_tools::RETURN_FIRST_CALLED_BLOCK) {
            EXPECT_NE(called(next), nullptr);
            EXPECT_NE(block_of(next).duration(), 0u);
            EXPECT_NE(called(next)->model_stride(), 0u);
        }
    }
}

}  // namespace
