/*
 * Exercises how a read is cloned or split into parts and how a ReadCoordinator gathers those parts
 * again. Clones and split parts share one coordinator and carry consecutive sub-tags;
 * complete_read takes them in one by one and hands the full set to the caller that delivers the
 * last. Most tests start from called_read(), a read whose sequence, moves, probabilities and
 * counts agree with each other, so expected values can be worked out by hand. Derived strand ids
 * are compared with those of Python's uuid module. Failure tests check that a refused operation
 * leaves the read and its coordinator as they were.
 */
#include "interfaces/read_holder.h"

#include "common/configuration/target_configurations.h"
#include "common/logger_utils.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using interfaces::ReadCoordinator;
using interfaces::ReadHolder;
using quarl::data_wrappers::v2::DataSetData;

// The namespaces of the derived ids: fixed for good, so pinned here.
const char* NAMESPACE_0 = "ab24c3c6-f9a5-43c0-b187-28d26057aa49";
// The number is the index of the part: a clone and the first part of a split derive their id in
// namespace 0, the second part of a split in namespace 1. A change to either value changes the ids
// derived for the same read.
const char* NAMESPACE_1 = "942f740e-d648-432d-9a2d-7791aecd7855";

// Python's uuid.uuid5, the independent judge of derived ids.
std::string python_uuid5(const std::string& ns, const std::string& name) {
    // The single quotes keep a name with a space, such as "x y", one argument and let the empty
    // name arrive as an empty argument.
    const std::string command = "/usr/bin/python3 -c 'import sys, uuid; "
                                "print(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2]))' '" +
                                ns + "' '" + name + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // This text can't equal a derived id, so a failed start shows up as a failed comparison in
        // the test.
        return "popen failed";
    }
    std::array<char, 128> buffer{};
    std::string output;
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
    }
    pclose(pipe);
    // print ends its output with a newline, which would spoil the comparison.
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

DataSetData text(const std::string& value) {
    DataSetData data;
    data.own(std::string(value));
    return data;
}

// Wraps bytes as an owned dataset. Rows and cols are given for a matrix, such as 8 by 2 for the
// modified-base probabilities, and stay 0 for flat arrays such as the moves.
DataSetData bytes(std::vector<std::uint8_t> values, std::uint64_t rows = 0, std::uint64_t cols = 0) {
    DataSetData data;
    data.own(std::move(values), rows, cols);
    return data;
}

// Copies the bytes out of the view, so the result doesn't depend on the dataset's lifetime. A key
// that isn't there throws from at().
std::vector<std::uint8_t> bytes_of(const ReadHolder& read, dataset key) {
    const auto view = read.datasets.at(key).view_array<std::uint8_t>();
    return std::vector<std::uint8_t>(view.data, view.data + view.size);
}

std::string text_of(const ReadHolder& read, dataset key) { return read.datasets.at(key).view_string(); }

// A missing key records a non-fatal failure and returns the largest 64-bit value, which none of
// the expected counts uses.
std::uint64_t count_of(const ReadHolder& read, const std::string& key) {
    std::uint64_t* value = nullptr;
    EXPECT_TRUE(read.metadata.extract(key, value)) << key;
    return value != nullptr ? *value : ~0ull;
}

std::string strand_of(const ReadHolder& read) { return read.metadata.get<read_data::strand_id>(); }

// Makes cloning visible: clone() returns a recorder whose generation is one higher, so a copied
// read with generation 1 proves that its recorder was cloned once and not shared. Events
// themselves are ignored.
class CountingRecorder : public common::diagnostics::timings::ReadEventRecorder {
public:
    explicit CountingRecorder(int generation) : m_generation(generation) {}
    void record_event(common::diagnostics::timings::ReadEventId, common::diagnostics::timings::EventMode) override {}
    const common::diagnostics::timings::TimeStamps& get_timestamps() const override { return m_stamps; }
    std::unique_ptr<ReadEventRecorder> clone() const override {
        return std::make_unique<CountingRecorder>(m_generation + 1);
    }
    int m_generation;

private:
    common::diagnostics::timings::TimeStamps m_stamps;
};

