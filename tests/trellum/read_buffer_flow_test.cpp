// The worker's side of the read buffer on one thread: submission, retrieval,
// split parts, lost reads, reconnection with its resubmission bound, output
// and the state report.

#include "trellum/read_buffer.h"

#include "common/state_formatter.h"
#include "trellum/read_message_builder.h"

#include "read_buffer_test_reads.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace read_buffer_test;
using interfaces::ReadHolder;
using interfaces::ReadList;
using trellum::BufferQueueReadsResult;
using trellum::ReadBuffer;

class ReadBufferFlow : public ::testing::Test {
protected:
    ReadBufferFlow() {
        m_buffer.set_block_size(1000);
        m_buffer.set_max_input_queue_size(100);
    }

    // Queues one read alone (longer than a block) or in a batch of one.
    void queue(std::uint64_t tag, std::uint64_t samples = 1500) {
        ReadHolder read = make_read(tag, samples);
        ASSERT_EQ(m_buffer.queue_read(read, 0), BufferQueueReadsResult::queued);
    }

    void queue_batch(std::vector<std::uint64_t> tags) {
        ReadList reads;
        for (auto tag : tags) {
            reads.push_back(make_read(tag, 200));
        }
        ASSERT_EQ(m_buffer.queue_reads(reads, 0), BufferQueueReadsResult::queued);
    }

    // Queued and accepted by the server.
    void submit(std::uint64_t tag, std::uint64_t samples = 1500) {
        queue(tag, samples);
        m_buffer.reads_submitted();
    }

    // A part of a submitted read, stored and complete.
    void retrieve_part(std::uint64_t tag, std::uint64_t sub_tag) {
        ReadHolder part;
        part.read_tag = tag;
        part.sub_tag = sub_tag;
        ASSERT_NE(m_buffer.add_temp_sub_read(part), nullptr);
        m_buffer.sub_read_retrieved(tag, sub_tag);
    }

    // (tag, sub-tag, whether it holds raw samples) of every read taken out.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> take_out() {
        ReadList out;
        m_buffer.get_reads_out(out);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tags;
        for (const auto& read : out) {
            tags.emplace_back(read.read_tag, read.sub_tag);
        }
        return tags;
    }

    // The input queue entry by entry: the tags and the client id of the
    // first message of each entry, without taking anything off.
    std::vector<std::pair<std::vector<std::uint32_t>, std::string>> requeued_entries() {
        std::vector<std::pair<std::vector<std::uint32_t>, std::string>> entries;
        while (m_buffer.num_queued_reads() > 0) {
            const auto& messages = m_buffer.next_read_messages();
            EXPECT_TRUE(trellum::all_sendable(messages));
            entries.emplace_back(tags_of(messages.front()), client_id_of(messages.front()));
            m_buffer.reads_submitted();
        }
        return entries;
    }

    ReadBuffer m_buffer;
};

using Tags = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST_F(ReadBufferFlow, SubmittedReadsComeBackOnTheOutputQueue) {
    queue(5);
    queue_batch({6, 7});
    EXPECT_EQ(m_buffer.num_queued_reads(), 3u);
    EXPECT_EQ(m_buffer.next_read_messages().size(), 2u);
    m_buffer.reads_submitted();
    EXPECT_EQ(m_buffer.num_queued_reads(), 2u);
    EXPECT_EQ(m_buffer.num_samples_in_queued_reads(), 400u);
    EXPECT_EQ(m_buffer.num_submitted_reads(), 1u);
    EXPECT_EQ(m_buffer.next_read_messages().size(), 1u);
    m_buffer.reads_submitted();
    EXPECT_EQ(m_buffer.num_submitted_reads(), 3u);
    EXPECT_EQ(m_buffer.num_samples_in_queued_reads(), 0u);

    ReadHolder* read = m_buffer.get_submitted_read_holder(6);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->read_tag, 6u);
    EXPECT_EQ(m_buffer.get_submitted_read_holder(8), nullptr);

    m_buffer.read_retrieved(6);
    EXPECT_FALSE(m_buffer.all_reads_processed());
    m_buffer.reads_retrieved({m_buffer.get_submitted_read_holder(7), m_buffer.get_submitted_read_holder(5)});
    EXPECT_TRUE(m_buffer.all_reads_processed());
    EXPECT_EQ(m_buffer.num_reads_out(), 3u);
    // Finished reads waiting on the output queue do not count as unprocessed.
    EXPECT_TRUE(m_buffer.all_reads_processed());

    try {
        m_buffer.read_retrieved(6);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }

    ReadList out;
    out.push_back(make_read(99, 10));
    m_buffer.get_reads_out(out);
    std::vector<std::uint64_t> tags;
    for (const auto& r : out) {
        tags.push_back(r.read_tag);
    }
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{99, 6, 7, 5}));
    m_buffer.get_reads_out(out);
    EXPECT_EQ(out.size(), 4u);
}

