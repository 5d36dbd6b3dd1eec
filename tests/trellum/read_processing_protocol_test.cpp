#include "trellum/read_processing_protocol.h"

#include "common/logger_utils.h"
#include "ipc_tools/connection_info.h"
#include "testing/read_calling.h"
#include "testing/stand_in_server.h"
#include "tests/common/logging_capture.h"
#include "tests/trellum/called_block_fixture.h"
#include "tests/trellum/engine_test_reads.h"
#include "trellum/read_buffer.h"
#include "trellum/request_broker_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trellum {

// push_into_server and pull_from_server take only the adapter and find the buffer through
// m_read_buffer, so a test that calls them without process_reads has to set that pointer first. It
// is a raw pointer: the buffer must outlive its use by the protocol.
struct ReadProcessingProtocolTestAccess {
    static void use_buffer(ReadProcessingProtocol& protocol, ReadBuffer* buffer) { protocol.m_read_buffer = buffer; }
};

}  // namespace trellum

namespace {

using called_block_test::Block;
using called_block_test::batch_message;
using called_block_test::block_message;
using engine_test::is_called;
using engine_test::make_read;
using interfaces::ReadHolder;
using interfaces::ReadList;
using ipc_tools::MessageType;
using trellum::ConnectionError;
using trellum::ErrorState;
using trellum::ReadBuffer;
using trellum::ReadProcessingProtocol;
using trellum_testing::Reply;
using Result = trellum::ReadProcessingProtocol::Result;

// Every request here is answered: a long reply wait, so that a loaded machine
// never times one out by accident.
constexpr std::uint32_t REPLY_TIMEOUT_MS = 5000;
// Bounds on waits that end as soon as the exchange has done its part.
constexpr std::chrono::seconds WAIT{60};
// The server's first connection id.
const std::string CONNECTION_ID = "client-1";

// One connection to a stand-in server, a read buffer and the protocol over
// them, with the buffer handed to the protocol as process_reads would.
class Exchange {
public:
    // Uses EXPECT rather than ASSERT because the fatal form returns from its function, which
    // GoogleTest does not support in a constructor. A failed connection is therefore reported, but
    // the body still runs on.
    Exchange() {
        EXPECT_TRUE(adapter.prepare_connection(server.address(), REPLY_TIMEOUT_MS));
        EXPECT_EQ(open_session(), CONNECTION_ID);
        // The block size decides how a read travels. A read of 300 samples needs two blocks and
        // one of 600 needs three (256 + 256 + 88), while two reads of 100 or 120 samples fit
        // together and go as one batch.
        buffer.set_block_size(256);
        buffer.set_max_input_queue_size(100);
        // Buffer and protocol each hold the id, so a test that moves the reads to another
        // connection changes it in both.
        buffer.set_connection_id(CONNECTION_ID);
        protocol.set_connection_id(CONNECTION_ID);
        trellum::ReadProcessingProtocolTestAccess::use_buffer(protocol, &buffer);
        // set_reply gives the standing answer to a kind of request. Replies passed to script come
        // first and are used once each, after which the standing answer applies again, so a test
        // scripts only the exceptions.
        server.set_reply(ipc_tools::PASS_FIRST_RAW_BLOCK, Reply::message(ipc_tools::RAW_BLOCK_ACCEPTED));
        server.set_reply(ipc_tools::PASS_NEXT_RAW_BLOCK, Reply::message(ipc_tools::RAW_BLOCK_ACCEPTED));
        server.set_reply(ipc_tools::PASS_READ_BATCH, Reply::message(ipc_tools::BATCH_ACCEPTED));
        // With nothing scripted, a pull finds nothing pending and returns no_data_moved.
        server.set_reply(ipc_tools::GET_FIRST_CALLED_BLOCK, Reply::message(ipc_tools::NONE_PENDING));
        server.set_reply(ipc_tools::NO_MORE_DATA, Reply::message(ipc_tools::SUCCESS));
    }

    // Registers with the server, which answers read requests only for the
    // connections it knows; returns the new connection id.
    std::string open_session() {
        ipc_tools::ConnectionInfo info;
        info.config_name = "stand_in_fast";
        info.client_name = "protocol-test";
        ipc_tools::Message request(ipc_tools::CONNECT, "", 0, info.build_connection_string());
        ipc_tools::Message reply;
        EXPECT_TRUE(adapter.send_request(request, reply));
        const auto* text = reply.get_message_data()->content_as_SimpleReplyData()->text();
        // A std::string must not be built from a null pointer, so a reply without text is parsed
        // as an empty string. If parsing yields nothing the returned id is empty.
        const auto connected = ipc_tools::ConnectedInfo::parse(text == nullptr ? std::string() : text->str());
        return connected ? connected->client_uid : std::string();
    }

    void queue(ReadHolder read) { EXPECT_EQ(buffer.queue_read(read, 0), trellum::BufferQueueReadsResult::queued); }

    // Queues and submits reads of these tags (300 samples each, two blocks).
    void submit(const std::vector<std::uint64_t>& tags) {
        // One push sends one whole read with its blocks, so pushing after each queue call leaves
        // nothing queued between tags, and the result can be checked for each read.
        for (const auto tag : tags) {
            queue(make_read(tag, 300));
            EXPECT_EQ(protocol.push_into_server(&adapter), Result::data_moved);
        }
    }

