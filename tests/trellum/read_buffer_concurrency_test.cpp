// The read buffer between threads: callers waiting for room and what releases
// them, a reconnection while callers wait, and a stress run in which every
// read handed in must come out exactly once.

#include "trellum/read_buffer.h"

#include "common/flag.h"

#include "read_buffer_test_reads.h"

#include <gsl/util>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

using namespace read_buffer_test;
using interfaces::ReadHolder;
using interfaces::ReadList;
using mirel::utils::concurrency::Flag;
using trellum::BufferQueueReadsResult;
using trellum::ReadBuffer;

// Long enough never to run out in a passing test; a release that never comes
// fails the test instead of hanging it.
constexpr std::uint64_t LONG_WAIT_MS = 30000;

// Bound 1 and a read of 500 samples, less than a block of 1000: a single entry fills the queue, so
// the next caller has to wait. The buffer is on the heap so that a test can destroy it while a
// caller is still inside.
std::unique_ptr<ReadBuffer> make_full_buffer() {
    auto buffer = std::make_unique<ReadBuffer>();
    buffer->set_block_size(1000);
    buffer->set_max_input_queue_size(1);
    ReadHolder read = make_read(1, 500);
    EXPECT_EQ(buffer->queue_read(read, 0), BufferQueueReadsResult::queued);
    return buffer;
}

// Bound 0 stands for a buffer whose maximum was never set: it has to answer like a full one. A
// wait of 0 ms asks once, 20 ms lets a real wait run out.
TEST(ReadBufferWait, AFullQueueAnswersTimeoutWhenTheWaitRunsOut) {
    for (const std::size_t bound : {std::size_t{0}, std::size_t{1}}) {
        for (const std::uint64_t wait_ms : {std::uint64_t{0}, std::uint64_t{20}}) {
            SCOPED_TRACE("bound " + std::to_string(bound) + ", wait " + std::to_string(wait_ms) + " ms");
            auto buffer = bound == 0 ? std::make_unique<ReadBuffer>() : make_full_buffer();
            ReadHolder read = make_read(2, 500);
            EXPECT_EQ(buffer->queue_read(read, wait_ms), BufferQueueReadsResult::timeout);
            ReadList reads;
            reads.push_back(make_read(3, 20));
            reads.push_back(make_read(4, 500));
            EXPECT_EQ(buffer->queue_reads(reads, wait_ms), BufferQueueReadsResult::timeout);
            // After a timeout the list must be as it was, same order and samples, since callers
            // simply hand it in again. Nothing may show among the reads out either, or a read
            // would exist twice.
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads.front().read_tag, 3u);
            EXPECT_EQ(reads.back().datasets.at(dataset::raw_data).count, 500u);
            EXPECT_EQ(buffer->num_reads_out(), 0u);
        }
    }
}

