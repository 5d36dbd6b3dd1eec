// Intake of the read buffer on one thread: which reads go out unsent, how a
// list is packed into entries, and that a call that does not take its reads
// gives every one of them back as it was passed.

#include "trellum/read_buffer.h"

#include "common/state_formatter.h"

#include "read_buffer_test_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <stdexcept>

namespace {

using namespace read_buffer_test;
using interfaces::ReadHolder;
using interfaces::ReadList;
using trellum::BufferQueueReadsResult;
using trellum::ReadBuffer;
using trellum::ReadRefusedError;

ReadList make_list(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& tags_and_samples) {
    ReadList reads;
    for (const auto& [tag, samples] : tags_and_samples) {
        reads.push_back(make_read(tag, samples));
    }
    return reads;
}

// What identifies a read of a list: its tag, its duration and the samples it
// still holds (a read moved out holds none).
using ReadPrint = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
std::vector<ReadPrint> prints_of(const ReadList& reads) {
    std::vector<ReadPrint> prints;
    for (const auto& read : reads) {
        const auto raw = read.datasets.find(dataset::raw_data);
        prints.emplace_back(read.read_tag, read.metadata.exists("duration") ? read.metadata.get<read_data::duration>() : 0,
                            raw == read.datasets.end() ? 0 : raw->second.count);
    }
    return prints;
}

// The input queue as the worker sees it, entry by entry (taking each entry
// off as if the server accepted it): the read tags of every message.
std::vector<std::vector<std::vector<std::uint32_t>>> drain_entries(ReadBuffer& buffer) {
    std::vector<std::vector<std::vector<std::uint32_t>>> entries;
    while (buffer.num_queued_reads() > 0) {
        std::vector<std::vector<std::uint32_t>> entry;
        for (const auto& message : buffer.next_read_messages()) {
            entry.push_back(tags_of(message));
        }
        entries.push_back(entry);
        buffer.reads_submitted();
    }
    return entries;
}

std::unique_ptr<ReadBuffer> make_buffer(std::size_t block_size, std::size_t max_entries) {
    auto buffer = std::make_unique<ReadBuffer>();
    buffer->set_block_size(block_size);
    buffer->set_max_input_queue_size(max_entries);
    return buffer;
}

std::size_t entries_of(const ReadBuffer& buffer) {
    std::vector<common::diagnostics::state::StateRecord> records;
    common::diagnostics::state::StateLogger logger(records);
    buffer.report_state(logger);
    for (const auto& record : records) {
        if (record.name == "m_message_queue_in (awaiting sending to server)") {
            return std::any_cast<unsigned long>(record.value);
        }
    }
    return 0;
}

TEST(ReadBufferBatching, PacksAListIntoBatchesAndSinglesInTheOrderOfTheRule) {
    // A..F = 400, 500, 300, 1200, 1000, 150 samples with block size 1000.
    auto buffer = make_buffer(1000, 100);
    ReadList reads = make_list({{1, 400}, {2, 500}, {3, 300}, {4, 1200}, {5, 1000}, {6, 150}});
    ASSERT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::queued);
    EXPECT_TRUE(reads.empty());
    EXPECT_EQ(buffer->num_queued_reads(), 6u);
    EXPECT_EQ(buffer->num_samples_in_queued_reads(), 3550u);
    EXPECT_EQ(entries_of(*buffer), 5u);

    using Entry = std::vector<std::vector<std::uint32_t>>;
    const std::vector<Entry> expected = {
            {{4}, {4}},  // D alone, two blocks
            {{3}},       // C, whose batch of one was closed by E
            {{5}},       // E, whose batch of one was closed by F
            {{1, 2}},    // the batch of A and B
            {{6}},       // the last batch, holding only F
    };
    EXPECT_EQ(drain_entries(*buffer), expected);
    EXPECT_EQ(buffer->num_submitted_reads(), 6u);
}