    // The bytes go out exactly as given, so the same helper serves well-formed and malformed
    // messages. The answer is used up by one pull.
    void answer_pull(const std::vector<std::uint8_t>& bytes) {
        server.script(ipc_tools::GET_FIRST_CALLED_BLOCK, {Reply::garbage(bytes)});
    }

    // Filters a copy of the server's record. remove_if keeps the order of what remains, so index 0
    // is the earliest request of this kind.
    std::vector<trellum_testing::RecordedRequest> requests_of(MessageType kind) const {
        auto all = server.requests();
        all.erase(std::remove_if(all.begin(), all.end(), [kind](const auto& r) { return r.kind != kind; }),
                  all.end());
        return all;
    }

    // A finished read comes out once. Calling this again gives only reads finished since, so a
    // test can empty the output before the step it wants to observe.
    ReadList output() {
        ReadList reads;
        buffer.get_reads_out(reads);
        return reads;
    }

    // Members are destroyed in reverse order: the protocol goes before the buffer it points to,
    // and the adapter before the server it is connected to.
    trellum_testing::StandInServer server;
    trellum::RequestBrokerAdapter adapter;
    ReadBuffer buffer;
    ReadProcessingProtocol protocol;
};

// Inheriting from Exchange gives TEST_F bodies direct access to its members. Tests that need a new
// connection for each table row use plain TEST and build an Exchange in the loop.
class ReadExchange : public ::testing::Test, public Exchange {};

TEST_F(ReadExchange, NotReadyOnTheFirstBlockOffersTheReadAgainFromItsStart) {
    // Only the first offer is refused; the second push meets the standing RAW_BLOCK_ACCEPTED.
    server.script(ipc_tools::PASS_FIRST_RAW_BLOCK, {Reply::message(ipc_tools::NOT_READY)});
    queue(make_read(5, 600));
    // A refusal of the first block is no error: the read stays queued, and a later push can offer
    // it again.
    EXPECT_EQ(protocol.push_into_server(&adapter), Result::no_data_moved);
    EXPECT_EQ(buffer.num_queued_reads(), 1u);
    EXPECT_EQ(protocol.push_into_server(&adapter), Result::data_moved);
    EXPECT_EQ(buffer.num_queued_reads(), 0u);
    EXPECT_EQ(buffer.num_submitted_reads(), 1u);

    std::vector<std::uint32_t> block_indices;
    for (const auto& request : server.requests()) {
        if (request.kind == ipc_tools::PASS_FIRST_RAW_BLOCK || request.kind == ipc_tools::PASS_NEXT_RAW_BLOCK) {
            EXPECT_EQ(request.client_id, CONNECTION_ID);
            block_indices.push_back(request.block_indices.at(0));
        }
    }
    // Index 0 appears twice, once for the refused offer and once for the accepted one. The 600
    // samples then continue in blocks 1 and 2, so nothing was skipped on the second attempt.
    EXPECT_EQ(block_indices, (std::vector<std::uint32_t>{0, 0, 1, 2}));
}

TEST(ReadExchangeFailures, PushFailuresEndTheExchangeWithTheirTexts) {
    struct Case {
        const char* name;
        MessageType kind;          // the request whose reply is changed
        Reply reply;
        bool batch;
        ConnectionError code;
        std::string message;
    };
    // NOT_READY is tolerated only on a first block; once that was accepted, a refusal of the next
    // one is a bad_reply. The other two rows use acceptances that belong to the other kind of
    // request: a raw block must not be answered as a batch, nor a batch as a raw block.
    const Case cases[] = {
            {"NOT_READY on a later block", ipc_tools::PASS_NEXT_RAW_BLOCK, Reply::message(ipc_tools::NOT_READY), false,
             ConnectionError::bad_reply,
             "Server accepted first block of read, but then rejected subsequent block for read: 5"},
            {"a block answered BATCH_ACCEPTED", ipc_tools::PASS_FIRST_RAW_BLOCK,
             Reply::message(ipc_tools::BATCH_ACCEPTED), false, ConnectionError::invalid_response,
             "Failed to push to server, invalid reply: BATCH_ACCEPTED from basecall server when passing raw read "
             "data for read: 5. Connection id: client-1"},
            {"a batch answered RAW_BLOCK_ACCEPTED", ipc_tools::PASS_READ_BATCH,
             Reply::message(ipc_tools::RAW_BLOCK_ACCEPTED), true, ConnectionError::invalid_response,
             "Failed to push to server, invalid reply: RAW_BLOCK_ACCEPTED from basecall server when passing read "
             "batch with first read: 5. Connection id: client-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Exchange for each row keeps the error state and the buffer counts of one case out
        // of the next.
        Exchange x;
        x.server.script(c.kind, {c.reply});
        // Two reads of 100 samples make 200, which fits a block of 256, so they go as one
        // PASS_READ_BATCH. The single read of 600 samples takes three raw blocks and so also
        // reaches PASS_NEXT_RAW_BLOCK.
        if (c.batch) {
            ReadList reads;
            reads.push_back(make_read(5, 100));
            reads.push_back(make_read(6, 100));
            ASSERT_EQ(x.buffer.queue_reads(reads, 0), trellum::BufferQueueReadsResult::queued);
        } else {
            x.queue(make_read(5, 600));
        }
        EXPECT_EQ(x.protocol.push_into_server(&x.adapter), Result::error);
        EXPECT_EQ(x.protocol.error_state().code, c.code);
        EXPECT_EQ(x.protocol.error_state().message, c.message);
        // A read counts as submitted only after its last block was accepted. In the first row
        // block 0 was taken, and still the count stays 0.
        EXPECT_EQ(x.buffer.num_submitted_reads(), 0u);
    }
}

TEST_F(ReadExchange, PullAsksForMovesOnlyWhenEnabled) {
    submit({1});
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::no_data_moved);
    // Takes effect on the next pull without a new connection: the value sent with the request
    // changes from 0 to 1.
    protocol.set_enable_moves(true);
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::no_data_moved);
    const auto pulls = requests_of(ipc_tools::GET_FIRST_CALLED_BLOCK);
    ASSERT_EQ(pulls.size(), 2u);
    EXPECT_EQ(pulls[0].value, 0u);
    EXPECT_EQ(pulls[1].value, 1u);
    EXPECT_EQ(pulls[1].client_id, CONNECTION_ID);
    // Two pulls that found nothing leave the read submitted; only a reply that concerns the read
    // may end its wait.
    EXPECT_EQ(buffer.num_submitted_reads(), 1u);
}

