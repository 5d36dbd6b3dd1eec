/*
 * Exercises the apps::Read handle: its default state, the priority mapping, who frees the holder
 * and its datasets, the percent-to-byte threshold, and the SAM and BED lines built from a read.
 * The ownership tests plant a CountingOwner in the raw_data dataset and watch its static counter,
 * which the ReadOwnership fixture zeroes before a test and checks again after it. The SAM tests
 * fill an interfaces::ReadHolder first, move it into a Read through handle_of, and then compare
 * the rendered text.
 */
#include "apps/modbase_threshold.h"
#include "apps/trellum.h"
#include "common/logger_utils.h"

#include <gtest/gtest.h>

#include "../interfaces/read_alignment_fixture.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using quarl::data_wrappers::v2::DataSetData;
using Priority = apps::Read::Priority;
using namespace read_alignment_fixture;

// A dataset owner that counts the live owners, so that a test sees exactly
// when a read's holder (and with it its datasets) is freed.
class CountingOwner : public DataSetData::OwnerBase {
public:
    // Static because a test cannot reach an owner once it sits inside a holder. It is a plain int,
    // so owners have to be created and destroyed on one thread.
    static int live;
    CountingOwner() { ++live; }
    ~CountingOwner() override { --live; }
    // A clone goes through the default constructor and so raises live as well: a deep copy of a
    // dataset shows up as one owner too many.
    std::unique_ptr<OwnerBase> clone() const override { return std::make_unique<CountingOwner>(); }
    void* data_ptr() override { return &m_byte; }

private:
    // Gives data_ptr a real, non-null address that lives as long as the owner.
    std::uint8_t m_byte = 0;
};
int CountingOwner::live = 0;

// Indexing with raw_data creates the entry, so the returned read has one dataset and accounts for
// exactly one live owner. Returning by value hands that owner on and does not clone it.
apps::Read counted_read(std::uint64_t tag) {
    apps::Read read;
    read.set_read_tag(tag);
    read.get_datasets()[dataset::raw_data].owner = std::make_unique<CountingOwner>();
    return read;
}

class ReadOwnership : public ::testing::Test {
protected:
    // The counter outlives a test, so a count left behind by a failed one would otherwise carry
    // over into the next.
    void SetUp() override { CountingOwner::live = 0; }
    // Runs after the locals of the test body are destroyed, so each read must have released its
    // owner by now. An owner destroyed twice would leave a negative count and fail here too.
    void TearDown() override { EXPECT_EQ(CountingOwner::live, 0); }
};

TEST(Read, ANewReadIsEmptyWithMediumPriority) {
    const apps::Read read;
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_sub_tag(), 0u);
    EXPECT_EQ(read.get_priority(), Priority::MEDIUM_PRIORITY);
    EXPECT_TRUE(read.get_metadata().empty());
    EXPECT_TRUE(read.get_datasets().empty());
    EXPECT_FALSE(read.has_alignment_data());
    EXPECT_EQ(read.get_readholder().split_coordinator, nullptr);
    EXPECT_EQ(read.get_readholder().configuration, nullptr);
    EXPECT_EQ(read.get_readholder().event_recorder, nullptr);
}