TEST(ReadBufferBatching, EdgesOfTheBlockSize) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
        std::vector<std::vector<std::vector<std::uint32_t>>> entries;
    };
    const Case cases[] = {
            {"a full batch closed by the next read is sent alone", {{1, 1000}, {2, 100}}, {{{1}}, {{2}}}},
            {"a full batch at the end is a batch of one", {{1, 1000}}, {{{1}}}},
            {"two reads filling the block size share a batch", {{1, 600}, {2, 400}}, {{{1, 2}}}},
            {"one sample more opens a new batch", {{1, 600}, {2, 401}, {3, 100}}, {{{1}}, {{2, 3}}}},
            {"short reads leave the batches untouched", {{1, 600}, {2, 99}, {3, 400}}, {{{1, 3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = make_buffer(1000, 100);
        ReadList reads = make_list(c.reads);
        ASSERT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::queued);
        EXPECT_EQ(drain_entries(*buffer), c.entries);
    }
}

TEST(ReadBufferBatching, OneCallMayTakeTheQueuePastItsBound) {
    auto buffer = make_buffer(1000, 2);
    ReadHolder first = make_read(100, 2000);
    ASSERT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::queued);
    ReadList reads = make_list({{1, 1500}, {2, 1500}, {3, 1500}, {4, 1500}, {5, 1500}});
    ASSERT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::queued);
    EXPECT_EQ(entries_of(*buffer), 6u);
}

// The durations of a long list are read side by side, many reads at a time:
// whatever keys sort before "duration", each read is packed by its own, and
// a read whose duration is missing or of another type is refused wherever it
// stands, with the list given back as it was.
TEST(ReadBufferBatching, ALongListIsPackedByEachReadsOwnDuration) {
    constexpr std::size_t COUNT = 41;
    const auto make_long_list = [] {
        ReadList reads;
        for (std::size_t i = 0; i < COUNT; ++i) {
            reads.push_back(make_read(i + 1, 100 + 7 * i));
            auto& metadata = reads.back().metadata;
            // Keys before "duration" (more for some reads than for others),
            // and one right after it.
            for (std::size_t k = 0; k < i % 5; ++k) {
                metadata.insert("a_key_" + std::to_string(k), static_cast<int>(k));
            }
            if (i % 3 == 0) {
                metadata.insert("duration_", std::string("not the duration"));
                metadata.insert("durat", 1ul);
            }
        }
        return reads;
    };

    constexpr std::uint64_t BLOCK_SIZE = 2000;
    const auto duration_of_tag = [](std::uint64_t tag) { return 100 + 7 * (tag - 1); };
    auto buffer = make_buffer(BLOCK_SIZE, 100);
    ReadList reads = make_long_list();
    ASSERT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::queued);
    std::uint64_t total = 0;
    for (std::uint64_t tag = 1; tag <= COUNT; ++tag) {
        total += duration_of_tag(tag);
    }
    EXPECT_EQ(buffer->num_samples_in_queued_reads(), total);
    // Every read fits the block size: one batch message per entry, in list
    // order, each as full as the next read allows.
    std::vector<std::uint32_t> sent;
    const auto entries = drain_entries(*buffer);
    for (std::size_t e = 0; e < entries.size(); ++e) {
        ASSERT_EQ(entries[e].size(), 1u);
        const auto& batch = entries[e].front();
        std::uint64_t samples = 0;
        for (const auto tag : batch) {
            samples += duration_of_tag(tag);
        }
        EXPECT_LE(samples, BLOCK_SIZE);
        if (e + 1 < entries.size()) {
            EXPECT_GT(samples + duration_of_tag(batch.back() + 1), BLOCK_SIZE) << e;
        }
        sent.insert(sent.end(), batch.begin(), batch.end());
    }
    std::vector<std::uint32_t> tags(COUNT);
    std::iota(tags.begin(), tags.end(), 1u);
    EXPECT_EQ(sent, tags);

    const auto tags_and_samples = [](const ReadList& list) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> prints;
        for (const auto& read : list) {
            prints.emplace_back(read.read_tag, read.datasets.at(dataset::raw_data).count);
        }
        return prints;
    };
    for (const std::size_t bad : {0ul, 15ul, 16ul, 40ul}) {
        for (const bool missing : {true, false}) {
            SCOPED_TRACE(std::to_string(bad) + (missing ? " missing" : " of another type"));
            ReadList refused = make_long_list();
            auto& metadata = std::next(refused.begin(), static_cast<long>(bad))->metadata;
            if (missing) {
                metadata.remove("duration");
            } else {
                metadata.insert("duration", std::int64_t{500});
            }
            const auto before = tags_and_samples(refused);
            try {
                buffer->queue_reads(refused, 0);
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "Key 'duration' not found.");
            }
            EXPECT_EQ(tags_and_samples(refused), before);
        }
    }
    EXPECT_EQ(buffer->num_queued_reads(), 0u);
}