TEST_F(ReadExchange, LostReadsComeBackUncalledWithOneWarning) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    logging_test::CapturedRecords captured;
    submit({1, 2});
    // The number in a NONE_PENDING reply decides what happens to submitted reads. With 0 they go
    // on waiting; with 1 the server no longer has them, and the buffer hands them back.
    server.script(ipc_tools::GET_FIRST_CALLED_BLOCK, {Reply::message(ipc_tools::NONE_PENDING, "", 0),
                                                      Reply::message(ipc_tools::NONE_PENDING, "", 1)});
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::no_data_moved);
    EXPECT_EQ(buffer.num_submitted_reads(), 2u);
    // Handing back lost reads does not count as moving data, so the result alone does not tell
    // that the output has filled. The two counts around this call do.
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::no_data_moved);
    EXPECT_EQ(buffer.num_submitted_reads(), 0u);
    const ReadList back = output();
    ASSERT_EQ(back.size(), 2u);
    for (const auto& read : back) {
        EXPECT_FALSE(is_called(read));
    }
    std::vector<std::string> warnings;
    for (const auto& record : captured.records()) {
        if (record.channel == "warning") {
            warnings.push_back(record.message);
            // The record holds the full signature, so renaming the method or changing its
            // namespace, return type or parameter breaks this check even when the behaviour stays
            // the same.
            EXPECT_EQ(record.function,
                      "trellum::ReadProcessingProtocol::Result "
                      "trellum::ReadProcessingProtocol::pull_from_server(trellum::RequestBrokerAdapter*)");
        }
    }
    // Comparing the whole vector fixes the number as well as the text: two lost reads give one
    // warning, and no other warning appears.
    EXPECT_EQ(warnings, std::vector<std::string>{"One or more reads has been lost on the server."});
}

// A read the client handed back as lost may still come from the server: it is
// dropped with a warning and the exchange goes on. A tag this connection
// never lost stays a bad reply.
TEST(ReadExchangeLostReads, AReadReturnedAfterItWasLostIsDroppedWithAWarning) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    const std::string dropped = "Dropped read 2: the server returned it after reporting it lost.";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;  // to the GET_FIRST_CALLED_BLOCK after the loss
        bool new_connection;              // the buffer has connected again meanwhile
        Result result;
        ConnectionError code;
        std::vector<std::uint64_t> called;  // tags that come back called
    };
    Block lost;
    lost.read_tag = 2;
    Block live;
    live.read_tag = 3;
    // In each case reads 1 and 2 are lost and read 3 is submitted afterwards. A late read 2 is
    // dropped, alone or beside read 3, which still comes back called. The last two rows are
    // errors: tag 2 after a change of connection, and tag 9, which was never submitted.
    const std::vector<Case> cases = {
            {"alone", block_message(lost), false, Result::no_data_moved, ConnectionError::no_error, {}},
            {"in a batch beside a live read", batch_message({lost, live}), false, Result::data_moved,
             ConnectionError::no_error, {3}},
            {"on a later connection", block_message(lost), true, Result::error, ConnectionError::bad_reply, {}},
            {"never handed to this client", block_message([] {
                 Block other;
                 other.read_tag = 9;
                 return other;
             }()),
             false, Result::error, ConnectionError::bad_reply, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        logging_test::CapturedRecords captured;
        x.submit({1, 2});
        x.server.script(ipc_tools::GET_FIRST_CALLED_BLOCK, {Reply::message(ipc_tools::NONE_PENDING, "", 1)});
        ASSERT_EQ(x.protocol.pull_from_server(&x.adapter), Result::no_data_moved);
        // Takes the two uncalled reads out, so the later output holds only what the final pull
        // produced.
        ASSERT_EQ(x.output().size(), 2u);
        x.submit({3});
        // The memory of lost tags belongs to one connection. After the ids change, a returned tag
        // 2 is treated like any unknown tag.
        if (c.new_connection) {
            const std::string id = x.open_session();
            x.buffer.set_connection_id(id);
            x.protocol.set_connection_id(id);
            // Nothing new was queued since read 3 was submitted, so data_moved here means read 3
            // itself was sent again on the new connection.
            ASSERT_EQ(x.protocol.push_into_server(&x.adapter), Result::data_moved);
        }
        x.answer_pull(c.reply);
        EXPECT_EQ(x.protocol.pull_from_server(&x.adapter), c.result);
        EXPECT_EQ(x.protocol.error_state().code, c.code) << x.protocol.error_state().message;
        std::vector<std::uint64_t> called;
        for (const auto& read : x.output()) {
            if (is_called(read)) {
                called.push_back(read.read_tag);
            }
        }
        EXPECT_EQ(called, c.called);
        std::size_t drops = 0;
        for (const auto& record : captured.records()) {
            // The && binds tighter than the conditional operator, so a record adds 1 only when
            // both channel and text match. The earlier warning about the loss has another text and
            // is not counted.
            drops += record.channel == "warning" && record.message == dropped ? 1 : 0;
        }
        EXPECT_EQ(drops, c.code == ConnectionError::no_error ? 1u : 0u);
    }
}