TEST_F(ReadBufferFlow, PartsOfASplitReadComeOutWithTheirReadOrOnTheirOwnWhenLate) {
    submit(1);
    retrieve_part(1, 2);
    retrieve_part(1, 1);
    EXPECT_TRUE(take_out().empty());
    m_buffer.read_retrieved(1);
    auto out = take_out();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
    std::sort(out.begin() + 1, out.end());
    EXPECT_EQ(out[1], std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
    EXPECT_EQ(out[2], std::make_pair(std::uint64_t{1}, std::uint64_t{2}));

    // A part that completes after its read has left would wait for ever.
    retrieve_part(1, 3);
    EXPECT_EQ(take_out(), (Tags{{1, 3}}));

    // A part completed in a batch before or after its read.
    submit(2);
    ReadHolder early;
    early.read_tag = 2;
    early.sub_tag = 1;
    ReadHolder* early_part = m_buffer.add_temp_sub_read(early);
    ReadHolder late;
    late.read_tag = 2;
    late.sub_tag = 2;
    ReadHolder* late_part = m_buffer.add_temp_sub_read(late);
    m_buffer.reads_retrieved({early_part, m_buffer.get_submitted_read_holder(2), late_part});
    EXPECT_EQ(take_out(), (Tags{{2, 0}, {2, 1}, {2, 2}}));

    // Nothing stored under the pair: nothing happens.
    m_buffer.sub_read_retrieved(2, 9);
    EXPECT_TRUE(take_out().empty());
}

TEST_F(ReadBufferFlow, AStoredPartIsReturnedAgainInsteadOfReplaced) {
    submit(1);
    ReadHolder part = make_read(1, 10);
    part.sub_tag = 1;
    ReadHolder* stored = m_buffer.add_temp_sub_read(part);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->metadata.get<read_data::duration>(), 10u);

    ReadHolder again = make_read(1, 20);
    again.sub_tag = 1;
    EXPECT_EQ(m_buffer.add_temp_sub_read(again), stored);
    EXPECT_EQ(again.metadata.get<read_data::duration>(), 20u);
    EXPECT_EQ(stored->metadata.get<read_data::duration>(), 10u);
}

TEST_F(ReadBufferFlow, LostReadsComeBackUncalledWithTheirParts) {
    submit(9);
    submit(4);
    retrieve_part(9, 1);
    ReadHolder unfinished;
    unfinished.read_tag = 4;
    unfinished.sub_tag = 1;
    m_buffer.add_temp_sub_read(unfinished);
    queue(6);

    m_buffer.clear_submitted_reads();
    EXPECT_EQ(m_buffer.num_submitted_reads(), 0u);
    EXPECT_EQ(m_buffer.num_queued_reads(), 1u);
    // Uncalled, in tag order, each with the parts that had completed; a part
    // still being received is dropped with its lost read.
    EXPECT_EQ(take_out(), (Tags{{4, 0}, {9, 0}, {9, 1}}));
    m_buffer.sub_read_retrieved(4, 1);
    EXPECT_TRUE(take_out().empty());

    m_buffer.reads_submitted();
    m_buffer.clear_submitted_reads();
    EXPECT_TRUE(m_buffer.all_reads_processed());
    EXPECT_EQ(take_out(), (Tags{{6, 0}}));
}

TEST_F(ReadBufferFlow, AReconnectionRequeuesReadsInFlightThenWaitingReadsAloneUnderTheNewId) {
    m_buffer.set_connection_id("conn-1");
    submit(7);  // A
    submit(3);  // B
    queue_batch({20, 21});  // C and D, waiting
    m_buffer.set_connection_id("conn-2");

    EXPECT_EQ(m_buffer.num_submitted_reads(), 0u);
    EXPECT_EQ(m_buffer.num_queued_reads(), 4u);
    const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> expected = {
            {{3}, "conn-2"}, {{7}, "conn-2"}, {{20}, "conn-2"}, {{21}, "conn-2"}};
    EXPECT_EQ(requeued_entries(), expected);
}