TEST(ReadBufferShortReads, NinetyNineSamplesGoOutUnsentOneHundredAreQueued) {
    auto buffer = make_buffer(1000, 0);  // no room at all
    ReadHolder short_read = make_read(1, 99);
    EXPECT_EQ(buffer->queue_read(short_read, 0), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->num_reads_out(), 1u);

    ReadHolder long_read = make_read(2, 100);
    EXPECT_EQ(buffer->queue_read(long_read, 0), BufferQueueReadsResult::timeout);

    buffer->set_no_more_data();
    ReadHolder late_short = make_read(3, 0);
    EXPECT_EQ(buffer->queue_read(late_short, 0), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->num_reads_out(), 2u);

    // In a list, a short read waits for the call like the others.
    ReadList reads = make_list({{4, 50}, {5, 500}});
    EXPECT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::no_more_data);
    EXPECT_EQ(prints_of(reads), (std::vector<ReadPrint>{{4, 50, 50}, {5, 500, 500}}));

    ReadList out;
    buffer->get_reads_out(out);
    std::vector<std::uint64_t> tags;
    for (const auto& read : out) {
        tags.push_back(read.read_tag);
    }
    EXPECT_EQ(tags, (std::vector<std::uint64_t>{1, 3}));
}

TEST(ReadBufferIntake, ACallThatTakesNothingGivesEveryReadBackInOrder) {
    struct Case {
        const char* name;
        std::size_t bound;
        bool stop_first;
        BufferQueueReadsResult result;
    };
    const Case cases[] = {
            {"full queue, no wait", 0, false, BufferQueueReadsResult::timeout},
            {"no more data", 10, true, BufferQueueReadsResult::no_more_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = make_buffer(1000, c.bound);
        if (c.stop_first) {
            buffer->set_no_more_data();
        }
        // Short reads, singles, batched reads and a tag twice, mixed.
        ReadList reads = make_list({{1, 400}, {2, 20}, {3, 1200}, {1, 500}, {4, 300}, {5, 1000}, {6, 150}});
        const auto before = prints_of(reads);
        EXPECT_EQ(buffer->queue_reads(reads, 0), c.result);
        EXPECT_EQ(prints_of(reads), before);
        EXPECT_EQ(buffer->num_queued_reads(), 0u);
        EXPECT_EQ(buffer->num_reads_out(), 0u);

        ReadHolder read = make_read(9, 500);
        EXPECT_EQ(buffer->queue_read(read, 0), c.result);
        EXPECT_EQ(read.metadata.get<read_data::duration>(), 500u);
    }
}

TEST(ReadBufferIntake, AnEmptyListFollowsTheQueue) {
    auto buffer = make_buffer(1000, 1);
    ReadList empty;
    EXPECT_EQ(buffer->queue_reads(empty, 0), BufferQueueReadsResult::queued);
    ReadHolder read = make_read(1, 500);
    ASSERT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->queue_reads(empty, 0), BufferQueueReadsResult::timeout);
    buffer->set_no_more_data();
    EXPECT_EQ(buffer->queue_reads(empty, 0), BufferQueueReadsResult::no_more_data);
}