TEST_F(ReadExchange, ACalledReadInThreeBlocksFetchesTheRestWithItsTagAndStrand) {
    submit({3});
    Block first;
    first.read_tag = 3;
    first.num_blocks = 3;
    first.strand_id = "strand-3";
    first.sequence = "AA";
    // Each block is a copy of the one before, so tag, strand and block count agree across all
    // three; only the type and the sequence change.
    Block next = first;
    next.block_type = 3;
    next.sequence = "CC";
    Block last = next;
    last.sequence = "GG";
    answer_pull(block_message(first));
    // num_blocks counts the first block too, so a read of three blocks needs two follow-up
    // replies. A single pull fetches both before it returns.
    server.script(ipc_tools::GET_NEXT_CALLED_BLOCK, {Reply::garbage(block_message(next)), Reply::garbage(block_message(last))});

    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::data_moved);
    const auto nexts = requests_of(ipc_tools::GET_NEXT_CALLED_BLOCK);
    ASSERT_EQ(nexts.size(), 2u);
    for (const auto& request : nexts) {
        EXPECT_EQ(request.value, 3u);
        EXPECT_EQ(request.text, "strand-3");
        EXPECT_EQ(request.client_id, CONNECTION_ID);
    }
    const ReadList back = output();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.front().read_tag, 3u);
    // The pieces are joined in the order they arrived: AA, then CC, then GG.
    EXPECT_EQ(back.front().datasets.at(dataset::sequence).view_string(), "AACCGG");
    EXPECT_EQ(back.front().metadata.get_as_string("read_id"), "read-3");
}

// Whatever is wrong with a called read, the exchange ends with the error and
// no submitted read is touched.
TEST_F(ReadExchange, BadCalledReadsLeaveEverySubmittedReadAsItWas) {
    const std::string incorrect_batch = "Failed to pull from server, incorrectly formed read batch.";
    // The faulty blocks are copies of good ones with one change each, so a row fails for that
    // reason alone: an unknown tag, a zero stride, a missing called_block, or a second block that
    // the following reply does not supply.
    Block good;
    good.read_tag = 1;
    Block other = good;
    other.read_tag = 2;
    Block foreign = good;
    foreign.read_tag = 99;
    Block malformed = other;
    malformed.model_stride = 0;
    Block multi = good;
    multi.num_blocks = 2;
    Block broken_next = good;
    broken_next.block_type = 3;
    broken_next.omit = {"called_block"};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> pull_reply;
        std::vector<Reply> next_replies;
        ConnectionError code;
        std::string message;  // empty: only the code is fixed
    };
    // A batch with an unusable read gives the same general text whatever is wrong inside it, while
    // a single block with an unknown tag names that tag. The repeated read matters because each
    // copy of it would be valid taken alone.
    const std::vector<Case> cases = {
            {"tag not submitted", block_message(foreign), {}, ConnectionError::bad_reply,
             "Returned read does not belong to this client: 99"},
            {"malformed block", block_message(malformed), {}, ConnectionError::invalid_response, ""},
            {"next block of another kind", block_message(multi), {Reply::message(ipc_tools::NONE_PENDING)},
             ConnectionError::invalid_response, "Failed to get next block from server, invalid reply: NONE_PENDING"},
            {"next block of a batch kind", block_message(multi), {Reply::garbage(batch_message({good}))},
             ConnectionError::invalid_response, "Failed to get next block from server, invalid reply: "
                                                "RETURN_COMPLETED_BATCH"},
            {"next block malformed", block_message(multi), {Reply::garbage(block_message(broken_next))},
             ConnectionError::invalid_response, ""},
            {"batch with the same read twice", batch_message({good, other, good}), {},
             ConnectionError::invalid_response, incorrect_batch},
            {"batch with a bad read after good ones", batch_message({good, malformed}), {},
             ConnectionError::invalid_response, incorrect_batch},
            {"batch with a foreign read", batch_message({good, foreign}), {}, ConnectionError::invalid_response,
             incorrect_batch},
            {"batch not completed", batch_message({good}, 0), {}, ConnectionError::invalid_response,
             "Failed to pull from server, invalid reply: PASS_READ_BATCH"},
            {"batch without reads list", batch_message({}, 1, false), {}, ConnectionError::invalid_response,
             incorrect_batch},
            {"a raw block instead", called_block_test::block_message([&] {
                 Block raw = good;
                 raw.block_type = 0;
                 return raw;
             }()),
             {}, ConnectionError::invalid_response, "Failed to pull from server, invalid reply: PASS_FIRST_RAW_BLOCK"},
    };
    // Submitted once for all the rows. Anything a failed pull wrote into a read or removed from
    // the buffer would show up in the checks of that row and the following ones.
    submit({1, 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answer_pull(c.pull_reply);
        // Only rows whose first block announces a second one script a follow-up reply, and they
        // use it up. A reply left over would be given to a later row.
        if (!c.next_replies.empty()) {
            server.script(ipc_tools::GET_NEXT_CALLED_BLOCK, c.next_replies);
        }
        EXPECT_EQ(protocol.pull_from_server(&adapter), Result::error);
        EXPECT_EQ(protocol.error_state().code, c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(protocol.error_state().message, c.message);
        }
        EXPECT_EQ(buffer.num_submitted_reads(), 2u);
        for (const std::uint64_t tag : {1, 2}) {
            const ReadHolder* read = buffer.get_submitted_read_holder(tag);
            ASSERT_NE(read, nullptr);
            // The called data would add this metadata entry and further datasets. Finding neither,
            // even for read 1 when it stood ahead of a bad read in a batch, shows that a batch is
            // checked as a whole before its reads are changed.
            EXPECT_FALSE(read->metadata.exists("basecall_type"));
            EXPECT_EQ(read->datasets.size(), 1u);
        }
        EXPECT_EQ(buffer.num_reads_out(), 0u);
    }
}