TEST_F(ReadBufferFlow, ReadsInFlightAreGivenBackOnceAReadExceedsTheResubmissionBound) {
    for (const std::size_t bound : {std::size_t{0}, std::size_t{10}}) {
        SCOPED_TRACE("bound " + std::to_string(bound));
        ReadBuffer buffer;
        buffer.set_block_size(1000);
        buffer.set_max_input_queue_size(100);
        if (bound != 10) {
            buffer.set_max_read_failures(bound);  // 10 is the default
        }
        auto submit_to = [&](std::uint64_t tag) {
            ReadHolder read = make_read(tag, 1500);
            ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::queued);
            buffer.reads_submitted();
        };
        auto resubmit_all = [&] {
            while (buffer.num_queued_reads() > 0) {
                buffer.reads_submitted();
            }
        };
        submit_to(5);
        for (std::size_t i = 0; i < bound; ++i) {
            buffer.set_connection_id("conn-" + std::to_string(i));
            ASSERT_EQ(buffer.num_queued_reads(), i == 0 ? 1u : 2u);
            resubmit_all();
            if (i == 0) {
                submit_to(6);  // found in flight fewer times than read 5
            }
        }
        ReadHolder waiting = make_read(8, 1500);
        ASSERT_EQ(buffer.queue_read(waiting, 0), BufferQueueReadsResult::queued);

        buffer.set_connection_id("conn-last");
        ReadList out;
        buffer.get_reads_out(out);
        std::vector<std::uint64_t> tags;
        for (const auto& read : out) {
            tags.push_back(read.read_tag);
            EXPECT_EQ(read.datasets.at(dataset::raw_data).count, 1500u);
        }
        // Every read in flight, whatever its own count; the waiting read is queued.
        const std::vector<std::uint64_t> given_back = bound == 0 ? std::vector<std::uint64_t>{5}
                                                                 : std::vector<std::uint64_t>{5, 6};
        EXPECT_EQ(tags, given_back);
        EXPECT_EQ(buffer.num_queued_reads(), 1u);
        EXPECT_EQ(buffer.num_submitted_reads(), 0u);

        // The counts start again: a read found in flight once more is requeued.
        buffer.reads_submitted();
        buffer.set_connection_id("conn-again");
        EXPECT_EQ(buffer.num_queued_reads(), bound == 0 ? 0u : 1u);
    }
}

TEST_F(ReadBufferFlow, AReadThatLeavesDropsItsResubmissionCount) {
    m_buffer.set_max_read_failures(1);
    // Each read is found in flight once, leaves, and comes back under the same
    // tag: a count kept after it left would give it up at the next reconnection.
    for (int leave_by : {0, 1, 2}) {
        SCOPED_TRACE("leave by " + std::to_string(leave_by));
        submit(1);
        m_buffer.set_connection_id("conn-a");
        m_buffer.reads_submitted();
        if (leave_by == 0) {
            m_buffer.read_retrieved(1);
        } else if (leave_by == 1) {
            m_buffer.clear_submitted_reads();
        } else {
            m_buffer.reads_retrieved({m_buffer.get_submitted_read_holder(1)});
        }
        take_out();
        submit(1);
        m_buffer.set_connection_id("conn-b");
        EXPECT_EQ(m_buffer.num_queued_reads(), 1u);
        EXPECT_TRUE(take_out().empty());
        m_buffer.reads_submitted();
        m_buffer.read_retrieved(1);
        take_out();
    }
}

TEST_F(ReadBufferFlow, AReadThatCannotBeRebuiltGoesBackUncalledInsteadOfAnEmptyMessage) {
    m_buffer.set_connection_id("conn-1");
    submit(1);
    submit(2);
    // The worker fills submitted reads in place; one left unwritable.
    m_buffer.get_submitted_read_holder(1)->metadata.insert("read_id", 5);
    m_buffer.set_connection_id("conn-2");

    EXPECT_EQ(take_out(), (Tags{{1, 0}}));
    const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> expected = {{{2}, "conn-2"}};
    EXPECT_EQ(requeued_entries(), expected);
    EXPECT_EQ(m_buffer.get_error_state().code, trellum::ConnectionError::no_error);
}

// The unwritable read sits between others: it leaves the queue with its
// samples and its tag, and the reads around it keep their places.
TEST_F(ReadBufferFlow, AReadThatCannotBeRebuiltLeavesTheQueueCountsAndTagsRight) {
    m_buffer.set_connection_id("conn-1");
    submit(1, 1500);
    submit(2, 1200);
    submit(3, 1100);
    queue(4, 1300);
    m_buffer.get_submitted_read_holder(2)->metadata.insert("sampling_rate", 5.0);  // not float32
    m_buffer.set_connection_id("conn-2");

    EXPECT_EQ(take_out(), (Tags{{2, 0}}));
    EXPECT_EQ(m_buffer.num_queued_reads(), 3u);
    EXPECT_EQ(m_buffer.num_samples_in_queued_reads(), 1500u + 1100u + 1300u);
    // Its tag is free again.
    queue(2, 1200);
    const std::vector<std::pair<std::vector<std::uint32_t>, std::string>> expected = {
            {{1}, "conn-2"}, {{3}, "conn-2"}, {{4}, "conn-2"}, {{2}, "conn-2"}};
    EXPECT_EQ(requeued_entries(), expected);
    EXPECT_EQ(m_buffer.num_samples_in_queued_reads(), 0u);
}