TEST(ReadBufferIntake, AReadThatCannotBeWrittenStaysWithTheCaller) {
    auto buffer = make_buffer(1000, 10);

    // A duration beyond the samples held is refused before anything is queued.
    ReadHolder too_long = make_read(1, 150, 300);
    EXPECT_THROW(buffer->queue_read(too_long, 0), std::out_of_range);
    EXPECT_EQ(too_long.metadata.get<read_data::duration>(), 300u);
    EXPECT_EQ(too_long.datasets.at(dataset::raw_data).count, 150u);

    ReadHolder without_duration = make_read(2, 500);
    without_duration.metadata = quarl::data_wrappers::v2::Metadata();
    EXPECT_THROW(buffer->queue_read(without_duration, 0), std::out_of_range);
    EXPECT_EQ(without_duration.datasets.at(dataset::raw_data).count, 500u);

    // In a list, the failing read may come after reads already sorted and
    // built: the whole list comes back in order.
    for (bool fail_in_batch : {false, true}) {
        SCOPED_TRACE(fail_in_batch ? "failing read in a batch" : "failing read sent alone");
        ReadList reads = make_list({{10, 400}, {11, 20}, {12, 1200}, {13, 500}});
        reads.push_back(fail_in_batch ? make_read(14, 100, 200) : make_read(14, 1500, 2500));
        reads.push_back(make_read(15, 300));
        const auto before = prints_of(reads);
        EXPECT_THROW(buffer->queue_reads(reads, 0), std::out_of_range);
        EXPECT_EQ(prints_of(reads), before);
    }

    ReadList reads = make_list({{20, 400}, {21, 500}});
    reads.back().metadata = quarl::data_wrappers::v2::Metadata();
    try {
        buffer->queue_reads(reads, 0);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key 'duration' not found.");
    }
    EXPECT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads.front().datasets.at(dataset::raw_data).count, 400u);

    EXPECT_EQ(buffer->num_queued_reads(), 0u);
    EXPECT_EQ(buffer->num_reads_out(), 0u);
    EXPECT_EQ(buffer->get_error_state().code, trellum::ConnectionError::no_error);
    // Refusing a read does not stop the buffer.
    ReadHolder good = make_read(30, 500);
    EXPECT_EQ(buffer->queue_read(good, 0), BufferQueueReadsResult::queued);
}

TEST(ReadBufferIntake, ATagAlreadyInFlightIsRefusedWithItsReason) {
    auto buffer = make_buffer(1000, 10);
    ReadHolder first = make_read(7, 500);
    ASSERT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::queued);

    auto expect_refused = [&](std::function<void()> call, const std::string& reason) {
        try {
            call();
            ADD_FAILURE() << "not refused";
        } catch (const ReadRefusedError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    };

    ReadHolder second = make_read(7, 600);
    expect_refused([&] { buffer->queue_read(second, 0); }, "Read tag 7 is already queued");
    EXPECT_EQ(second.metadata.get<read_data::duration>(), 600u);

    ReadList list = make_list({{8, 300}, {7, 300}});
    const auto before = prints_of(list);
    expect_refused([&] { buffer->queue_reads(list, 0); }, "Read tag 7 is already queued");
    EXPECT_EQ(prints_of(list), before);

    ReadList twice = make_list({{9, 300}, {10, 2000}, {9, 300}});
    const auto twice_before = prints_of(twice);
    expect_refused([&] { buffer->queue_reads(twice, 0); }, "Read tag 9 appears twice in the list");
    EXPECT_EQ(prints_of(twice), twice_before);

    buffer->reads_submitted();
    expect_refused([&] { buffer->queue_read(second, 0); }, "Read tag 7 is already submitted");

    // Once the first read has left, the tag is free again; short reads never
    // go to the server and are not checked.
    buffer->read_retrieved(7);
    ReadHolder short_read = make_read(8, 50);
    EXPECT_EQ(buffer->queue_read(short_read, 0), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->queue_read(second, 0), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->num_queued_reads(), 1u);
    EXPECT_EQ(buffer->num_reads_out(), 2u);
}

