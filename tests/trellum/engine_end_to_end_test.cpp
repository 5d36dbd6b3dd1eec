// The engine end to end: an engine client streams reads through a stand-in
// server that calls them, and every read comes back once, called as the
// server called it, with its own raw data intact.

#include "interfaces/read_alignment_helper.h"
#include "testing/read_caller.h"
#include "testing/server_model.h"
#include "tests/trellum/engine_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using engine_test::ClientSettings;
using engine_test::collect;
using engine_test::connected_client;
using engine_test::is_called;
using engine_test::make_read;
using engine_test::pass_all;
using engine_test::sample_value;
using interfaces::ReadHolder;
using interfaces::ReadList;
using trellum_testing::CallingOptions;
using trellum_testing::ReadCalling;
using trellum_testing::StandInServer;

// What the server calls for a read as the engine passed it.
std::vector<ReadHolder> expected_calls(const ReadHolder& read, const CallingOptions& options) {
    // The expectation is computed straight from the read, without going through the client, so
    // both sides of a later comparison are derived separately. Callers must do this before handing
    // the read over.
    trellum_testing::IncomingRead incoming;
    incoming.read_tag = static_cast<std::uint32_t>(read.read_tag);
    incoming.read_id = read.metadata.get<read_data::read_id>();
    incoming.strand_id = read.metadata.get<read_data::strand_id>();
    incoming.duration = static_cast<std::uint32_t>(read.metadata.get<read_data::duration>());
    // Offset, scaling and sampling rate are literals, not read back from the metadata. A test
    // whose reads carry other values would have its expectation computed from different inputs
    // than the server sees.
    incoming.daq_offset = 3.0f;
    incoming.daq_scaling = 0.5f;
    incoming.sampling_rate = 4000.0f;
    // The pointer stays null when the read has no start time, and the expectation then uses 0
    // instead of failing.
    std::uint64_t* start_time = nullptr;
    read.metadata.extract("start_time", start_time);
    incoming.start_time = start_time == nullptr ? 0 : *start_time;
    const auto raw = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
    // The order of the result matters to the callers: they take back() as the call of the whole
    // read, and for a split read the part with sub_tag n sits at index n - 1.
    return trellum_testing::call_read(incoming, raw.data, raw.size, options);
}

// A missing dataset and an empty one both give an empty vector, so comparing two results does not
// tell them apart. Where absence itself matters, check datasets.count() as well.
std::vector<std::uint8_t> bytes_of(const ReadHolder& read, dataset key) {
    const auto found = read.datasets.find(key);
    if (found == read.datasets.end()) {
        return {};
    }
    const auto view = found->second.view_array<std::uint8_t>();
    return std::vector<std::uint8_t>(view.data, view.data + view.size);
}

// The ASSERT macros leave this function but not the calling test, which goes on with the next
// read. The trace names tag and sub-tag, since one loop checks many reads.
void expect_called_as(const ReadHolder& got, const ReadHolder& expected, bool moves) {
    SCOPED_TRACE("read " + std::to_string(got.read_tag) + ":" + std::to_string(got.sub_tag));
    ASSERT_TRUE(is_called(got));
    EXPECT_EQ(got.datasets.at(dataset::sequence).view_string(), expected.datasets.at(dataset::sequence).view_string());
    EXPECT_EQ(got.datasets.at(dataset::qstring).view_string(), expected.datasets.at(dataset::qstring).view_string());
    if (moves) {
        EXPECT_EQ(bytes_of(got, dataset::movement), bytes_of(expected, dataset::movement));
    } else {
        // Without moves the dataset must be absent altogether. The expected read is not consulted
        // here, so it may hold a movement table that the client never asked for.
        EXPECT_EQ(got.datasets.count(dataset::movement), 0u);
    }
    // No branch for modified bases is needed: when neither read has probabilities, both sides are
    // empty and compare equal.
    EXPECT_EQ(bytes_of(got, dataset::base_mod_probs), bytes_of(expected, dataset::base_mod_probs));
    for (const char* key : {"strand_id", "duration", "sequence_length", "mean_qscore", "model_stride",
                            "trimmed_samples", "num_events", "trimmed_events", "strand_orientation", "basecall_type",
                            "model_version_id", "scaling_version", "is_duplex_parent"}) {
        // Asserting that the expected key exists first keeps the comparison from passing on a key
        // that neither side has. Values are compared as text, so a difference in stored integer
        // type alone goes unnoticed.
        ASSERT_TRUE(expected.metadata.exists(key)) << key;
        EXPECT_EQ(got.metadata.get_as_string(key), expected.metadata.get_as_string(key)) << key;
    }
    // Without modified bases the two texts are empty rather than absent.
    for (const char* key : {"base_mod_alphabet", "base_mod_long_names"}) {
        EXPECT_EQ(got.metadata.get_as_string(key),
                  expected.metadata.exists(key) ? expected.metadata.get_as_string(key) : std::string())
                << key;
    }
    // The BED text joins the alignments' own lines; only the lines count.
    const auto lines_of = [](const ReadHolder& read) {
        // Blank lines are dropped but order is kept: "a\n\nb\n" and "a\nb" both give {a, b}, while
        // "b\na" would differ. A read without the key gives no lines.
        std::vector<std::string> lines;
        if (read.metadata.exists("alignment_bed_lines")) {
            std::istringstream text(read.metadata.get_as_string("alignment_bed_lines"));
            for (std::string line; std::getline(text, line);) {
                if (!line.empty()) {
                    lines.push_back(line);
                }
            }
        }
        return lines;
    };
    EXPECT_EQ(lines_of(got), lines_of(expected));
    for (const char* key : {"alignment_sam_record", "duplex_strand_1", "duplex_strand_2",
                            "base_mod_context", "split_point"}) {
        // Each optional key must match when expected and be absent otherwise. A split_point of -1
        // on the expected side counts as not expected, so the client's read must not carry the key
        // at all.
        if (expected.metadata.exists(key) && !(std::string(key) == "split_point" &&
                                               expected.metadata.get_as_string(key) == "-1")) {
            EXPECT_EQ(got.metadata.get_as_string(key), expected.metadata.get_as_string(key)) << key;
        } else {
            EXPECT_FALSE(got.metadata.exists(key)) << key;
        }
    }
}