// The called read of the examples: ACGTACGT with eleven moves and two
// modified-base channels.
ReadHolder called_read() {
    ReadHolder read;
    read.read_tag = 7;
    read.priority = interfaces::ReadPriority::high;
    read.configuration = std::make_shared<common::configuration::TargetConfigurations>();
    read.set_event_recorder(std::make_unique<CountingRecorder>(0));
    read.metadata.insert("strand_id", std::string("read-one"));
    read.metadata.insert("read_id", std::string("read-one"));
    // The numbers below depend on each other. The eleven moves contain eight ones, one for each
    // base, trimmed_events equals the number of moves, and the 16 probabilities are 8 bases times
    // the 2 channels named in "h m". Changing one of them means changing the others and the
    // expected values of the split tests.
    read.metadata.insert("sequence_length", std::uint64_t{8});
    read.metadata.insert("model_stride", std::uint64_t{5});
    read.metadata.insert("num_events", std::uint64_t{20});
    read.metadata.insert("trimmed_events", std::uint64_t{11});
    read.metadata.insert("duration", std::uint64_t{120});
    read.metadata.insert("start_time", std::uint64_t{1000});
    read.metadata.insert("trimmed_samples", std::uint64_t{15});
    read.metadata.insert("num_veltor_events", std::uint64_t{33});
    read.metadata.insert("base_mod_alphabet", std::string("h m"));
    read.datasets.emplace(dataset::raw_data, bytes({9, 9, 9}));
    read.datasets.emplace(dataset::sequence, text("ACGTACGT"));
    read.datasets.emplace(dataset::qstring, text("+++5555~"));
    read.datasets.emplace(dataset::movement, bytes({1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1}));
    std::vector<std::uint8_t> probabilities(16);
    for (std::uint8_t i = 0; i < 16; ++i) {
        // Each probability equals its own index, so a slice shows directly which rows it came
        // from.
        probabilities[i] = i;
    }
    read.datasets.emplace(dataset::base_mod_probs, bytes(probabilities, 8, 2));
    return read;
}

TEST(ReadCoordinator, CompletesOnceEveryPartHasArrived) {
    ReadHolder read = called_read();
    ReadHolder first_clone = read.clone();
    ReadHolder second_clone = read.clone();
    ASSERT_TRUE(read.split_coordinator);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_EQ(first_clone.sub_tag, 1u);
    EXPECT_EQ(second_clone.sub_tag, 2u);
    EXPECT_EQ(first_clone.split_coordinator, read.split_coordinator);
    // A weak pointer lets the test watch the coordinator's lifetime without prolonging it. Each
    // lock() below holds the coordinator just for the duration of that call.
    const std::weak_ptr<ReadCoordinator> coordinator = read.split_coordinator;

    EXPECT_FALSE(coordinator.lock()->complete_read(std::move(second_clone)));
    EXPECT_FALSE(coordinator.lock()->complete_read(std::move(read)));
    auto parts = coordinator.lock()->complete_read(std::move(first_clone));
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].sub_tag, 2u);  // arrival order
    EXPECT_EQ((*parts)[1].sub_tag, 0u);
    EXPECT_EQ((*parts)[2].sub_tag, 1u);
    for (const auto& part : *parts) {
        // Parts drop their pointer on completion. Otherwise the returned vector would still own
        // the coordinator and the expiry check below would fail.
        EXPECT_FALSE(part.split_coordinator);
    }
    // Completed parts no longer keep the coordinator alive.
    EXPECT_TRUE(coordinator.expired());
}