TEST_F(ReadExchange, SplitPartsCopyTheReadAsSentAndLeaveWithIt) {
    submit({4});
    // Sub-tag 0 is the read itself and a higher sub-tag is a part split from it. Both share the
    // read tag.
    Block part;
    part.read_tag = 4;
    part.sub_tag = 2;
    part.sequence = "PART";
    Block read = part;
    read.sub_tag = 0;
    read.sequence = "READ";
    answer_pull(block_message(part));
    // Taking in a part counts as data moved even though nothing can be taken out yet.
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::data_moved);
    // The part waits for its read; the read itself is untouched.
    EXPECT_EQ(buffer.num_reads_out(), 0u);
    ASSERT_NE(buffer.get_submitted_read_holder(4), nullptr);
    EXPECT_FALSE(buffer.get_submitted_read_holder(4)->metadata.exists("basecall_type"));

    answer_pull(block_message(read));
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::data_moved);
    const ReadList back = output();
    // One block for the read releases both entries, with the read ahead of the part that arrived
    // before it.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.front().sub_tag, 0u);
    EXPECT_EQ(back.front().datasets.at(dataset::sequence).view_string(), "READ");
    EXPECT_EQ(back.back().sub_tag, 2u);
    EXPECT_EQ(back.back().read_tag, 4u);
    EXPECT_EQ(back.back().datasets.at(dataset::sequence).view_string(), "PART");
    // The part carries all 300 samples of the parent's raw data and its read_id, not just its own
    // sequence.
    EXPECT_EQ(back.back().datasets.at(dataset::raw_data).count, 300u);
    EXPECT_EQ(back.back().metadata.get_as_string("read_id"), "read-4");
}

TEST_F(ReadExchange, ACompletedBatchFillsItsReadsAndItsPartsInOneStep) {
    submit({1, 2});
    Block first;
    first.read_tag = 1;
    first.sequence = "ONE";
    Block part = first;
    part.sub_tag = 1;
    part.sequence = "PART";
    Block second = first;
    second.read_tag = 2;
    second.sequence = "TWO";
    // The read comes before its part in the batch: the part still copies the
    // read as it was sent.
    answer_pull(batch_message({first, part, second}));
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::data_moved);
    const ReadList back = output();
    std::vector<std::string> sequences;
    for (const auto& read : back) {
        EXPECT_TRUE(is_called(read));
        sequences.push_back(read.datasets.at(dataset::sequence).view_string());
    }
    EXPECT_EQ(buffer.num_submitted_reads(), 0u);
    // Sorted so that the comparison does not depend on the order in which the buffer releases the
    // reads.
    std::sort(sequences.begin(), sequences.end());
    EXPECT_EQ(sequences, (std::vector<std::string>{"ONE", "PART", "TWO"}));

    // An empty batch moved nothing: the turn idles.
    answer_pull(batch_message({}));
    EXPECT_EQ(protocol.pull_from_server(&adapter), Result::no_data_moved);
}