// A part of a split read carries the whole read's samples, as sent.
void expect_raw_data_intact(const ReadHolder& read, std::uint64_t num_samples) {
    const auto raw = read.datasets.at(dataset::raw_data).view_array<std::int16_t>();
    ASSERT_EQ(raw.size, num_samples) << read.read_tag;
    // Every 97th sample is compared, starting at 0: 31 checks for 3000 samples, 93 for 9000. The
    // size assertion above comes first, so a truncated read fails there and not by passing fewer
    // checks.
    for (std::uint64_t i = 0; i < raw.size; i += 97) {
        ASSERT_EQ(raw[i], sample_value(read.read_tag, i)) << read.read_tag;
    }
}

// Streams `reads` through a client, finishes, and returns what came back by tag.
std::map<std::uint64_t, std::vector<ReadHolder>> stream(StandInServer& server, ReadList reads,
                                                        const ClientSettings& settings,
                                                        ipc_tools::ConnectionInfo info,
                                                        std::size_t expected_back) {
    auto client = connected_client(server, settings, std::move(info));
    EXPECT_EQ(client->get_connection_state().get_status(), trellum::ClientStatus::connected);
    EXPECT_TRUE(pass_all(*client, reads));
    // Declared before collecting, once all reads are passed: no further input will come to fill up
    // a batch.
    client->set_no_more_data();
    ReadList back = collect(*client, expected_back);
    EXPECT_TRUE(client->finish_by(30));
    // A second pull after finishing adds whatever arrived beyond the expected number to the same
    // list, so the size check below catches surplus reads as well as missing ones.
    client->get_completed_reads(back, interfaces::ReadPriority::medium);
    EXPECT_EQ(back.size(), expected_back);
    std::map<std::uint64_t, std::vector<ReadHolder>> by_tag;
    for (auto& read : back) {
        // The tag is used to find the group before push_back moves the read out. Groups keep
        // arrival order, which the duplex test relies on when it takes front() and back().
        by_tag[read.read_tag].push_back(std::move(read));
    }
    return by_tag;
}