TEST(Read, SetPriorityStoresTheThreeMapsMinusOneToMediumAndIgnoresOthers) {
    struct Case {
        Priority before;
        std::int32_t given;
        Priority after;
    };
    // The values 0, 1 and 2 are high, medium and low. Each accepted row starts from a priority
    // other than the expected one, so a setter that did nothing would fail. The ignored values 7,
    // 3 and -2 start from low or high, which tells "ignored" apart from "falls back to medium",
    // the treatment that -1 gets.
    const Case cases[] = {
            {Priority::MEDIUM_PRIORITY, 0, Priority::HIGH_PRIORITY},
            {Priority::HIGH_PRIORITY, 1, Priority::MEDIUM_PRIORITY},
            {Priority::MEDIUM_PRIORITY, 2, Priority::LOW_PRIORITY},
            {Priority::LOW_PRIORITY, -1, Priority::MEDIUM_PRIORITY},
            {Priority::LOW_PRIORITY, 7, Priority::LOW_PRIORITY},
            {Priority::HIGH_PRIORITY, 3, Priority::HIGH_PRIORITY},
            {Priority::HIGH_PRIORITY, -2, Priority::HIGH_PRIORITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        apps::Read read;
        read.set_priority(c.before);
        read.set_priority(static_cast<Priority>(c.given));
        EXPECT_EQ(read.get_priority(), c.after);
    }
}

TEST(Read, AStoredPriorityOutsideTheThreeReadsAsMinusOne) {
    apps::Read read;
    // Written straight into the holder, because set_priority ignores a 5 and the getter's handling
    // of it would never be reached.
    read.get_readholder().priority = static_cast<interfaces::ReadPriority>(5);
    EXPECT_EQ(static_cast<std::int32_t>(read.get_priority()), -1);
    EXPECT_EQ(apps::to_string(read.get_priority()), "invalid_priority_value");
}

TEST(Read, TagsAndMetadataLiveInTheHolder) {
    apps::Read read;
    // The largest 64-bit value shows that the tag is not narrowed anywhere between setter, holder
    // and getter.
    read.set_read_tag(std::numeric_limits<std::uint64_t>::max());
    read.get_metadata().insert("read_id", std::string("r1"));
    read.get_readholder().sub_tag = 3;
    EXPECT_EQ(read.get_read_tag(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read.get_readholder().read_tag, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read.get_sub_tag(), 3u);
    EXPECT_EQ(read.get_readholder().metadata.get_as_string("read_id"), "r1");
}

TEST_F(ReadOwnership, MovingHandsTheHolderOverAndTheSourceFreesNothing) {
    // The source lives on the heap so that it can be destroyed before the checks. If the
    // moved-from handle still owned the holder, reset() would drop the count to 0 and leave target
    // dangling.
    auto source = std::make_unique<apps::Read>(counted_read(1));
    apps::Read target(std::move(*source));
    source.reset();
    EXPECT_EQ(CountingOwner::live, 1);
    EXPECT_EQ(target.get_read_tag(), 1u);
    EXPECT_EQ(target.get_datasets().count(dataset::raw_data), 1u);
}

TEST_F(ReadOwnership, MoveAssignmentFreesTheReadHeldBefore) {
    apps::Read target = counted_read(1);
    apps::Read source = counted_read(2);
    ASSERT_EQ(CountingOwner::live, 2);
    // Two owners are alive before this line. The assignment must free the one with tag 1 at once,
    // not when the scope ends, which leaves a count of 1.
    target = std::move(source);
    EXPECT_EQ(CountingOwner::live, 1);
    EXPECT_EQ(target.get_read_tag(), 2u);
    // A moved-from handle may be assigned again.
    source = counted_read(3);
    EXPECT_EQ(source.get_read_tag(), 3u);
    // Target still holds tag 2 and source now holds tag 3.
    EXPECT_EQ(CountingOwner::live, 2);
}

TEST_F(ReadOwnership, SelfMoveKeepsTheRead) {
    apps::Read read = counted_read(4);
    // The reference keeps the self-move from being spelled out, which compilers may warn about. An
    // assignment that freed the old holder before taking the new one would lose tag 4 here.
    apps::Read& alias = read;
    read = std::move(alias);
    EXPECT_EQ(read.get_read_tag(), 4u);
    EXPECT_EQ(CountingOwner::live, 1);
}

TEST_F(ReadOwnership, SetReadholderReplacesAndFreesThePreviousHolder) {
    apps::Read read = counted_read(5);
    read.get_metadata().insert("read_id", std::string("old"));

    interfaces::ReadHolder replacement;
    replacement.read_tag = 6;
    replacement.sub_tag = 2;
    replacement.priority = interfaces::ReadPriority::low;
    replacement.metadata.insert("strand_id", std::string("new"));
    read.set_readholder(std::move(replacement));

    // The replacement has no datasets, so the count falls from 1 to 0 only if the old holder is
    // freed inside set_readholder.
    EXPECT_EQ(CountingOwner::live, 0);
    EXPECT_EQ(read.get_read_tag(), 6u);
    EXPECT_EQ(read.get_sub_tag(), 2u);
    EXPECT_EQ(read.get_priority(), Priority::LOW_PRIORITY);
    // The old and new metadata use different keys, so merging them instead of replacing would
    // leave read_id behind.
    EXPECT_FALSE(read.get_metadata().exists("read_id"));
    EXPECT_EQ(read.get_metadata().get_as_string("strand_id"), "new");
    EXPECT_TRUE(read.get_datasets().empty());
}

TEST_F(ReadOwnership, ClearResetsTheHolderAndFreesItsDatasets) {
    apps::Read read = counted_read(7);
    read.set_priority(Priority::HIGH_PRIORITY);
    read.get_metadata().insert("read_id", std::string("r"));
    read.clear();
    EXPECT_EQ(CountingOwner::live, 0);
    // The getters still work after clear(): the handle keeps a default holder, unlike a moved-from
    // handle, on which they abort.
    EXPECT_EQ(read.get_read_tag(), 0u);
    EXPECT_EQ(read.get_priority(), Priority::MEDIUM_PRIORITY);
    EXPECT_TRUE(read.get_metadata().empty());
    EXPECT_TRUE(read.get_datasets().empty());
}

TEST_F(ReadOwnership, ReadsInVectorsAreFreedWithTheirVectors) {
    std::vector<std::vector<apps::Read>> groups(2);
    for (std::uint64_t tag = 0; tag < 40; ++tag) {
        // Even tags go to group 0 and odd tags to group 1, so groups[1][19] holds tag 2 * 19 + 1 =
        // 39.
        groups[tag % 2].push_back(counted_read(tag));  // reallocations move the handles
    }
    EXPECT_EQ(CountingOwner::live, 40);
    EXPECT_EQ(groups[1][19].get_read_tag(), 39u);
    // Erasing the first group moves the second into its place. The 20 even reads are freed and the
    // 20 odd ones stay.
    groups.erase(groups.begin());
    EXPECT_EQ(CountingOwner::live, 20);
}

TEST(ReadDeathTest, AMovedFromHandleIsAContractViolation) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The statement runs in a child process, and the pattern is searched for in that child's
    // standard error. Setting up logging inside the statement leaves this process's own logging
    // alone.
    EXPECT_DEATH(
            {
                common::logging::LoggerOptionsUtils::SetDefaultLogOptions();  // the record goes to stderr
                apps::Read read;
                apps::Read other(std::move(read));
                static_cast<void>(read.get_read_tag());
            },
            "apps::Read used after it was moved from");
}

TEST(ModbaseThreshold, PercentBecomesAByteOfTheScaleTimes256) {
    struct Case {
        float percent;
        int byte;
    };
    // The scaled value is cut to a whole number and its low eight bits are kept: 5 % gives 12.8
    // and so 12, 100 % gives 256 and so 0, 150 % gives 384 and so 128, and -1 % gives -2.56, then
    // -2, and so 254. The rows 0.39 (0.998) and 0.4 (1.024) show that nothing is rounded. NaN and
    // the infinities have no whole number and must give 0.
    const Case cases[] = {
            {5.0f, 12},    {50.0f, 128},  {99.9f, 255}, {100.0f, 0},  {0.0f, 0},
            {-1.0f, 254},  {150.0f, 128}, {0.39f, 0},   {0.4f, 1},    {1e9f, 0},
            {-1e9f, 0},    {std::numeric_limits<float>::quiet_NaN(), 0},
            {std::numeric_limits<float>::infinity(), 0}, {-std::numeric_limits<float>::infinity(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        EXPECT_EQ(apps::modbase_threshold_byte(c.percent), c.byte);
    }
}

// SAM positions count from 1, so 101 here and 11 in ALIGNED_2 belong to the alignment starts 100
// and 10 passed to add_alignments. Flag 256 marks the second line as a secondary alignment, with *
// for its sequence and qualities.
const std::string ALIGNED_1 = "r1\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t5555";
const std::string ALIGNED_2 = "r1\t256\tchr2\t11\t0\t4M\t*\t0\t0\t*\t*";

// Takes the holder by value so that a caller can move it in. The Read's own default holder is
// replaced.
apps::Read handle_of(interfaces::ReadHolder holder) {
    apps::Read read;
    read.set_readholder(std::move(holder));
    return read;
}

TEST(ReadSamLines, AnAlignedReadGivesOneLinePerAlignmentWithItsBedLines) {
    interfaces::ReadHolder holder = called_read("r1", "ACGT");
    add_alignments(holder, {{"chr1", '+', 100, 2}, {"chr2", '+', 10, 0}}, ALIGNED_1 + "\n" + ALIGNED_2 + "\n",
                   "chr1\t100\t104\tx\nchr1\t100\t102\ty\n");
    const apps::Read read = handle_of(std::move(holder));
    EXPECT_TRUE(read.has_alignment_data());

    const auto lines = read.extract_sam_and_bed_lines(50.0f);
    ASSERT_EQ(lines.size(), 2u);
    // The first line gains the dx tag, while the secondary line must come back exactly as it was
    // stored.
    EXPECT_EQ(lines[0].sam_line, ALIGNED_1 + "\tdx:i:0");
    EXPECT_EQ(lines[0].bed_lines, (std::vector<std::string>{"chr1\t100\t104\tx", "chr1\t100\t102\ty"}));
    EXPECT_EQ(lines[1].sam_line, ALIGNED_2);
    EXPECT_TRUE(lines[1].bed_lines.empty());
}

TEST(ReadSamLines, AnUnalignedReadGivesOneUnmappedLine) {
    const apps::Read read = handle_of(called_read("r1", "ACGT"));
    EXPECT_FALSE(read.has_alignment_data());
    const auto lines = read.extract_sam_and_bed_lines(50.0f);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 matches at the start only, which makes this a prefix test: the
    // mandatory fields are fixed and the tags after them are left open. Flag 4 means unmapped.
    EXPECT_EQ(lines[0].sam_line.rfind("r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t5555", 0), 0u) << lines[0].sam_line;
    EXPECT_TRUE(lines[0].bed_lines.empty());
}

// The move table is asked for exactly when the read has one.
TEST(ReadSamLines, TheMoveTableIsRenderedWhileTheMovementDatasetIsPresent) {
    interfaces::ReadHolder holder = called_read("r1", "CACG");
    holder.metadata.insert<std::uint64_t>("model_stride", 5);
    set_bytes(holder, dataset::movement, {1, 0, 0, 1, 200});
    apps::Read read = handle_of(std::move(holder));

    const std::string with_moves = read.extract_sam_and_bed_lines(50.0f).at(0).sam_line;
    // The 5 in front is the stride. The move 200 does not fit the signed bytes of a B:c array and
    // is split into 127 and 73, which add up to 200.
    EXPECT_NE(with_moves.find("\tmv:B:c,5,1,0,0,1,127,73"), std::string::npos) << with_moves;
    // Erased between two calls on the same Read, so the dataset has to be looked up on each call
    // and not remembered from the first.
    read.get_datasets().erase(dataset::movement);
    const std::string without = read.extract_sam_and_bed_lines(50.0f).at(0).sam_line;
    EXPECT_EQ(without.find("\tmv:B:"), std::string::npos) << without;
}

// The percentage reaches the modified-base filter as its byte: 128 passes at
// 50 % (128) and not at 50.5 % (129); 100 % wraps to 0 and passes everything.
TEST(ReadSamLines, TheThresholdPercentFiltersModifiedBases) {
    interfaces::ReadHolder holder = called_read("r1", "CACG");
    holder.metadata.insert("base_mod_alphabet", std::string("A C m G T"));
    // Four bases by five alphabet entries, in base order. The m entry has index 2, so the first C
    // has probability 128 at byte 2 and the second C, base 2, has 10 at byte 2 * 5 + 2 = 12.
    set_bytes(holder, dataset::base_mod_probs,
              {0, 0, 128, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0});
    const apps::Read read = handle_of(std::move(holder));
    struct Case {
        float percent;
        std::string tags;
    };
    const Case cases[] = {
            {50.0f, "\tMM:Z:C+m.,0;\tML:B:C,128"},
            {50.5f, "\tMM:Z:C+m.;\tML:B:C"},
            {100.0f, "\tMM:Z:C+m.,0,0;\tML:B:C,128,10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.percent);
        const std::string line = read.extract_sam_and_bed_lines(c.percent).at(0).sam_line;
        // The trailing tab ends the field, so "C,128" cannot match a line that goes on with ",10".
        EXPECT_NE(line.find(c.tags + "\t"), std::string::npos) << line;
    }
}

TEST(ReadSamLines, AReadWithoutSequenceThrowsAndReturnsNothing) {
    interfaces::ReadHolder holder = called_read("r1", "ACGT");
    // Everything else that called_read supplies stays in place, so the sequence is the one thing
    // that is missing.
    holder.datasets.erase(dataset::sequence);
    const apps::Read read = handle_of(std::move(holder));
    EXPECT_ANY_THROW(read.extract_sam_and_bed_lines(50.0f));
}

}  // namespace