TEST(ReadBufferIntake, ABlockSizeOfZeroIsRefusedWhereItIsSet) {
    ReadBuffer buffer;
    EXPECT_THROW(buffer.set_block_size(0), std::invalid_argument);
    buffer.set_max_input_queue_size(10);
    ReadHolder read = make_read(1, 300000);
    ASSERT_EQ(buffer.queue_read(read, 0), BufferQueueReadsResult::queued);
    // Still the default of 256000 samples per block.
    EXPECT_EQ(buffer.next_read_messages().size(), 2u);
}

TEST(ReadBufferIntake, TheErrorStateStopsIntakeForGood) {
    auto buffer = make_buffer(1000, 10);
    EXPECT_EQ(buffer->get_error_state().code, trellum::ConnectionError::no_error);
    EXPECT_EQ(buffer->get_error_state().message, "");
    buffer->set_error_state({trellum::ConnectionError::failed, "broken"});
    EXPECT_EQ(buffer->get_error_state().code, trellum::ConnectionError::failed);
    EXPECT_EQ(buffer->get_error_state().message, "broken");
    ReadHolder read = make_read(1, 500);
    EXPECT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::no_more_data);
    ReadList reads = make_list({{2, 500}});
    EXPECT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::no_more_data);
    EXPECT_EQ(reads.size(), 1u);
}

TEST(ReadBufferIntake, MessagesCarryTheConnectionIdOfTheirTime) {
    auto buffer = make_buffer(1000, 10);
    ReadHolder before = make_read(1, 500);
    ASSERT_EQ(buffer->queue_read(before, 0), BufferQueueReadsResult::queued);
    EXPECT_EQ(client_id_of(buffer->next_read_messages().front()), "");
    buffer->set_connection_id("conn-1");
    EXPECT_EQ(client_id_of(buffer->next_read_messages().front()), "conn-1");
    ReadList reads = make_list({{2, 400}, {3, 400}});
    ASSERT_EQ(buffer->queue_reads(reads, 0), BufferQueueReadsResult::queued);
    buffer->reads_submitted();
    EXPECT_EQ(client_id_of(buffer->next_read_messages().front()), "conn-1");
    EXPECT_EQ(buffer->create_reads_message({}).get_type(), ipc_tools::PASS_READ_BATCH);
    EXPECT_EQ(client_id_of(buffer->create_read_messages(make_read(4, 100)).front()), "conn-1");
}