// A read has at most MAX_PARTS_PER_READ parts: sub-tags up to 31 are parts,
// a block for a higher one is refused before anything of it is copied, as a
// malformed one is, with a warning that names the read and the sub-tag.
TEST(ReadExchangeParts, ASubTagBeyondTheLimitIsRefusedAndTheReadStaysSubmitted) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    // The expected texts below spell out 32, so the static_assert stops the build if the limit
    // changes and they no longer match.
    constexpr std::uint32_t LAST_PART = ReadProcessingProtocol::MAX_PARTS_PER_READ - 1;
    static_assert(LAST_PART == 31, "sub-tags 1 to 31 besides the read itself");
    const auto part = [](std::uint32_t sub_tag) {
        Block block;
        block.read_tag = 4;
        block.sub_tag = sub_tag;
        return block;
    };
    const std::string too_many = "Too many parts for read 4: sub-tag 32 is beyond the 32 parts a read may have.";
    const std::string incorrect_batch = "Failed to pull from server, incorrectly formed read batch.";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> reply;
        Result result;
        std::string message;  // of the error; empty for none
        std::size_t parts;    // stored for read 4 afterwards
    };
    // The rows sit on both sides of the limit: 31 is stored, 32 is refused. 4294967295 is the
    // largest 32-bit value, where adding one would wrap to 0, so the comparison has to hold
    // without such a sum. In a batch, sub-tags 1 and 2 are not stored either once 32 follows them.
    const std::vector<Case> cases = {
            {"sub-tag 31 alone", block_message(part(LAST_PART)), Result::data_moved, "", 1},
            {"sub-tag 32 alone", block_message(part(LAST_PART + 1)), Result::error, too_many, 0},
            {"sub-tag 4294967295 alone", block_message(part(4294967295u)), Result::error,
             "Too many parts for read 4: sub-tag 4294967295 is beyond the 32 parts a read may have.", 0},
            {"sub-tags 1 to 31 in a batch",
             batch_message([&] {
                 std::vector<Block> blocks;
                 for (std::uint32_t sub_tag = 1; sub_tag <= LAST_PART; ++sub_tag) {
                     blocks.push_back(part(sub_tag));
                 }
                 return blocks;
             }()),
             Result::data_moved, "", LAST_PART},
            {"sub-tag 32 after good parts in a batch", batch_message({part(1), part(2), part(LAST_PART + 1)}),
             Result::error, incorrect_batch, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        logging_test::CapturedRecords captured;
        x.submit({4});
        x.answer_pull(c.reply);
        EXPECT_EQ(x.protocol.pull_from_server(&x.adapter), c.result);
        EXPECT_EQ(x.protocol.error_state().message, c.message);
        EXPECT_EQ(x.protocol.error_state().code,
                  c.message.empty() ? ConnectionError::no_error : ConnectionError::invalid_response);
        // The read itself is untouched and still submitted; the parts taken
        // in wait for it.
        ASSERT_NE(x.buffer.get_submitted_read_holder(4), nullptr);
        EXPECT_FALSE(x.buffer.get_submitted_read_holder(4)->metadata.exists("basecall_type"));
        EXPECT_EQ(x.output().size(), 0u);
        // Finishes read 4 without a block from the server, which releases it with the parts
        // waiting for it. The output is then 1 + parts: 2 for one part, 32 for all 31, and 1 when
        // the reply was refused.
        x.buffer.read_retrieved(4);
        EXPECT_EQ(x.output().size(), 1 + c.parts);
        std::size_t refusals = 0;
        for (const auto& record : captured.records()) {
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // bool adds 0 or 1.
            refusals += record.channel == "warning" && record.message.rfind("Refused read 4: the server returned sub-tag ", 0) == 0;
        }
        EXPECT_EQ(refusals, c.message.empty() ? 0u : 1u);
    }
}

// Thousands of lost reads in one batch make one warning, not one each.
TEST(ReadExchangeLostReads, ABatchOfLostReadsMakesOneWarningWithTheCountAndTheFirstTags) {
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    Exchange x;
    logging_test::CapturedRecords captured;
    std::vector<std::uint64_t> tags;
    std::vector<Block> blocks;
    for (std::uint32_t tag = 1; tag <= 20; ++tag) {
        tags.push_back(tag);
        Block block;
        block.read_tag = tag;
        blocks.push_back(block);
    }
    x.submit(tags);
    // One reply is enough to report all 20 submitted reads as lost.
    x.server.script(ipc_tools::GET_FIRST_CALLED_BLOCK, {Reply::message(ipc_tools::NONE_PENDING, "", 1)});
    ASSERT_EQ(x.protocol.pull_from_server(&x.adapter), Result::no_data_moved);
    ASSERT_EQ(x.output().size(), 20u);
    x.answer_pull(batch_message(blocks));
    // The batch holds nothing but lost reads, so no data moved, yet the exchange stays free of
    // error.
    EXPECT_EQ(x.protocol.pull_from_server(&x.adapter), Result::no_data_moved);
    EXPECT_EQ(x.protocol.error_state().code, ConnectionError::no_error);
    std::vector<std::string> warnings;
    for (const auto& record : captured.records()) {
        // The loss itself was logged as a warning as well; the prefix keeps it out of the
        // comparison.
        if (record.channel == "warning" && record.message.rfind("Dropped", 0) == 0) {
            warnings.push_back(record.message);
        }
    }
    // The count covers all 20 reads but only the first eight tags are listed, which bounds the
    // length of the message however large the batch is.
    EXPECT_EQ(warnings, std::vector<std::string>{"Dropped 20 reads: the server returned them after reporting them "
                                                 "lost (reads 1, 2, 3, 4, 5, 6, 7, 8, ...)."});
}

