// apps::Trellum's read path against a stand-in server that calls reads:
// what is written on passed reads, ownership of the caller's reads in every
// outcome, completed reads grouped by tag, finish and disconnect.

#include "tests/apps/trellum_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace {

using apps::PassReadResult;
using apps::Result;
using trellum_test::dw::Metadata;
using trellum_test::make_read;
using trellum_test::make_reads;
using trellum_test::tags_of;
using trellum_testing::Reply;
using namespace ipc_tools;

// The tests share two preparations: refuse_reads keeps passed reads inside the client, and
// connected_client gives one that is ready for reads. The reads in each test differ by tag, and
// the checks follow a read by that tag.
class TrellumReadsTest : public trellum_test::TrellumFixture {
protected:
    // A server that takes no read for the test's time (the worker offers the
    // front entry again every 10 ms): the input queue stays full. Scripted,
    // since a script comes before the read caller's answers.
    void refuse_reads() {
        // Both ways of passing a read are scripted, so neither a first block nor a batch is
        // accepted. At one offer every 10 ms, 20000 answers last about 200 seconds. The tests call
        // this before the client connects, so no read slips through first.
        server.script(PASS_FIRST_RAW_BLOCK, std::vector<Reply>(20000, Reply::message(NOT_READY)));
        server.script(PASS_READ_BATCH, std::vector<Reply>(20000, Reply::message(NOT_READY)));
    }

    // The checks are EXPECT, not ASSERT, because ASSERT can only be used in functions that return
    // void. A failed connect is therefore reported, but the test goes on with the returned client.
    std::unique_ptr<apps::Trellum> connected_client(Metadata extra = Metadata(), bool warn = false) {
        auto client = make_client("stand_in_fast", warn);
        EXPECT_EQ(client->set_params(extra), Result::success);
        EXPECT_EQ(client->connect(), Result::success);
        return client;
    }

    // The default timeout of 0 lets pass_read answer at once when the queue is full, instead of
    // holding up the test.
    static Metadata queue_of(std::uint64_t entries, std::uint32_t pass_read_timeout = 0) {
        Metadata params;
        params.insert("max_reads_queued", entries);
        params.insert("pass_read_timeout", pass_read_timeout);
        return params;
    }
};

// Checks what the client writes on a read that passed validation, for example strand_id "read-10"
// for tag 10. The && matters: when extract does not find the field, the null pointer is not
// dereferenced.
void expect_stamped(const apps::Read& read, std::uint64_t samples, apps::Read::Priority priority) {
    std::string* strand_id = nullptr;
    std::uint64_t* duration = nullptr;
    const auto& metadata = read.get_metadata();
    EXPECT_TRUE(metadata.extract("strand_id", strand_id) && *strand_id == "read-" + std::to_string(read.get_read_tag()));
    EXPECT_TRUE(metadata.extract("duration", duration) && *duration == samples);
    EXPECT_EQ(read.get_priority(), priority);
}

TEST_F(TrellumReadsTest, ReadsLeftWithTheCallerAreStamped) {
    refuse_reads();
    auto client = make_client();
    // With room for one entry, a single read that the server never takes is enough to fill the
    // queue.
    ASSERT_EQ(client->set_params(queue_of(1)), Result::success);
    ASSERT_EQ(client->set_priority(apps::Read::Priority::HIGH_PRIORITY), Result::success);
    ASSERT_EQ(client->connect(), Result::success);
    // The refused change must also leave the earlier priority in force, which the HIGH_PRIORITY
    // checks below confirm.
    ASSERT_EQ(client->set_priority(apps::Read::Priority::LOW_PRIORITY), Result::already_connected);
    apps::Read first = make_read(1, 1000);
    ASSERT_EQ(client->pass_read(first), PassReadResult::success);
    // An accepted read is moved out of the caller's object, so its datasets are gone.
    EXPECT_TRUE(first.get_datasets().empty());

    // The queue is full and stays so: answered at once with wait 0.
    apps::Read second = make_read(2, 1000);
    // Both fields start with wrong values, so the check below proves that stamping replaces what
    // is there: 5 becomes 1000 and "stale" becomes "read-2".
    second.get_metadata().insert("duration", std::uint64_t{5});
    second.get_metadata().insert("strand_id", std::string("stale"));
    EXPECT_EQ(client->pass_read(second), PassReadResult::queue_full);
    expect_stamped(second, 1000, apps::Read::Priority::HIGH_PRIORITY);

    // The list form has its own wait argument. When it runs out, all three reads must be back in
    // the vector in their order, stamped and with their 300 samples of raw data.
    auto reads = make_reads(10, 3, 300);
    EXPECT_EQ(client->pass_reads(reads, 20), PassReadResult::queue_full);
    EXPECT_EQ(tags_of(reads), (std::vector<std::uint64_t>{10, 11, 12}));
    for (const auto& read : reads) {
        expect_stamped(read, 300, apps::Read::Priority::HIGH_PRIORITY);
        EXPECT_EQ(read.get_datasets().at(dataset::raw_data).count, 300u);
    }
    EXPECT_EQ(client->disconnect(), Result::success);
}