TEST(EngineEndToEnd, TenThousandReadsOfMixedLengthsComeBackCalled) {
    StandInServer server(trellum_testing::Transport::ipc);
    CallingOptions options;
    options.reads_per_completed_batch = 64;
    options.called_block_bases = 400;  // the long reads come back in several blocks
    ReadCalling calling(server, options);

    constexpr std::uint64_t NUM_READS = 10000;
    // Below 100 samples (never sent), batched, and every 50th read in several blocks.
    const std::uint64_t short_lengths[] = {60, 99, 100, 300, 700, 1100, 2000};
    const auto length_of = [&short_lengths](std::uint64_t tag) {
        // Tag 50 gets 9000 samples, tag 1 gets 99 (1 % 7 = 1), tag 2 gets 100 and tag 7 gets 60.
        // The last loop calls this again to know each read's length.
        return tag % 50 == 0 ? 9000 : short_lengths[tag % 7];
    };
    ReadList reads;
    std::map<std::uint64_t, std::vector<ReadHolder>> expected;
    for (std::uint64_t tag = 1; tag <= NUM_READS; ++tag) {
        reads.push_back(make_read(tag, length_of(tag)));
        if (length_of(tag) >= 100) {
            // Reads under 100 samples get no entry, and the missing entry later means that the
            // read must come back uncalled.
            expected[tag] = expected_calls(reads.back(), options);
        }
    }
    ClientSettings settings;
    settings.block_size = 4000;  // batches of short reads, several blocks for long ones
    settings.max_queue = 20;
    const auto by_tag = stream(server, std::move(reads), settings, engine_test::basic_connection_info(), NUM_READS);

    // With the total already checked in stream(), NUM_READS distinct tags of one read each mean
    // that none was lost and none came back twice.
    ASSERT_EQ(by_tag.size(), NUM_READS);
    for (const auto& [tag, group] : by_tag) {
        ASSERT_EQ(group.size(), 1u) << tag;
        const ReadHolder& read = group.front();
        expect_raw_data_intact(read, length_of(tag));
        const auto found = expected.find(tag);
        if (found == expected.end()) {
            EXPECT_FALSE(is_called(read)) << tag;  // too short to send
        } else {
            expect_called_as(read, found->second.back(), false);
        }
    }
    // Checks the server's side of the exchange too: it must not be left with reads it still counts
    // as outstanding.
    EXPECT_EQ(calling.totals().reads_outstanding, 0u);
}

TEST(EngineEndToEnd, MovesAndModifiedBasesArriveWithTheirShape) {
    StandInServer server;
    CallingOptions options;
    options.modified_bases = true;
    options.called_block_bases = 64;
    ReadCalling calling(server, options);
    ReadList reads;
    std::map<std::uint64_t, ReadHolder> expected;
    for (std::uint64_t tag = 1; tag <= 40; ++tag) {
        // Lengths run from 711 samples for tag 1 to 8940 for tag 40, so reads on both sides of the
        // block size used elsewhere in these tests occur.
        reads.push_back(make_read(tag, 500 + 211 * tag));
        // back() refers into the temporary vector, which lives until the end of this statement, so
        // the move completes before the vector is destroyed.
        expected[tag] = std::move(expected_calls(reads.back(), options).back());
    }
    ClientSettings settings;
    settings.moves = true;
    const auto by_tag = stream(server, std::move(reads), settings, engine_test::basic_connection_info(), 40);
    for (const auto& [tag, group] : by_tag) {
        ASSERT_EQ(group.size(), 1u);
        const ReadHolder& read = group.front();
        expect_called_as(read, expected.at(tag), true);
        const auto& probs = read.datasets.at(dataset::base_mod_probs);
        // One row per base and five columns: a read of 100 bases needs a count of 500. A flat
        // array of the right bytes but the wrong shape would pass expect_called_as and fail here.
        EXPECT_EQ(probs.rows, read.metadata.get<basecall_data::sequence_length>());
        EXPECT_EQ(probs.cols, 5u);
        EXPECT_EQ(probs.count, probs.rows * probs.cols);
        // The SAM rendering takes the read as it is.
        const auto lines = interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 128, true);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines.front().sam_line.find("MM:Z:"), std::string::npos);
        EXPECT_NE(lines.front().sam_line.find("mv:B:c"), std::string::npos);
    }
}

TEST(EngineEndToEnd, AlignedReadsCarryTheirSamAndBedLines) {
    StandInServer server;
    CallingOptions options;
    options.alignment = true;
    options.bed = true;
    ReadCalling calling(server, options);
    const auto model = server.model();
    auto info = engine_test::basic_connection_info();
    // Both names come from the server's own model, so the client asks for a reference and a BED
    // file that the server offers.
    info.align_ref = model.indices.front().name;
    info.bed_file = model.bed_files.front();
    ReadList reads;
    std::map<std::uint64_t, ReadHolder> expected;
    for (std::uint64_t tag = 1; tag <= 30; ++tag) {
        reads.push_back(make_read(tag, 1500));
        expected[tag] = std::move(expected_calls(reads.back(), options).back());
    }
    auto client = connected_client(server, ClientSettings(), info);
    EXPECT_EQ(client->get_alignment_sam_header(), model.indices.front().header);
    ASSERT_TRUE(pass_all(*client, reads));
    EXPECT_TRUE(client->finish_by(30));
    // Unlike in stream(), collecting starts after finish_by, so this also relies on completed
    // reads staying available from a finished client.
    const ReadList back = collect(*client, 30);
    ASSERT_EQ(back.size(), 30u);
    for (const auto& read : back) {
        expect_called_as(read, expected.at(read.read_tag), false);
        ASSERT_TRUE(interfaces::ReadAlignmentHelper::read_holder_contains_alignment_data(read));
        EXPECT_TRUE(read.metadata.exists("alignment_genome"));
        const auto lines = interfaces::ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, 255, false);
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 tests for a prefix. Just the first 20 characters are compared, so
        // differences later in the rendered line are not noticed.
        EXPECT_EQ(lines.front().sam_line.rfind(read.metadata.get_as_string("alignment_sam_record").substr(0, 20), 0),
                  0u);
        EXPECT_FALSE(lines.front().bed_lines.empty());
    }
}