TEST_F(ReadExchange, ProcessReadsTurnsUntilStoppedAndSaysNoMoreDataOncePerConnection) {
    ReadList reads;
    for (std::uint64_t tag = 1; tag <= 3; ++tag) {
        reads.push_back(make_read(tag, 150));
    }
    ASSERT_EQ(buffer.queue_reads(reads, 0), trellum::BufferQueueReadsResult::queued);
    // Set before the worker starts, so the exchange already knows that no more reads will follow.
    protocol.set_no_more_data();
    server.set_handler(ipc_tools::GET_FIRST_CALLED_BLOCK, [](const ipc_tools::Message&, const auto&) {
        return Reply::message(ipc_tools::NONE_PENDING);
    });

    ErrorState result;
    std::thread worker([&] { result = protocol.process_reads(&buffer, &adapter); });
    ASSERT_TRUE(server.wait_for_requests(7, WAIT));
    // Several idle turns pass before the stop.
    const auto enough = server.request_count() + 3;
    ASSERT_TRUE(server.wait_for_requests(enough, WAIT));
    protocol.stop();
    // The worker writes result, so it may be read only after the join.
    worker.join();
    EXPECT_EQ(result.code, ConnectionError::no_error);
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(requests_of(ipc_tools::NO_MORE_DATA).size(), 1u);
    // Stopping does not hand back or drop reads: the three stay submitted.
    EXPECT_EQ(buffer.num_submitted_reads(), 3u);

    // Stopped for good: a later exchange ends at its first turn, sending nothing.
    const auto before = server.request_count();
    // A changed id would normally call for NO_MORE_DATA again, so an unchanged request count shows
    // that the stop outlasts the change of connection.
    protocol.set_connection_id("client-8");
    EXPECT_EQ(protocol.process_reads(&buffer, &adapter).code, ConnectionError::no_error);
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(ReadExchange, AServerNotReadyForTheQueuedReadKeepsItsPauseWhileMoreReadsArrive) {
    // Reads arriving must not make the exchange offer a read the server just
    // refused again before its pause is over.
    server.set_reply(ipc_tools::PASS_FIRST_RAW_BLOCK, Reply::message(ipc_tools::NOT_READY));
    queue(make_read(1, 300));
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] { protocol.process_reads(&buffer, &adapter); });
    const auto deadline = start + WAIT;
    std::uint64_t tag = 2;
    while (requests_of(ipc_tools::PASS_FIRST_RAW_BLOCK).size() < 4 && std::chrono::steady_clock::now() < deadline) {
        // Stops at 19 reads, well below the queue limit of 100, because none is accepted here and
        // queue() expects each one to be taken.
        if (tag < 20) {
            queue(make_read(tag++, 300));
        }
        // Yields instead of sleeping so that reads arrive in quick succession, the condition that
        // could cut a pause short.
        std::this_thread::yield();
    }
    protocol.stop();
    worker.join();
    const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto offers = requests_of(ipc_tools::PASS_FIRST_RAW_BLOCK).size();
    ASSERT_GE(offers, 4u);
    // At most one offer per 10 ms pause, whatever the machine's speed.
    EXPECT_LE(offers, static_cast<std::size_t>(elapsed.count() / 10 + 1)) << elapsed.count() << " ms";
}

// The least time n offers of one refused entry take: the pauses after the
// first n - 1 refusals (10, 20, then 40 ms each), with nothing coming back.
std::chrono::milliseconds least_time_of_offers(std::size_t offers) {
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds pause = trellum::NotReadyBackoff::FIRST_IDLE_WAIT;
    for (std::size_t i = 1; i < offers; ++i) {
        total += pause;
        // The explicit template argument converts both values to milliseconds, as std::min needs
        // two arguments of one type.
        pause = std::min<std::chrono::milliseconds>(pause * 2, trellum::NotReadyBackoff::MAX_IDLE_WAIT);
    }
    return total;
}