TEST_F(TrellumReadsTest, InvalidReadIsRejectedWithItsReason) {
    auto client = connected_client(Metadata(), true);
    apps::Read read = make_read(1, 500);
    // Two things are missing at once, to show that validation gathers every reason into one string
    // rather than stopping at the first.
    read.get_datasets().clear();
    read.get_metadata().remove("daq_offset");
    std::string reason;
    EXPECT_FALSE(client->validate_read(read, reason));
    EXPECT_EQ(reason, "Missing data in ReadHolder object: raw_data dataset not found. daq_offset field not found.");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client->pass_read(read), PassReadResult::bad_read);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("apps::TrellumImpl::pass_read: " + reason), std::string::npos) << log;
    // Validation comes before stamping, so a rejected read goes back without a strand_id.
    EXPECT_FALSE(read.get_metadata().exists("strand_id"));
    EXPECT_EQ(read.get_read_tag(), 1u);

    // A read_id that is not text is a bad read too, not an exception.
    apps::Read numbered = make_read(2, 500);
    numbered.get_metadata().insert("read_id", std::uint32_t{2});
    EXPECT_EQ(client->pass_read(numbered), PassReadResult::bad_read);
    EXPECT_EQ(numbered.get_datasets().count(dataset::raw_data), 1u);
    EXPECT_EQ(client->disconnect(), Result::success);
}

TEST_F(TrellumReadsTest, PassReadsKeepsEveryReadWhenOneIsInvalid) {
    auto client = connected_client(Metadata(), true);
    auto reads = make_reads(1, 5, 400);
    // Index 2 is the read with tag 3, in the middle of the list, so there are valid reads on both
    // sides of it.
    reads[2].get_metadata().remove("start_time");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(client->pass_reads(reads), PassReadResult::bad_read);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tags_of(reads), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    // Reads are checked and stamped in list order up to the first bad one. The first two are
    // stamped; the fourth is valid but was never reached, so it has no strand_id.
    expect_stamped(reads[0], 400, apps::Read::Priority::MEDIUM_PRIORITY);
    expect_stamped(reads[1], 400, apps::Read::Priority::MEDIUM_PRIORITY);
    EXPECT_FALSE(reads[2].get_metadata().exists("strand_id"));
    EXPECT_FALSE(reads[3].get_metadata().exists("strand_id"));
    const std::string expected = "Missing data in ReadHolder object: start_time metadata field not found.";
    const auto first = log.find(expected);
    EXPECT_NE(first, std::string::npos) << log;
    // Looks for a second copy of the message, since one call must warn once. If the first search
    // found nothing, npos + 1 wraps to 0 and this search simply starts from the beginning.
    EXPECT_EQ(log.find(expected, first + 1), std::string::npos) << log;
    EXPECT_NE(log.find("apps::TrellumImpl::pass_reads: " + expected), std::string::npos) << log;
    EXPECT_EQ(client->disconnect(), Result::success);
}

// A read the engine refuses (a tag already in flight, a tag twice in a list)
// is a bad read; the reads stay with the caller.
TEST_F(TrellumReadsTest, RefusedReadsAreBadReadsAndStayWithTheCaller) {
    refuse_reads();
    // Ten places leave room for all the reads here, so a refusal below comes from the tag and not
    // from a full queue.
    auto client = connected_client(queue_of(10));
    apps::Read first = make_read(7, 1000);
    // The server does not take this read, so tag 7 is still in flight when the next read arrives
    // with the same tag.
    ASSERT_EQ(client->pass_read(first), PassReadResult::success);

    ::testing::internal::CaptureStderr();
    apps::Read again = make_read(7, 1000);
    EXPECT_EQ(client->pass_read(again), PassReadResult::bad_read);
    EXPECT_EQ(again.get_datasets().count(dataset::raw_data), 1u);

    auto twice = make_reads(20, 3, 1000);
    // The tags become 20, 21, 20, a clash within the list itself. The whole list is refused,
    // including the read with tag 21, which clashes with nothing.
    twice[2].set_read_tag(20);
    EXPECT_EQ(client->pass_reads(twice), PassReadResult::bad_read);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tags_of(twice), (std::vector<std::uint64_t>{20, 21, 20}));
    for (const auto& read : twice) {
        EXPECT_EQ(read.get_datasets().at(dataset::raw_data).count, 1000u);
    }
    // Logged whether or not bad-read warnings were asked for.
    EXPECT_NE(log.find("apps::TrellumImpl::pass_read: "), std::string::npos) << log;
    EXPECT_NE(log.find("apps::TrellumImpl::pass_reads: "), std::string::npos) << log;
    EXPECT_EQ(client->disconnect(), Result::success);
}