// Each case starts from a full queue, puts a caller on another thread and releases it from this
// one. Freed room has to end in queued. The other releases end in no_more_data, with the reads
// still in the caller's hands.
TEST(ReadBufferWait, AWaitingCallerIsReleasedByRoomOrByTheEndOfIntake) {
    enum class Release { room, no_more_data, error_state, destructor };
    struct Case {
        const char* name;
        Release release;
        bool list;
        BufferQueueReadsResult result;
    };
    const Case cases[] = {
            {"room freed, one read", Release::room, false, BufferQueueReadsResult::queued},
            {"room freed, a list", Release::room, true, BufferQueueReadsResult::queued},
            {"no more data, one read", Release::no_more_data, false, BufferQueueReadsResult::no_more_data},
            {"no more data, a list", Release::no_more_data, true, BufferQueueReadsResult::no_more_data},
            {"error state, one read", Release::error_state, false, BufferQueueReadsResult::no_more_data},
            {"error state, a list", Release::error_state, true, BufferQueueReadsResult::no_more_data},
            // Only a caller known to be inside may meet the destructor.
            {"destructor, one read", Release::destructor, false, BufferQueueReadsResult::no_more_data},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = make_full_buffer();
        ReadHolder read = make_read(2, 500);
        ReadList reads;
        reads.push_back(make_read(3, 1500));
        reads.push_back(make_read(4, 20));
        // Declared before the future on purpose: a future from std::async joins its thread when
        // destroyed, so the flag and the reads outlive the call even if a check throws.
        Flag inside;
        auto caller = std::async(std::launch::async, [&] {
            return c.list ? buffer->queue_reads(reads, LONG_WAIT_MS)
                          : buffer->testable_queue_read(read, LONG_WAIT_MS, &inside);
        });
        // Only the single-read call takes the flag. A list caller may therefore be released before
        // it has begun to wait, and the expected result has to be the same in either order.
        if (!c.list) {
            inside.wait();
        }
        switch (c.release) {
        case Release::room:
            // Moves read 1 from the queue to the submitted reads, which frees the only slot.
            buffer->reads_submitted();
            break;
        case Release::no_more_data:
            buffer->set_no_more_data();
            break;
        case Release::error_state:
            buffer->set_error_state({trellum::ConnectionError::failed, "stop"});
            break;
        case Release::destructor:
            // The caller went through the pointer before it raised the flag, so resetting the
            // pointer now meets it inside the call. No check after this may touch the buffer,
            // which is why the queue is looked at only for queued results.
            buffer.reset();
            break;
        }
        EXPECT_EQ(caller.get(), c.result);
        if (c.result == BufferQueueReadsResult::queued) {
            // The count is of entries, not reads: the list's two reads go in as one entry, and
            // read 1 has left the queue.
            EXPECT_EQ(buffer->num_queued_reads(), 1u);
            // Queueing empties a list. In the one-read case the list was never handed in and still
            // holds its two reads.
            EXPECT_TRUE(reads.empty() || !c.list);
        } else {
            // Nothing taken: everything is back with the caller.
            EXPECT_EQ(read.datasets.at(dataset::raw_data).count, 500u);
            ASSERT_EQ(reads.size(), 2u);
            EXPECT_EQ(reads.front().datasets.at(dataset::raw_data).count, 1500u);
            EXPECT_EQ(reads.back().read_tag, 4u);
        }
    }
}

TEST(ReadBufferWait, ACallerWaitingThroughAReconnectionQueuesUnderTheNewId) {
    auto buffer = make_full_buffer();
    buffer->set_connection_id("conn-1");
    ReadHolder read = make_read(2, 1500);
    Flag inside;
    auto caller = std::async(std::launch::async,
                             [&] { return buffer->testable_queue_read(read, LONG_WAIT_MS, &inside); });
    // The caller built its messages under conn-1 and now waits for room.
    inside.wait();
    // The order matters: read 1 is still queued after the reconnection, so the caller stays
    // blocked until the submission below frees the slot. It then wakes holding messages built for
    // conn-1 and must not queue them as they are.
    buffer->set_connection_id("conn-2");
    buffer->reads_submitted();
    ASSERT_EQ(caller.get(), BufferQueueReadsResult::queued);

    const auto& messages = buffer->next_read_messages();
    // 1500 samples in blocks of 1000 make two messages, 1000 and 500, and both must have been
    // rebuilt.
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& message : messages) {
        EXPECT_EQ(tags_of(message), std::vector<std::uint32_t>{2});
        EXPECT_EQ(client_id_of(message), "conn-2");
    }
}