// A server at its bound for a moment: the refused batch goes again after
// pauses that grow (never sooner: a refused batch costs the server its whole
// message), and once the server has room again the next offer is taken,
// however long it refused before.
TEST_F(ReadExchange, ABatchRefusedForAMomentIsTakenAtTheNextOfferOnceTheServerHasRoom) {
    // The handler's state lives as long as the handler, which the server's
    // thread may still hold once this body has returned.
    struct Room {
        std::atomic<bool> full{true};
        std::atomic<std::size_t> offers{0};
    };
    // The lambda captures the shared pointer by value, so the handler keeps Room alive by itself.
    // The two references below are only for this body.
    const auto room = std::make_shared<Room>();
    auto& full = room->full;
    auto& offers = room->offers;
    server.set_handler(ipc_tools::PASS_READ_BATCH,
                       [room](const ipc_tools::Message&, const trellum_testing::RecordedRequest&) {
                           // Counted before the answer is chosen, so refused and accepted offers
                           // both show in the total.
                           ++room->offers;
                           return Reply::message(room->full ? ipc_tools::NOT_READY : ipc_tools::BATCH_ACCEPTED);
                       });
    ReadList reads;
    reads.push_back(make_read(1, 120));
    reads.push_back(make_read(2, 120));
    // The two reads of 120 samples make 240, within the block size of 256, so they travel as one
    // batch and are refused or taken together.
    ASSERT_EQ(buffer.queue_reads(reads, 0), trellum::BufferQueueReadsResult::queued);
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] { protocol.process_reads(&buffer, &adapter); });
    const auto deadline = start + WAIT;
    // Six offers bring the pause to its upper limit of 40 ms, so the wait for the accepted offer
    // is tested at its longest.
    while (offers < 6 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto refused_for =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // Read before full is cleared, so an accepted offer cannot be counted among the refused ones.
    const std::size_t refused = offers;
    full = false;
    while (buffer.num_submitted_reads() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    protocol.stop();
    worker.join();
    ASSERT_GE(refused, 6u);
    EXPECT_EQ(buffer.num_submitted_reads(), 2u);
    EXPECT_EQ(buffer.num_queued_reads(), 0u);
    // Taken at the next offer: one more, or two when one was on its way as
    // the server made room.
    EXPECT_LE(offers.load(), refused + 2);
    // The pauses grew: a loaded machine only stretches them.
    EXPECT_GE(refused_for.count(), least_time_of_offers(refused).count()) << refused << " offers";
}

// A server that stays at its bound while it hands back called reads (it frees
// room one read at a time, far less than a batch needs): the batches it
// refuses cost it a small share of the bytes it takes. Offered again at every
// turn, each batch was refused about once for each of its reads, some twenty
// times its own bytes.
TEST_F(ReadExchange, AServerAtItsBoundIsSentFarFewerRefusedBytesThanItTakes) {
    constexpr std::uint64_t READS = 4000;
    trellum_testing::CallingOptions options;
    options.max_held_bytes = std::uint64_t{1} << 20;
    // Takes over the answers to read requests and returns called reads, holding at most 1 MiB
    // (1048576 bytes) at a time. It keeps the traffic totals checked at the end.
    trellum_testing::ReadCalling calling(server, options);
    // 20 reads of 1000 samples in a batch; the bound holds some 170 reads.
    buffer.set_block_size(20000);
    std::thread worker([&] { protocol.process_reads(&buffer, &adapter); });
    std::uint64_t tag = 1;
    std::size_t called = 0;
    std::size_t back = 0;
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    // Queuing and taking out share one loop, so finished reads keep leaving the buffer while new
    // ones go in. The deadline ends the loop if reads stop coming back, and the counts below then
    // fail.
    while (back < READS && std::chrono::steady_clock::now() < deadline) {
        if (tag <= READS) {
            ReadList reads;
            for (int i = 0; i < 100; ++i) {
                reads.push_back(make_read(tag++, 1000));
            }
            if (buffer.queue_reads(reads, 10) != trellum::BufferQueueReadsResult::queued) {
                // Goes back to the first tag of the group so that the next round builds the same
                // 100 reads again. This relies on queue_reads taking the whole group or none of
                // it; otherwise tags would be missing or doubled.
                tag -= 100;
            }
        }
        for (const auto& read : output()) {
            ++back;
            // Counted apart from back because a lost read also comes out, only uncalled.
            called += is_called(read) ? 1 : 0;
        }
        if (tag > READS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    protocol.stop();
    worker.join();
    EXPECT_EQ(back, READS);
    EXPECT_EQ(called, READS);
    const auto traffic = calling.traffic();
    // Without a refusal the ratio below would hold trivially, so the test insists that the bound
    // was reached.
    ASSERT_GT(traffic.refused_messages, 0u) << "the server never reached its bound";
    // Refused bytes may be at most half of the accepted ones. Written as a product, the comparison
    // needs no division and loses nothing to rounding.
    EXPECT_LE(traffic.refused_bytes * 2, traffic.accepted_bytes)
            << traffic.refused_messages << " refused, " << traffic.accepted_messages << " taken";
}

TEST_F(ReadExchange, AnEmptyConnectionIdEndsTheExchangeAtOnce) {
    // The fixture's protocol already has an id, so a new one is needed to reach this check.
    ReadProcessingProtocol fresh;
    const ErrorState result = fresh.process_reads(&buffer, &adapter);
    EXPECT_EQ(result.code, ConnectionError::bad_reply);
    EXPECT_EQ(result.message, "process_reads requires valid connection id");
}

TEST_F(ReadExchange, NoMoreDataIsSentAgainOnANewConnection) {
    protocol.set_no_more_data();
    EXPECT_TRUE(protocol.send_no_more_data(&adapter));
    const std::string second = open_session();
    // The record of having sent NO_MORE_DATA applies to one connection: a new id makes it due
    // again, while the setting from set_no_more_data carries over.
    protocol.set_connection_id(second);
    // The exchange sends NO_MORE_DATA at its first turn, then idles.
    std::thread worker([&] { protocol.process_reads(&buffer, &adapter); });
    // CONNECT and NO_MORE_DATA on each of the two connections make four requests. Waiting for one
    // more means the exchange has moved on before the record is examined.
    ASSERT_TRUE(server.wait_for_requests(5, WAIT));
    const auto no_more = requests_of(ipc_tools::NO_MORE_DATA);
    protocol.stop();
    worker.join();
    // Exactly two: one sent directly on the first connection and one by the exchange on the
    // second, not repeated on later turns.
    ASSERT_EQ(no_more.size(), 2u);
    EXPECT_EQ(no_more[1].client_id, second);
}

TEST_F(ReadExchange, ABufferErrorEndsTheExchange) {
    // Set before the exchange starts. process_reads returns the buffer's code and text unchanged
    // and ends by itself, so it can run on the test's own thread without a stop.
    buffer.set_error_state({ConnectionError::failed, "no memory"});
    const ErrorState result = protocol.process_reads(&buffer, &adapter);
    EXPECT_EQ(result.code, ConnectionError::failed);
    EXPECT_EQ(result.message, "no memory");
}

}  // namespace