TEST(EngineEndToEnd, SplitReadsComeBackWithTheirPartsReadFirst) {
    StandInServer server;
    CallingOptions options;
    options.split_parts = 2;
    ReadCalling calling(server, options);
    ReadList reads;
    std::map<std::uint64_t, std::vector<ReadHolder>> expected;
    for (std::uint64_t tag = 1; tag <= 20; ++tag) {
        reads.push_back(make_read(tag, 3000));
        // All calls of the read are kept, not just the last, because the parts are checked against
        // their own entries.
        expected[tag] = expected_calls(reads.back(), options);
    }
    ClientSettings settings;
    settings.block_size = 1000;
    auto client = connected_client(server, settings);
    ASSERT_TRUE(pass_all(*client, reads));
    EXPECT_TRUE(client->finish_by(30));
    // 20 reads, each with two parts, make 60.
    const ReadList back = collect(*client, 60);
    ASSERT_EQ(back.size(), 60u);
    // Each read is followed by its parts, which carry their own calls on a
    // copy of the read as it was sent.
    auto it = back.begin();
    while (it != back.end()) {
        const ReadHolder& read = *it;
        // Each pass of the outer loop consumes one whole read and its two parts. A part found here
        // means the grouping is broken, and the test stops instead of comparing misaligned
        // entries.
        ASSERT_EQ(read.sub_tag, 0u);
        const auto& calls = expected.at(read.read_tag);
        expect_called_as(read, calls.back(), false);
        ++it;
        std::vector<std::uint64_t> sub_tags;
        for (int k = 0; k < 2; ++k, ++it) {
            ASSERT_NE(it, back.end());
            ASSERT_EQ(it->read_tag, read.read_tag);
            sub_tags.push_back(it->sub_tag);
            // Part 1 is checked against index 0 and part 2 against index 1. at() throws on a part
            // number outside the list.
            expect_called_as(*it, calls.at(it->sub_tag - 1), false);
            expect_raw_data_intact(*it, 3000);
            EXPECT_EQ(it->metadata.get_as_string("read_id"), read.metadata.get_as_string("read_id"));
        }
        // The two parts may arrive in either order. Comparing the sorted list with {1, 2} also
        // rejects the same part arriving twice.
        std::sort(sub_tags.begin(), sub_tags.end());
        EXPECT_EQ(sub_tags, (std::vector<std::uint64_t>{1, 2}));
    }
}

TEST(EngineEndToEnd, DuplexPairsComeBackAsParentsWithTheirDuplexRead) {
    StandInServer server;
    CallingOptions options;
    options.duplex = true;
    ReadCalling calling(server, options);
    ReadList reads;
    for (std::uint64_t tag = 1; tag <= 20; ++tag) {
        ReadHolder read = make_read(tag, 1200);
        // Reads 1 and 2 share channel 1, 3 and 4 channel 2, and so on.
        read.metadata.insert<std::int32_t>("channel", static_cast<std::int32_t>((tag + 1) / 2));
        // Mux and run are the same for all reads, so the channel is what separates one pair from
        // the next.
        read.metadata.insert<std::uint32_t>("mux", 1);
        read.metadata.insert("run_id", std::string("run-1"));
        reads.push_back(std::move(read));
    }
    // 20 parents and one duplex read for each of the 10 pairs make 30.
    const auto by_tag = stream(server, std::move(reads), ClientSettings(), engine_test::basic_connection_info("stand_in_duplex"), 30);
    for (std::uint64_t tag = 1; tag <= 20; ++tag) {
        const auto& group = by_tag.at(tag);
        const bool second = tag % 2 == 0;
        // The duplex read comes back under the tag of the pair's second read: tag 3 has one entry,
        // tag 4 has two, the parent first and then the duplex read naming strand-3 and strand-4.
        ASSERT_EQ(group.size(), second ? 2u : 1u) << tag;
        EXPECT_EQ(group.front().sub_tag, 0u);
        EXPECT_EQ(group.front().metadata.get_as_string("is_duplex_parent"), "1");
        if (second) {
            const ReadHolder& duplex = group.back();
            EXPECT_EQ(duplex.metadata.get_as_string("basecall_type"), "duplex");
            EXPECT_EQ(duplex.metadata.get_as_string("duplex_strand_1"), "strand-" + std::to_string(tag - 1));
            EXPECT_EQ(duplex.metadata.get_as_string("duplex_strand_2"), "strand-" + std::to_string(tag));
            EXPECT_TRUE(is_called(duplex));
        }
    }
}

}  // namespace