// A stop during a take-over: no block message is written after it, every
// read the take-over requeued goes back uncalled once, in the order it would
// have been sent (in flight, then waiting), each followed by its completed
// parts, and a read a caller queued meanwhile stays queued, sendable.
TEST(ReadBufferTakeOver, AStopEndsItBetweenBlocksAndGivesEveryRequeuedReadBackOnce) {
    // Read 3 (with a completed part) and 7 in flight, 4 waiting alone, 20 and
    // 21 waiting in a batch: 2 + 2 + 2 + 1 + 1 blocks to write again.
    for (const std::size_t blocks_before_stop : {std::size_t{0}, std::size_t{3}, std::size_t{7}}) {
        SCOPED_TRACE("stop after " + std::to_string(blocks_before_stop) + " blocks");
        ReadBuffer buffer;
        buffer.set_block_size(1000);
        buffer.set_max_input_queue_size(100);
        buffer.set_connection_id("conn-1");
        const auto queue = [&](std::uint64_t tag, std::uint64_t samples) {
            ReadHolder read = make_read(tag, samples);
            ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::queued);
        };
        for (const std::uint64_t tag : {7, 3}) {
            queue(tag, 1500);
            buffer.reads_submitted();
        }
        ReadHolder part;
        part.read_tag = 3;
        part.sub_tag = 1;
        ASSERT_NE(buffer.add_temp_sub_read(part), nullptr);
        buffer.sub_read_retrieved(3, 1);
        queue(4, 1500);
        ReadList batch;
        batch.push_back(make_read(20, 200));
        batch.push_back(make_read(21, 200));
        ASSERT_EQ(buffer.queue_reads(batch, 0), BufferQueueReadsResult::queued);

        std::size_t asked = 0;
        std::size_t asked_after_stop = 0;
        const auto stopped = [&] {
            asked_after_stop += asked > blocks_before_stop ? 1 : 0;
            return ++asked > blocks_before_stop;
        };
        buffer.testable_set_connection_id("conn-2", [&] { queue(9, 1200); }, stopped);

        EXPECT_EQ(asked, blocks_before_stop + 1);
        EXPECT_EQ(asked_after_stop, 0u);
        ReadList out;
        buffer.get_reads_out(out);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> tags;
        for (const auto& read : out) {
            tags.emplace_back(read.read_tag, read.sub_tag);
            if (read.sub_tag == 0) {
                EXPECT_EQ(read.datasets.at(dataset::raw_data).count, read.read_tag >= 20 ? 200u : 1500u);
            }
        }
        EXPECT_EQ(tags, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                {3, 0}, {3, 1}, {7, 0}, {4, 0}, {20, 0}, {21, 0}}));
        EXPECT_EQ(buffer.num_reads_given_back_uncalled(), 5u);
        EXPECT_EQ(buffer.num_submitted_reads(), 0u);
        EXPECT_EQ(buffer.num_queued_reads(), 1u);
        EXPECT_EQ(buffer.num_samples_in_queued_reads(), 1200u);
        const auto& messages = buffer.next_read_messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_TRUE(trellum::all_sendable(messages));
        EXPECT_EQ(tags_of(messages.front()), std::vector<std::uint32_t>{9});
        EXPECT_EQ(client_id_of(messages.front()), "conn-2");
        // The tags given back are free again.
        queue(3, 1500);
        EXPECT_EQ(buffer.num_queued_reads(), 2u);
    }
}

TEST_F(ReadBufferFlow, TheStateReportListsEveryQueue) {
    m_buffer.set_connection_id("conn-7");
    submit(1);
    submit(2);
    ReadHolder short_read = make_read(3, 50);
    ASSERT_EQ(m_buffer.queue_read(short_read, 0), BufferQueueReadsResult::queued);
    queue_batch({10, 11, 12, 13, 14});
    queue(15);

    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::StateLogger logger(records);
    m_buffer.report_state(logger);
    EXPECT_EQ(common::diagnostics::state::JsonFormatter()(records),
              common::diagnostics::state::JsonFormatter()([] {
                  std::vector<common::diagnostics::state::StateRecord> expected;
                  common::diagnostics::state::StateLogger log(expected);
                  log.log("m_queued_reads (awaiting pushing to server)", 6ul);
                  log.log("m_num_samples_in_queued_reads", 2500ul);
                  log.log("m_message_queue_in (awaiting sending to server)", 2ul);
                  log.log("m_submitted_reads (pushed to server not yet pulled)", 2ul);
                  log.log("m_reads_out (output queue of reads from server)", 1ul);
                  log.log("m_max_input_queue_size", 100ul);
                  log.log("m_block_size ", 1000ul);
                  log.log("m_connection_id ", std::string("conn-7"));
                  return expected;
              }()));
    EXPECT_EQ(m_buffer.queues_string(), "queue(in) 6 samples 2500, sent 2, queue(out) 1");
}

}  // namespace