// A reconnection builds the messages of every read queued or in flight anew,
// copying their samples again: callers handing reads in meanwhile must not
// wait for that, and what they queue must still carry the new id.
TEST(ReadBufferReconnection, CallersAreNotHeldUpWhileRequeuedReadsAreRebuilt) {
    // Read 1 is in flight and read 2 queued, so the reconnection has both kinds to rebuild. A
    // bound of 10 leaves room for all four entries, so the callers' wait of 0 cannot end in a
    // timeout for lack of room.
    ReadBuffer buffer;
    buffer.set_block_size(1000);
    buffer.set_max_input_queue_size(10);
    buffer.set_connection_id("conn-1");
    ReadHolder in_flight = make_read(1, 1500);
    ASSERT_EQ(buffer.queue_read(in_flight, 0), BufferQueueReadsResult::queued);
    buffer.reads_submitted();
    ReadHolder waiting = make_read(2, 500);
    ASSERT_EQ(buffer.queue_read(waiting, 0), BufferQueueReadsResult::queued);

    ReadHolder read = make_read(3, 800);
    ReadList reads;
    reads.push_back(make_read(4, 300));
    reads.push_back(make_read(5, 400));
    // The futures live outside the hook: destroyed inside it, they would join their threads there,
    // and a caller held up by the reconnection would hang the test. The status values start as
    // deferred, which a std::launch::async future does not report, so a hook that is not run fails
    // the checks below.
    std::future<BufferQueueReadsResult> caller;
    std::future<BufferQueueReadsResult> list_caller;
    std::future_status status = std::future_status::deferred;
    std::future_status list_status = std::future_status::deferred;
    // The hook runs on the reconnecting thread and waits there for both callers. If they needed
    // something this thread holds, the waits would run out, the hook would return and the callers
    // could finish, so the test fails without a deadlock.
    buffer.testable_set_connection_id("conn-2", [&] {
        caller = std::async(std::launch::async, [&] { return buffer.queue_read(read, 0); });
        list_caller = std::async(std::launch::async, [&] { return buffer.queue_reads(reads, 0); });
        // Generous: a caller held up until the rebuild ends shows as a failure.
        status = caller.wait_for(std::chrono::milliseconds(LONG_WAIT_MS));
        list_status = list_caller.wait_for(std::chrono::milliseconds(LONG_WAIT_MS));
    });
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_EQ(list_status, std::future_status::ready);
    ASSERT_EQ(caller.get(), BufferQueueReadsResult::queued);
    ASSERT_EQ(list_caller.get(), BufferQueueReadsResult::queued);

    // The requeued reads come first, the callers' after them, all under conn-2.
    std::vector<std::uint32_t> first_tags;
    while (buffer.num_queued_reads() > 0) {
        const auto& messages = buffer.next_read_messages();
        ASSERT_FALSE(messages.empty());
        for (const auto& message : messages) {
            EXPECT_EQ(client_id_of(message), "conn-2");
        }
        const auto tags = tags_of(messages.front());
        first_tags.push_back(tags.front());
        buffer.reads_submitted();
    }
    // Five reads make four entries, because 4 and 5 were handed in as one list. The two callers
    // race, so the order of the last two entries is left open.
    ASSERT_EQ(first_tags.size(), 4u);
    EXPECT_EQ(first_tags[0], 1u);
    EXPECT_EQ(first_tags[1], 2u);
}