TEST(ReadCoordinator, RejectsUnexpectedAndRepeatedSubTags) {
    // A new coordinator already expects sub-tag 0 and each add_sub_tag() adds one more, so 0, 1
    // and 2 are valid here and 3 is the first one refused.
    auto coordinator = std::make_shared<ReadCoordinator>(7);
    coordinator->add_sub_tag();
    coordinator->add_sub_tag();
    // Builds a part with the right read tag and coordinator, so that the sub-tag alone decides
    // whether it is accepted.
    auto part = [&](std::uint64_t sub_tag) {
        ReadHolder read;
        read.read_tag = 7;
        read.sub_tag = sub_tag;
        read.split_coordinator = coordinator;
        return read;
    };
    struct Case {
        std::uint64_t sub_tag;
        const char* error;  // nullptr: accepted
    };
    // The cases share one coordinator and depend on their order: sub-tag 1 must be accepted first
    // for its second arrival to count as a repeat. Sub-tag 2 is held back, so none of the accepted
    // cases completes the read.
    const Case cases[] = {
            {3, "Tried to completed unexpected sub_tag: read 7 : 3, #tags=3"},
            {1, nullptr},
            {1, "Tried to completed read twice: read 7 : 1"},
            {0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub_tag);
        if (c.error == nullptr) {
            EXPECT_FALSE(coordinator->complete_read(part(c.sub_tag)));
            continue;
        }
        try {
            coordinator->complete_read(part(c.sub_tag));
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    // The errors changed nothing: sub-tag 2 still completes the read.
    auto parts = coordinator->complete_read(part(2));
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->size(), 3u);
}

// Google Test runs suites whose names end in DeathTest before the others, which keeps the forking
// here ahead of the tests that start threads. Each statement dies in a child process, so the
// coordinator of this process stays unchanged.
TEST(ReadCoordinatorDeathTest, PartsOfAnotherReadAreProgrammingErrors) {
    // Error records reach standard error only once logging is set up.
    common::logging::LoggerOptionsUtils::SetDefaultLogOptions();
    auto coordinator = std::make_shared<ReadCoordinator>(7);
    EXPECT_DEATH(
            {
                ReadHolder read;
                read.read_tag = 8;
                read.sub_tag = 4;
                read.split_coordinator = coordinator;
                coordinator->complete_read(std::move(read));
            },
            "Tried to complete read on the wrong coordinator: 7 vs read 8 : 4");
    // The read tag matches this time, but the part points to a different coordinator object. Equal
    // tags are not enough; the part has to belong to this very instance.
    EXPECT_DEATH(
            {
                ReadHolder read;
                read.read_tag = 7;
                read.split_coordinator = std::make_shared<ReadCoordinator>(7);
                coordinator->complete_read(std::move(read));
            },
            "Tried to add read to incorrect coordinator");
}

TEST(ReadCoordinator, PartsCompleteFromManyThreads) {
    ReadHolder read = called_read();
    std::vector<ReadHolder> parts;
    for (int i = 0; i < 15; ++i) {
        parts.push_back(read.clone());
    }
    parts.push_back(std::move(read));
    // A separate owning pointer is needed, because the threads move the parts away, along with the
    // pointers they hold.
    const auto coordinator = parts.front().split_coordinator;
    std::vector<std::optional<std::vector<ReadHolder>>> results(parts.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The index is captured by value, since the loop goes on changing it. Each thread touches
        // just its own slot of parts and results, so the coordinator is the one object they
        // contend for.
        threads.emplace_back([&, i] { results[i] = coordinator->complete_read(std::move(parts[i])); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::size_t completions = 0;
    for (const auto& result : results) {
        if (result) {
            ++completions;
            EXPECT_EQ(result->size(), 16u);
        }
    }
    // Fifteen clones and the original make 16 parts. Whatever order the threads run in, exactly
    // one call may receive them.
    EXPECT_EQ(completions, 1u);
}

TEST(DerivedReadIds, MatchPythonUuid5) {
    for (const std::string name : {"read-one", "0a1b2c3d-0000-4000-8000-123456789abc", "", "x y"}) {
        SCOPED_TRACE(name);
        ReadHolder read = called_read();
        read.metadata.insert("strand_id", name);
        const ReadHolder copy = read.clone();
        const std::string derived = strand_of(copy);
        EXPECT_EQ(derived.size(), 36u);
        EXPECT_EQ(derived, python_uuid5(NAMESPACE_0, name));

        ReadHolder second = read.split_at(3);
        // Cloning left the original's strand id alone, so the split starts from the same name as
        // the clone did and its first part gets the same id.
        EXPECT_EQ(strand_of(read), derived);  // the first part: index 0 again
        EXPECT_EQ(strand_of(second), python_uuid5(NAMESPACE_1, name));
        // A part derives again from its own id.
        ReadHolder again = second.clone();
        EXPECT_EQ(strand_of(again), python_uuid5(NAMESPACE_0, strand_of(second)));
    }
}

TEST(ReadHolderClone, IsADeepCopyAndASecondPart) {
    ReadHolder read = called_read();
    ReadHolder copy = read.clone();
    EXPECT_EQ(copy.read_tag, 7u);
    EXPECT_EQ(copy.priority, interfaces::ReadPriority::high);
    // The configuration is shared between the copies, while the recorder and the dataset storage
    // checked below are duplicated.
    EXPECT_EQ(copy.configuration, read.configuration);
    ASSERT_TRUE(copy.event_recorder);
    EXPECT_EQ(static_cast<CountingRecorder&>(*copy.event_recorder).m_generation, 1);
    EXPECT_EQ(text_of(copy, dataset::sequence), "ACGTACGT");
    EXPECT_NE(copy.datasets.at(dataset::sequence).data, read.datasets.at(dataset::sequence).data);
    EXPECT_EQ(bytes_of(copy, dataset::movement), bytes_of(read, dataset::movement));
    EXPECT_EQ(strand_of(read), "read-one");
    EXPECT_EQ(copy.metadata.get<read_data::read_id>(), "read-one");

    // Without a text strand id nothing changes.
    ReadHolder bare;
    // A strand id that isn't text is reported just like a missing one. The error comes before a
    // coordinator is attached, so the read remains unsplit.
    bare.metadata.insert("strand_id", 5);
    try {
        bare.clone();
        ADD_FAILURE() << "expected an error";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key 'strand_id' not found.");
    }
    EXPECT_FALSE(bare.split_coordinator);
}

TEST(ReadHolderSplit, DividesDatasetsAndCounts) {
    ReadHolder read = called_read();
    // Base 3, the first T, opens the second part. The read itself shrinks to the first part, and
    // the returned holder is the second.
    ReadHolder second = read.split_at(3);

    EXPECT_EQ(text_of(read, dataset::sequence), "ACG");
    EXPECT_EQ(text_of(second, dataset::sequence), "TACGT");
    EXPECT_EQ(text_of(read, dataset::qstring), "+++");
    EXPECT_EQ(text_of(second, dataset::qstring), "5555~");
    // Running sums 1,1,2,3,3,4: base 3 is emitted at move 5.
    EXPECT_EQ(bytes_of(read, dataset::movement), (std::vector<std::uint8_t>{1, 0, 1, 1, 0}));
    EXPECT_EQ(bytes_of(second, dataset::movement), (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1}));
    // Rows are divided, not single values: three rows of two channels give 6 values to the first
    // part and five rows give 10 to the second.
    EXPECT_EQ(bytes_of(read, dataset::base_mod_probs), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(bytes_of(second, dataset::base_mod_probs), (std::vector<std::uint8_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(read.datasets.at(dataset::base_mod_probs).rows, 3u);
    EXPECT_EQ(second.datasets.at(dataset::base_mod_probs).rows, 5u);
    EXPECT_EQ(second.datasets.at(dataset::base_mod_probs).cols, 2u);
    EXPECT_EQ(bytes_of(read, dataset::raw_data), (std::vector<std::uint8_t>{9, 9, 9}));
    // The raw signal isn't divided and stays with the first part alone.
    EXPECT_EQ(second.datasets.count(dataset::raw_data), 0u);

    struct Expected {
        const char* key;
        std::uint64_t first;
        std::uint64_t second;
    };
    // The cut at move 5 leaves 11 - 5 = 6 events to the second part and 20 - 6 = 14 to the first.
    // The first part then lasts 14 * 5 = 70 samples, the second 120 - 70 = 50, starting at 1000 +
    // 70 = 1070. The first part's trimmed_duration is 5 moves * 5 = 25. Its trimmed_samples stay
    // at 15, and the second part has none.
    const Expected counts[] = {
            {"sequence_length", 3, 5}, {"trimmed_events", 5, 6},   {"num_events", 14, 6},
            {"duration", 70, 50},      {"trimmed_duration", 25, 50}, {"num_veltor_events", 0, 0},
            {"start_time", 1000, 1070}, {"trimmed_samples", 15, 0},
    };
    for (const auto& c : counts) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(count_of(read, c.key), c.first);
        EXPECT_EQ(count_of(second, c.key), c.second);
    }
    float* q = nullptr;
    ASSERT_TRUE(read.metadata.extract("mean_qscore", q));
    // The split computes this score, as called_read() sets none. Three '+' characters are Phred 10
    // each.
    EXPECT_FLOAT_EQ(*q, 10.0f);

    EXPECT_EQ(second.read_tag, 7u);
    EXPECT_EQ(second.sub_tag, 1u);
    EXPECT_EQ(read.sub_tag, 0u);
    EXPECT_EQ(second.split_coordinator, read.split_coordinator);
    EXPECT_EQ(second.priority, interfaces::ReadPriority::high);
    EXPECT_EQ(second.configuration, read.configuration);
    ASSERT_TRUE(second.event_recorder);
}

TEST(ReadHolderSplit, MoveTableThatNeverPassesTheSplitPoint) {
    // Split at the very end: every move stays with the first part.
    ReadHolder read = called_read();
    // The running sum of moves ends at 8 and never exceeds it, so no move opens a second part.
    // That part is still returned, with empty datasets and zero counts rather than an error.
    ReadHolder second = read.split_at(8);
    EXPECT_EQ(text_of(read, dataset::sequence), "ACGTACGT");
    EXPECT_EQ(text_of(second, dataset::sequence), "");
    EXPECT_EQ(bytes_of(read, dataset::movement).size(), 11u);
    EXPECT_TRUE(bytes_of(second, dataset::movement).empty());
    EXPECT_EQ(count_of(read, "trimmed_events"), 11u);
    EXPECT_EQ(count_of(second, "trimmed_events"), 0u);
    EXPECT_EQ(count_of(second, "sequence_length"), 0u);
    EXPECT_EQ(second.datasets.at(dataset::base_mod_probs).count, 0u);
    float* q = nullptr;
    ASSERT_TRUE(second.metadata.extract("mean_qscore", q));
    EXPECT_EQ(*q, 1.0f);
}

TEST(ReadHolderSplit, FailedSplitLeavesTheReadAsItWas) {
    struct Case {
        const char* name;
        std::function<void(ReadHolder&)> change;
        std::uint64_t position;
        const char* error;
    };
    // Each case alters a fresh read and then splits it. A null error accepts whatever exception
    // text comes. The count cases follow from the cut at move 5: 4 trimmed events are fewer than
    // 5, 5 events are fewer than the second part's 6, and a missing duration counts as 0 against
    // 70. A stride of 2^62 overflows 64 bits from a factor of 4 on, and the largest start time
    // wraps as soon as a duration is added.
    const Case cases[] = {
            {"position past the sequence", [](ReadHolder&) {}, 9, nullptr},
            {"no move table", [](ReadHolder& r) { r.datasets.erase(dataset::movement); }, 3,
             "Cannot split a read without a move table"},
            {"empty move table", [](ReadHolder& r) { r.datasets[dataset::movement] = bytes({}); }, 3,
             "Cannot split a read without a move table"},
            {"moves of another type", [](ReadHolder& r) { r.datasets[dataset::movement] = text("1011"); }, 3,
             "Invalid array type requested."},
            {"sequence not text", [](ReadHolder& r) { r.datasets[dataset::sequence] = bytes({1, 2}); }, 1,
             "Data does not view string data."},
            {"no model stride", [](ReadHolder& r) { r.metadata.remove("model_stride"); }, 3,
             "Key 'model_stride' not found."},
            {"no sequence length", [](ReadHolder& r) { r.metadata.remove("sequence_length"); }, 3,
             "Key 'sequence_length' not found."},
            {"no alphabet", [](ReadHolder& r) { r.metadata.remove("base_mod_alphabet"); }, 3,
             "Key 'base_mod_alphabet' not found."},
            {"probabilities smaller than the matrix",
             [](ReadHolder& r) { r.metadata.insert("base_mod_alphabet", std::string("h m a")); }, 3,
             "Modified-base probabilities hold 16 values, fewer than 8 bases of 3 channels"},
            {"position past the matrix", [](ReadHolder& r) { r.datasets.erase(dataset::sequence); r.datasets.erase(dataset::qstring); }, 9,
             "cannot create std::vector larger than max_size()"},
            {"no strand id", [](ReadHolder& r) { r.metadata.remove("strand_id"); }, 3, "Key 'strand_id' not found."},
            // Counts that contradict each other (the split at 3 falls on move 5).
            {"trimmed events below the move index",
             [](ReadHolder& r) { r.metadata.insert("trimmed_events", std::uint64_t{4}); }, 3,
             "Cannot split a read whose counts contradict each other: trimmed_events below the move index (4 < 5)"},
            {"events below the second part's events",
             [](ReadHolder& r) { r.metadata.insert("num_events", std::uint64_t{5}); }, 3,
             "Cannot split a read whose counts contradict each other: num_events below the second part's events "
             "(5 < 6)"},
            {"no duration", [](ReadHolder& r) { r.metadata.remove("duration"); }, 3,
             "Cannot split a read whose counts contradict each other: duration below the first part's duration "
             "(0 < 70)"},
            {"stride that overflows",
             [](ReadHolder& r) { r.metadata.insert("model_stride", std::uint64_t{1} << 62); }, 3,
             "Cannot split a read whose counts overflow: model_stride times num_events"},
            {"start time that overflows",
             [](ReadHolder& r) { r.metadata.insert("start_time", ~std::uint64_t{0}); }, 3,
             "Cannot split a read whose counts overflow: start_time plus duration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadHolder read = called_read();
        c.change(read);
        // The snapshots are taken after the case's change, so they hold the altered read as the
        // state to be preserved. For datasets the storage address is enough: a part cut from the
        // data would live elsewhere.
        const auto metadata_before = read.metadata;
        std::map<dataset, const void*> storage_before;
        for (const auto& [key, data] : read.datasets) {
            storage_before[key] = data.data;
        }
        try {
            read.split_at(c.position);
            ADD_FAILURE() << "expected an error";
        } catch (const std::exception& e) {
            if (c.error != nullptr) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
        EXPECT_TRUE(read.metadata == metadata_before);
        // This check is fatal because operator[] on the map below would quietly insert a null
        // entry for a dataset it doesn't know.
        ASSERT_EQ(read.datasets.size(), storage_before.size());
        for (const auto& [key, data] : read.datasets) {
            EXPECT_EQ(data.data, storage_before[key]) << static_cast<int>(key);
        }
        EXPECT_FALSE(read.split_coordinator);
    }
    // Nor did a failed split use up a sub-tag of an existing coordinator.
    ReadHolder read = called_read();
    ReadHolder copy = read.clone();
    EXPECT_THROW(read.split_at(100), std::out_of_range);
    // The clone took sub-tag 1, so the next successful split gets 2. Had the failed attempt used
    // one up, the coordinator would wait for a part that never arrives.
    EXPECT_EQ(read.split_at(3).sub_tag, 2u);
}

TEST(ReadHolderMeanQscore, FollowsTheQualityString) {
    struct Case {
        const char* name;
        std::string qstring;
        float shift;
        float scale;
        float expected;
    };
    // A character's score is its code minus 33, so '+' is 10, '5' is 20 and '~' is 93. The mean is
    // taken over error probabilities, which gives "+5" about 12.6 and not 15. Results stay between
    // 1 and 90, and an empty string gives the lower bound.
    const Case cases[] = {
            {"ten at Phred 10", std::string(10, '+'), 0.0f, 1.0f, 10.0f},
            {"empty", "", 0.0f, 1.0f, 1.0f},
            {"Phred 93 is capped", std::string(5, '~'), 0.0f, 1.0f, 90.0f},
            {"Phred 0", "!!!!", 0.0f, 1.0f, 1.0f},
            {"mean of error probabilities", "+5", 0.0f, 1.0f, 12.5963731f},  // -10 log10((0.1 + 0.01) / 2)
            {"shift and scale", std::string(4, '5'), 2.0f, 2.0f, 20.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReadHolder read;
        read.datasets.emplace(dataset::qstring, text(c.qstring));
        // The default shift and scale are left out of the metadata, so the other cases also show
        // that the calculation works without these keys.
        if (c.shift != 0.0f || c.scale != 1.0f) {
            read.metadata.insert("qscore_shift", c.shift);
            read.metadata.insert("qscore_scale", c.scale);
        }
        read.recalculate_mean_qscore();
        float* q = nullptr;
        ASSERT_TRUE(read.metadata.extract("mean_qscore", q));
        EXPECT_NEAR(*q, c.expected, 1e-4);
    }
    ReadHolder none;
    // Without a quality string the call does nothing and adds no score. A quality dataset that
    // holds bytes instead of text throws.
    none.recalculate_mean_qscore();
    EXPECT_FALSE(none.metadata.exists("mean_qscore"));
    none.datasets.emplace(dataset::qstring, bytes({1}));
    EXPECT_THROW(none.recalculate_mean_qscore(), std::runtime_error);
}

}  // namespace