// Whatever the engine throws once the reads were moved in, they come back
// to the caller's vector in their order before the exception passes.
TEST_F(TrellumReadsTest, PassReadsGivesTheReadsBackWhenSomethingThrows) {
    auto client = connected_client();
    auto reads = make_reads(1, 4, 500);
    // Present, so it passes validation, but a block cannot be written with it.
    reads[1].get_metadata().insert("daq_offset", std::string("not a number"));
    // Starts as success so that the check below passes only if the call threw or really returned
    // bad_read. Either outcome is accepted; what is fixed is that the reads come back.
    PassReadResult result = PassReadResult::success;
    bool threw = false;
    try {
        result = client->pass_reads(reads);
    } catch (const std::exception&) {
        threw = true;
    }
    EXPECT_TRUE(threw || result == PassReadResult::bad_read) << to_string(result);
    EXPECT_EQ(tags_of(reads), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    for (const auto& read : reads) {
        EXPECT_EQ(read.get_datasets().at(dataset::raw_data).count, 500u);
    }
    EXPECT_EQ(client->disconnect(), Result::success);
}

TEST_F(TrellumReadsTest, CompletedReadsComeGroupedByTag) {
    auto options = calling.options();
    // Each read comes back as three, with sub tags 0, 1 and 2, so three reads passed give the nine
    // awaited below.
    options.split_parts = 2;
    calling.set_options(options);
    auto client = connected_client();
    auto reads = make_reads(1, 3, 4000);
    ASSERT_EQ(client->pass_reads(reads, 5000), PassReadResult::success);
    EXPECT_TRUE(reads.empty());
    // The vector already holds a group with tag 99, to show that get_completed_reads adds to what
    // the caller has and neither clears nor changes it.
    std::vector<std::vector<apps::Read>> groups(1);
    groups[0].push_back(make_read(99, 10));
    const auto deadline = std::chrono::steady_clock::now() + trellum_test::GENEROUS;
    std::size_t total = 0;
    while (total < 9 && std::chrono::steady_clock::now() < deadline) {
        client->get_completed_reads(groups);
        // Groups pile up over the calls, so the total is counted afresh each time. Counting starts
        // at index 1 to leave out the group put in beforehand.
        total = 0;
        for (std::size_t g = 1; g < groups.size(); ++g) {
            total += groups[g].size();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(total, 9u);
    EXPECT_EQ(groups[0].size(), 1u);
    EXPECT_EQ(groups[0][0].get_read_tag(), 99u);
    // Merging by tag allows for the parts of one read arriving in different calls, and so in
    // different groups. A multiset keeps repeats, so a part delivered twice would show up as a
    // mismatch.
    std::map<std::uint64_t, std::multiset<std::uint64_t>> sub_tags;
    for (std::size_t g = 1; g < groups.size(); ++g) {
        for (const auto& read : groups[g]) {
            EXPECT_EQ(read.get_read_tag(), groups[g][0].get_read_tag());
            EXPECT_TRUE(engine_test::is_called(read.get_readholder()));
            sub_tags[read.get_read_tag()].insert(read.get_sub_tag());
        }
    }
    // Each read with its two parts; the three groups together.
    EXPECT_EQ(sub_tags.size(), 3u);
    for (const auto& entry : sub_tags) {
        EXPECT_EQ(entry.second, (std::multiset<std::uint64_t>{0, 1, 2})) << entry.first;
    }
    EXPECT_EQ(client->finish(5), Result::success);
}

TEST_F(TrellumReadsTest, FinishWaitsForEveryRead) {
    auto client = connected_client();
    auto reads = make_reads(1, 50, 2000);
    ASSERT_EQ(client->pass_reads(reads, 5000), PassReadResult::success);
    // A timeout of 0 must not make finish give up at once: it still succeeds with all 50 reads
    // completed.
    EXPECT_EQ(client->finish(0), Result::success);
    EXPECT_EQ(client->get_status(), apps::ConnectionStatus::disconnected);
    EXPECT_EQ(client->num_completed_reads(), 50u);
    // Completed reads can still be taken after the connection has ended.
    const auto groups = collect(*client, 50);
    EXPECT_EQ(groups.size(), 50u);
    // The connection has ended: reads are refused, a new connect is needed.
    apps::Read late = make_read(100, 500);
    EXPECT_EQ(client->pass_read(late), PassReadResult::not_accepting_reads);
    EXPECT_EQ(client->finish(1), Result::no_connection);
    EXPECT_EQ(client->disconnect(), Result::no_connection);
    EXPECT_EQ(client->connect(), Result::success);
    EXPECT_EQ(client->disconnect(), Result::success);
}

TEST_F(TrellumReadsTest, FinishGivesUpWhileTheServerHoldsReads) {
    auto options = calling.options();
    options.hold_reads = true;
    calling.set_options(options);
    auto client = connected_client();
    auto reads = make_reads(1, 5, 2000);
    ASSERT_EQ(client->pass_reads(reads, 5000), PassReadResult::success);
    // Giving up is reported as not_ready, yet the connection is ended all the same.
    EXPECT_EQ(client->finish(1), Result::not_ready);
    EXPECT_EQ(client->get_status(), apps::ConnectionStatus::disconnected);
    // The worker has gone; the held reads came back uncalled.
    const auto groups = collect(*client, 5);
    std::size_t uncalled = 0;
    for (const auto& group : groups) {
        for (const auto& read : group) {
            uncalled += engine_test::is_called(read.get_readholder()) ? 0 : 1;
        }
    }
    EXPECT_EQ(uncalled, 5u);
}

TEST_F(TrellumReadsTest, DisconnectWhileTheServerHoldsReads) {
    auto options = calling.options();
    options.hold_reads = true;
    calling.set_options(options);
    auto client = connected_client();
    auto reads = make_reads(1, 5, 2000);
    ASSERT_EQ(client->pass_reads(reads, 5000), PassReadResult::success);
    // Announcing the end of the data does not make disconnect wait for the held reads or fail
    // because of them.
    client->no_more_data();
    EXPECT_EQ(client->disconnect(), Result::success);
    EXPECT_EQ(client->get_status(), apps::ConnectionStatus::disconnected);
    EXPECT_EQ(client->disconnect(), Result::no_connection);
    EXPECT_EQ(collect(*client, 5).size(), 5u);
}

TEST_F(TrellumReadsTest, ShortReadsComeBackUncalled) {
    auto client = connected_client();
    auto reads = make_reads(1, 3, 50);
    ASSERT_EQ(client->pass_reads(reads), PassReadResult::success);
    const auto groups = collect(*client, 3);
    ASSERT_EQ(groups.size(), 3u);
    for (const auto& group : groups) {
        // Must be an ASSERT, since the next line reads group[0].
        ASSERT_EQ(group.size(), 1u);
        EXPECT_FALSE(group[0].get_datasets().count(dataset::sequence));
    }
    EXPECT_EQ(client->finish(5), Result::success);
}

// Several callers pass reads while another takes them: each read comes back
// exactly once.
TEST_F(TrellumReadsTest, ConcurrentCallersLoseNoRead) {
    // A queue of 8 cannot hold two batches of 6, so the callers get in each other's way and have
    // to retry.
    auto client = connected_client(queue_of(8));
    constexpr int THREADS = 3;
    constexpr int READS_PER_THREAD = 60;
    std::vector<std::thread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value, because the loop changes t while the threads
        // run.
        callers.emplace_back([&, t] {
            for (int batch = 0; batch < READS_PER_THREAD / 6; ++batch) {
                // Every tag is unique: thread 1, batch 2 starts at 1 + 1000 + 12 = 1013 and uses
                // 1013 to 1018. Read lengths grow from 150 to 510 samples over the ten batches.
                auto reads = make_reads(1 + t * 1000 + batch * 6, 6, 150 + batch * 40);
                const auto deadline = std::chrono::steady_clock::now() + trellum_test::GENEROUS;
                // On queue_full the reads not taken are still in the vector, so the same vector is
                // passed again until it is empty.
                while (!reads.empty() && std::chrono::steady_clock::now() < deadline) {
                    const auto result = client->pass_reads(reads, 50);
                    if (result != PassReadResult::success && result != PassReadResult::queue_full) {
                        ++failures;
                        return;
                    }
                }
            }
        });
    }
    // Needs no lock: the taker alone writes it, and the test reads it after joining that thread.
    std::map<std::uint64_t, int> seen;
    std::thread taker([&] {
        const auto groups = collect(*client, THREADS * READS_PER_THREAD);
        for (const auto& group : groups) {
            for (const auto& read : group) {
                ++seen[read.get_read_tag()];
            }
        }
    });
    for (auto& caller : callers) {
        caller.join();
    }
    taker.join();
    EXPECT_EQ(failures.load(), 0);
    // A lost read makes the map smaller than 180 entries; a read delivered twice shows as a count
    // above 1 in the loop below.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * READS_PER_THREAD));
    for (const auto& entry : seen) {
        EXPECT_EQ(entry.second, 1) << entry.first;
    }
    EXPECT_EQ(client->finish(10), Result::success);
}

}  // namespace