// The intake in two steps: prepare_reads builds the messages, commit_reads
// only checks and moves the reads into the queue.
TEST(ReadBufferPreparedIntake, PacksAsQueueReadsAndAloneAsQueueRead) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads_of = {{1, 400}, {2, 500}, {3, 1200}, {4, 50}};
    using Entry = std::vector<std::vector<std::uint32_t>>;
    struct Case {
        bool alone;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
            {false, {{{3}, {3}}, {{1, 2}}}},
            {true, {{{1}}, {{2}}, {{3}, {3}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alone ? "alone" : "as a list");
        auto buffer = make_buffer(1000, 100);
        ReadList reads = make_list(reads_of);
        ReadBuffer::PreparedIntake prepared;
        ASSERT_EQ(buffer->prepare_reads(reads, c.alone, prepared), BufferQueueReadsResult::queued);
        EXPECT_TRUE(reads.empty());
        // Nothing is taken before the commit.
        EXPECT_EQ(buffer->num_queued_reads(), 0u);
        EXPECT_EQ(buffer->num_reads_out(), 0u);
        EXPECT_EQ(buffer->commit_reads(prepared), BufferQueueReadsResult::queued);
        EXPECT_TRUE(prepared.empty());
        EXPECT_EQ(buffer->num_reads_out(), 1u);
        EXPECT_EQ(drain_entries(*buffer), c.entries);
    }
}

TEST(ReadBufferPreparedIntake, ACommitThatTakesNothingKeepsTheReadsPrepared) {
    auto buffer = make_buffer(1000, 1);
    ReadHolder first = make_read(7, 500);
    ASSERT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::queued);
    ReadList reads = make_list({{8, 300}, {9, 2000}, {10, 20}});
    const auto before = prints_of(reads);
    ReadBuffer::PreparedIntake prepared;
    ASSERT_EQ(buffer->prepare_reads(reads, false, prepared), BufferQueueReadsResult::queued);

    // A full queue: nothing taken, not even the short read, and no wait.
    EXPECT_EQ(buffer->commit_reads(prepared), BufferQueueReadsResult::timeout);
    EXPECT_EQ(buffer->num_reads_out(), 0u);
    // Room, but a reconnection since the messages were built: prepare again.
    buffer->reads_submitted();
    buffer->read_retrieved(7);
    buffer->set_connection_id("conn-2");
    EXPECT_EQ(buffer->commit_reads(prepared), std::nullopt);
    EXPECT_EQ(buffer->num_queued_reads(), 0u);
    EXPECT_EQ(buffer->num_reads_out(), 1u);
    prepared.give_back(reads);
    EXPECT_EQ(prints_of(reads), before);

    ASSERT_EQ(buffer->prepare_reads(reads, false, prepared), BufferQueueReadsResult::queued);
    ASSERT_EQ(buffer->commit_reads(prepared), BufferQueueReadsResult::queued);
    EXPECT_EQ(client_id_of(buffer->next_read_messages().front()), "conn-2");

    // Once intake has stopped, a short read alone still goes out, as with queue_read.
    buffer->set_no_more_data();
    ReadList late = make_list({{11, 500}});
    ASSERT_EQ(buffer->prepare_reads(late, false, prepared), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->commit_reads(prepared), BufferQueueReadsResult::no_more_data);
    EXPECT_FALSE(prepared.empty());
    prepared.give_back(late);
    ReadList short_one = make_list({{12, 20}});
    ASSERT_EQ(buffer->prepare_reads(short_one, true, prepared), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->commit_reads(prepared), BufferQueueReadsResult::queued);
    EXPECT_EQ(buffer->num_reads_out(), 3u);
}

TEST(ReadBufferPreparedIntake, RefusalsLeaveTheReadsWhereTheyWere) {
    auto buffer = make_buffer(1000, 10);
    ReadHolder first = make_read(7, 500);
    ASSERT_EQ(buffer->queue_read(first, 0), BufferQueueReadsResult::queued);
    ReadBuffer::PreparedIntake prepared;

    // Tags in flight and tags twice are refused by the commit, which keeps them prepared.
    for (const auto& [reads_of, reason] :
         std::vector<std::pair<std::vector<std::pair<std::uint64_t, std::uint64_t>>, std::string>>{
                 {{{8, 300}, {7, 300}}, "Read tag 7 is already queued"},
                 {{{9, 300}, {9, 300}}, "Read tag 9 appears twice in the list"}}) {
        SCOPED_TRACE(reason);
        ReadList reads = make_list(reads_of);
        const auto before = prints_of(reads);
        ASSERT_EQ(buffer->prepare_reads(reads, false, prepared), BufferQueueReadsResult::queued);
        try {
            buffer->commit_reads(prepared);
            ADD_FAILURE() << "not refused";
        } catch (const ReadRefusedError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
        prepared.give_back(reads);
        EXPECT_EQ(prints_of(reads), before);
    }

    // A read that cannot be written throws from prepare, with the list as it was.
    ReadList broken = make_list({{20, 300}, {21, 300}});
    broken.back().metadata = quarl::data_wrappers::v2::Metadata();
    const auto before = prints_of(broken);
    EXPECT_THROW(buffer->prepare_reads(broken, false, prepared), std::out_of_range);
    EXPECT_TRUE(prepared.empty());
    EXPECT_EQ(prints_of(broken), before);
    EXPECT_EQ(buffer->num_queued_reads(), 1u);
}

}  // namespace