// Several producers hand reads in (one at a time and in lists, at once and in
// two steps, with short waits that often run out), one worker drains the
// buffer as the read processing loop would, with random reconnections and lost-read clears, and
// a consumer takes finished reads. Every read handed in must come out exactly
// once, whole; every split part made must come out exactly once; and every
// message the worker sends must carry the connection id of its time.
TEST(ReadBufferStress, EveryReadHandedInComesOutExactlyOnce) {
    // Tags are producer * 100000 + index, so 250 reads per producer cannot collide: read 37 of
    // producer 2 is 200037. The small bound makes callers run into a full queue, and the low
    // failure limit lets repeated reconnections give reads back instead of requeueing them.
    constexpr int PRODUCERS = 4;
    constexpr int READS_PER_PRODUCER = 250;
    ReadBuffer buffer;
    buffer.set_block_size(1000);
    buffer.set_max_input_queue_size(3);
    buffer.set_max_read_failures(2);

    std::atomic<bool> producers_done{false};
    std::atomic<bool> worker_done{false};
    std::atomic<int> stale_messages{0};
    // What the run went through, reported with the result.
    std::atomic<int> timeouts{0};
    // Plain ints are enough: only the worker writes them, and they are read after it is joined.
    int reconnections = 0;
    int clears = 0;

    auto produce = [&](int producer) {
        // The seeds are fixed, but each retry draws another wait from the same generator, so
        // thread timing still changes what a producer hands in from run to run.
        std::mt19937 random(1000 + producer);
        std::uniform_int_distribution<int> percent(0, 99);
        std::uniform_int_distribution<std::uint64_t> wait_ms(0, 2);
        auto samples = [&] {
            // One read in ten has 30 samples, six in ten have 100 to 799 and fit a block, three in
            // ten have 1000 to 2999 and take up to three blocks.
            const int p = percent(random);
            if (p < 10) {
                return std::uint64_t{30};
            }
            if (p < 70) {
                return std::uint64_t{100} + random() % 700;
            }
            return std::uint64_t{1000} + random() % 2000;
        };
        int next = 0;
        while (next < READS_PER_PRODUCER) {
            const std::uint64_t first_tag = static_cast<std::uint64_t>(producer) * 100000 + next;
            const int how = percent(random);
            if (how < 35) {
                ReadHolder read = make_read(first_tag, samples());
                BufferQueueReadsResult result;
                // On a timeout the read is still the caller's, so the same object goes in again.
                // Any other refusal leaves the loop and fails the check after it.
                while ((result = buffer.queue_read(read, wait_ms(random))) == BufferQueueReadsResult::timeout) {
                    ++timeouts;
                    ASSERT_EQ(read.read_tag, first_tag);
                }
                ASSERT_EQ(result, BufferQueueReadsResult::queued);
                ++next;
            } else if (how < 70) {
                // In two steps, alone or as a list: a full queue or a
                // reconnection since the messages were built leaves the
                // reads prepared, and they are built again after a reconnection.
                const bool alone = how < 50;
                // Lists hold 1 to 6 reads, cut to what is left: with next at 248, at most 2.
                const int count = alone ? 1 : std::min(1 + static_cast<int>(random() % 6), READS_PER_PRODUCER - next);
                ReadList reads;
                for (int i = 0; i < count; ++i) {
                    reads.push_back(make_read(first_tag + i, samples()));
                }
                ReadBuffer::PreparedIntake prepared;
                // Here queued means only that the reads and their messages are now held in
                // prepared; nothing is in the queue until commit_reads says so.
                ASSERT_EQ(buffer.prepare_reads(reads, alone, prepared), BufferQueueReadsResult::queued);
                for (;;) {
                    const auto result = buffer.commit_reads(prepared);
                    // Three answers matter. queued ends the loop; timeout means the queue is full
                    // and the same prepared reads can be committed again; no value means their
                    // messages are out of date, so the reads are taken back and prepared anew.
                    if (result == BufferQueueReadsResult::queued) {
                        break;
                    }
                    ASSERT_FALSE(prepared.empty());
                    if (result == BufferQueueReadsResult::timeout) {
                        ++timeouts;
                        // commit_reads takes no wait time, so the thread yields to let the worker
                        // make room.
                        std::this_thread::yield();
                        continue;
                    }
                    // no_more_data fails here: intake is not closed during this run.
                    ASSERT_EQ(result, std::nullopt);
                    prepared.give_back(reads);
                    ASSERT_EQ(reads.size(), static_cast<std::size_t>(count));
                    ASSERT_EQ(buffer.prepare_reads(reads, alone, prepared), BufferQueueReadsResult::queued);
                }
                ASSERT_TRUE(prepared.empty());
                next += count;
            } else {
                const int count = std::min(1 + static_cast<int>(random() % 6), READS_PER_PRODUCER - next);
                ReadList reads;
                for (int i = 0; i < count; ++i) {
                    reads.push_back(make_read(first_tag + i, samples()));
                }
                BufferQueueReadsResult result;
                while ((result = buffer.queue_reads(reads, wait_ms(random))) == BufferQueueReadsResult::timeout) {
                    ++timeouts;
                    ASSERT_EQ(reads.size(), static_cast<std::size_t>(count));
                    std::uint64_t tag = first_tag;
                    for (const auto& read : reads) {
                        ASSERT_EQ(read.read_tag, tag++);
                        // The duration in the metadata serves as the expected sample count, so a
                        // read that lost samples on its way through a refusal is noticed.
                        ASSERT_EQ(read.datasets.at(dataset::raw_data).count, read.metadata.get<read_data::duration>());
                    }
                }
                ASSERT_EQ(result, BufferQueueReadsResult::queued);
                ASSERT_TRUE(reads.empty());
                next += count;
            }
        }
    };

    // Written by the worker alone and compared after it is joined, so it needs no lock.
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> parts_made;
    auto work = [&] {
        // Set on every way out, a failed ASSERT included, since that returns from the lambda.
        // Otherwise the consumer would loop for ever.
        const auto done = gsl::finally([&] { worker_done = true; });
        std::mt19937 random(7);
        std::uniform_int_distribution<int> percent(0, 999);
        std::string connection_id = "conn-0";
        int connections = 0;
        std::uint64_t next_sub_tag = 1;
        buffer.set_connection_id(connection_id);
        std::vector<std::uint64_t> submitted;  // mirrors the buffer's submitted reads
        // producers_done has to be asked first. Asked the other way round, the buffer could be
        // found empty, a last read queued and the flag set in between, and the worker would leave
        // with that read still inside.
        while (!(producers_done && buffer.all_reads_processed())) {
            bool moved = false;
            if (buffer.num_queued_reads() > 0) {
                std::vector<std::uint32_t> tags;
                for (const auto& message : buffer.next_read_messages()) {
                    if (client_id_of(message) != connection_id) {
                        ++stale_messages;
                    }
                    // The first message is enough: a read spread over several blocks has its tag
                    // in each of them and must enter the mirror once. The messages are read before
                    // reads_submitted, which moves the entry on.
                    if (tags.empty()) {
                        tags = tags_of(message);
                    }
                }
                buffer.reads_submitted();
                submitted.insert(submitted.end(), tags.begin(), tags.end());
                moved = true;
            }
            // Out of 1000: below 500 finishes a submitted read if there is one, 970 to 979 clears
            // the submitted reads, 980 and above reconnects, and the rest does nothing more.
            const int action = percent(random);
            if (action < 500 && !submitted.empty()) {
                // A random pick makes reads finish in another order than they were sent.
                const std::size_t index = random() % submitted.size();
                const std::uint64_t tag = submitted[index];
                submitted.erase(submitted.begin() + static_cast<std::ptrdiff_t>(index));
                ReadHolder* read = buffer.get_submitted_read_holder(tag);
                ASSERT_NE(read, nullptr);
                // One draw decides both split and order. 50 makes a part and finishes it before
                // its read, 150 finishes the read and then the part, 151 hands both over in one
                // batch, 250 has no part. Read and part are finished in the same turn, so a
                // reconnection here does not meet a part still waiting.
                const int split = percent(random);
                ReadHolder* part = nullptr;
                if (split < 200) {
                    ReadHolder new_part;
                    new_part.read_tag = tag;
                    // Sub tags start at 1 and are not reused: 0 marks a whole read, and a unique
                    // number lets a part that comes out twice be told from two parts.
                    new_part.sub_tag = next_sub_tag++;
                    ++parts_made[{tag, new_part.sub_tag}];
                    part = buffer.add_temp_sub_read(new_part);
                }
                if (part != nullptr && split < 100) {
                    buffer.sub_read_retrieved(part->read_tag, part->sub_tag);  // before its read
                    // Finished, so it must not be handed over again below.
                    part = nullptr;
                }
                if (split % 2 == 0) {
                    buffer.read_retrieved(tag);
                    if (part != nullptr) {
                        // The part is used after its read was retrieved, so its holder has to stay
                        // valid until this call.
                        buffer.sub_read_retrieved(part->read_tag, part->sub_tag);  // after its read
                    }
                } else {
                    std::vector<ReadHolder*> batch{read};
                    if (part != nullptr) {
                        batch.push_back(part);
                    }
                    buffer.reads_retrieved(batch);
                }
                moved = true;
            } else if (action >= 980) {
                ++reconnections;
                // The worker changes its own copy of the id together with the buffer's, so the
                // comparison of client ids above is exact. Nothing counts as submitted after a
                // reconnection; a requeued read enters the mirror again when it is sent again.
                connection_id = "conn-" + std::to_string(++connections);
                buffer.set_connection_id(connection_id);
                submitted.clear();
            } else if (action >= 970) {
                buffer.clear_submitted_reads();
                ++clears;
                submitted.clear();
            }
            if (!moved) {
                std::this_thread::yield();
            }
        }
    };

    // Filled by the consumer and, once that is joined, by the main thread, so it is not shared at
    // any time.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::atomic<int> damaged{0};
    auto take = [&](ReadList& reads) {
        for (const auto& read : reads) {
            out.emplace_back(read.read_tag, read.sub_tag);
            // Parts are made without samples, so the sub tag is tested first; looking up raw_data
            // in a part would throw.
            if (read.sub_tag == 0 &&
                read.datasets.at(dataset::raw_data).count != read.metadata.get<read_data::duration>()) {
                ++damaged;
            }
        }
        reads.clear();
    };
    auto consume = [&] {
        while (!worker_done) {
            ReadList reads;
            buffer.get_reads_out(reads);
            take(reads);
            // Readers of the counters and the report run beside everything else.
            std::vector<common::diagnostics::state::StateRecord> records;
            common::diagnostics::state::StateLogger logger(records);
            buffer.report_state(logger);
            (void)buffer.num_reads_out();
            (void)buffer.num_samples_in_queued_reads();
            std::this_thread::yield();
        }
    };

    // Producers do not wait for the worker to set conn-0. Entries queued before that have to be
    // rebuilt for it, or they are counted as stale.
    std::thread worker(work);
    std::thread consumer(consume);
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; ++p) {
        producers.emplace_back(produce, p);
    }
    for (auto& producer : producers) {
        producer.join();
    }
    // Only after all producers are joined, because the worker takes this flag as the promise that
    // no further read will come.
    producers_done = true;
    worker.join();
    consumer.join();
    // The consumer may stop between the last reads coming out and its next look, so what is left
    // is fetched here.
    ReadList rest;
    buffer.get_reads_out(rest);
    take(rest);

    std::cout << "timeouts " << timeouts << ", reconnections " << reconnections << ", lost-read clears " << clears
              << ", split parts " << parts_made.size() << ", reads out " << out.size() << "\n";
    EXPECT_EQ(stale_messages, 0);
    EXPECT_EQ(damaged, 0);
    std::map<std::uint64_t, int> reads_out;
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> parts_out;
    for (const auto& [tag, sub_tag] : out) {
        if (sub_tag == 0) {
            ++reads_out[tag];
        } else {
            ++parts_out[{tag, sub_tag}];
        }
    }
    // The size and the loop belong together: exactly 1000 different tags, and each expected one
    // seen once, rules out lost, doubled and unknown reads.
    ASSERT_EQ(reads_out.size(), static_cast<std::size_t>(PRODUCERS * READS_PER_PRODUCER));
    for (int p = 0; p < PRODUCERS; ++p) {
        for (int i = 0; i < READS_PER_PRODUCER; ++i) {
            const std::uint64_t tag = static_cast<std::uint64_t>(p) * 100000 + i;
            ASSERT_EQ(reads_out[tag], 1) << "read tag " << tag;
        }
    }
    // Each part was counted once when made, so equal maps mean that none was lost, doubled or
    // invented.
    EXPECT_EQ(parts_out, parts_made);
    EXPECT_TRUE(buffer.all_reads_processed());
    EXPECT_EQ(buffer.num_reads_out(), 0u);
}

}  // namespace
