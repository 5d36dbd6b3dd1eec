/*
 * Compares the SAM and BED lines that ReadAlignmentHelper makes from a read with their exact text,
 * and its exceptions with their exact messages. The table-driven tests start each case from a
 * fresh called_read, let a function of the case change it, and render it through render or
 * field_tags. Metadata is looked up by key and type, so the type given to insert is part of what a
 * case tests. In a rendered line the modified-base tags come first, then the moves, then the field
 * tags, and only the first line of a read carries them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "read_alignment_fixture.h"

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using quarl::data_wrappers::v2::Metadata;
using namespace read_alignment_fixture;

// The eleven fixed fields for called_read("r1", "ACGT"): flag 4 means unmapped, and the tags
// follow after one more tab.
const std::string UNMAPPED_R1 = "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t5555";

// The defaults serve the many cases that have neither probabilities nor moves, where both
// arguments make no difference.
std::vector<ReadAlignmentHelper::AlignmentSamLine> render(const ReadHolder& read,
                                                          std::uint8_t threshold = 128,
                                                          bool moves = true) {
    return ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(read, threshold, moves);
}

// The read field tags: what follows the eleven fields of the unmapped line.
std::string field_tags(const ReadHolder& read) {
    const auto lines = render(read);
    EXPECT_EQ(lines.size(), 1u);
    const std::string& line = lines.front().sam_line;
    std::size_t start = std::string::npos;  // the search starts at npos + 1 = 0
    for (int field = 0; field < 11; ++field) {
        // Each round finds the tab that ends one field, so after eleven rounds start is at the tab
        // behind the qualities.
        start = line.find('\t', start + 1);
        if (start == std::string::npos) {
            break;
        }
    }
    // A fatal assertion cannot be used in a function that returns a value, so the missing tab is
    // recorded here and the next line still has to guard against npos.
    EXPECT_NE(start, std::string::npos) << line;
    return start == std::string::npos ? std::string() : line.substr(start + 1);
}

// Passes only if the call throws the given type with exactly this message. std::out_of_range and
// std::runtime_error are not related, so one thrown in place of the other lands in the second
// handler and is reported with its text.
template <typename Exception>
void expect_throw_text(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception " << e.what();
    }
}

// fill changes the metadata of a plain read r1, and expected is all that then follows the eleven
// fixed fields. The dx tag is present in every case, as it is written even for empty metadata.
struct TagCase {
    std::string label;
    std::function<void(Metadata&)> fill;
    std::string expected;
};

TEST(ReadFieldTags, ComeInTheirFixedOrderAndFormats) {
    const std::vector<TagCase> cases = {
        {"empty", [](Metadata&) {}, "dx:i:0"},
        {"qscore, channel, samples, seconds",
         [](Metadata& m) {
             m.insert<float>("mean_qscore", 10.5f);
             m.insert<std::int32_t>("channel", 7);
             m.insert<std::uint64_t>("duration", 8000);
             // du is the duration in seconds, samples divided by rate: 8000 / 4000 = 2.
             m.insert<float>("sampling_rate", 4000.0f);
         },
         "qs:f:10.5\tch:i:7\tns:i:8000\tdu:f:2\tdx:i:0"},
        {"every tag in order",
         [](Metadata& m) {
             // Floats come out with six significant digits: 12.3456789 becomes 12.3457, and the
             // 0.00001 below becomes 1e-05.
             m.insert<float>("mean_qscore", 12.3456789f);
             m.insert<std::uint32_t>("mux", 3);
             m.insert<std::int32_t>("channel", -2);
             // The largest 32-bit unsigned value has to stay positive, while the channel above is
             // signed and keeps its -2.
             m.insert<std::uint32_t>("read_number", 4294967295u);
             m.insert("time_stamp", std::string("2026-12-17T00:00:00Z"));
             // Only the part after the last slash reaches the f5 tag.
             m.insert("filename", std::string("/data/run/batch_0.raw"));
             m.insert<std::uint64_t>("duration", 12345);
             m.insert<std::uint64_t>("trimmed_samples", 20);
             m.insert<float>("scaling_median", 20.0f);
             m.insert<float>("scaling_med_abs_dev", 0.00001f);
             m.insert("scaling_version", std::string("quantile"));
             // 12345 samples at 5000 per second give du:f:2.469.
             m.insert<float>("sampling_rate", 5000.0f);
             m.insert<std::int32_t>("poly_tail_length", 35);
             // The five values go into one pa array in the order anchor, start 1, end 1, start 2,
             // end 2.
             m.insert<long>("poly_tail_anchor", 10);
             m.insert<long>("poly_tail_start_1", 20);
             m.insert<long>("poly_tail_end_1", 120);
             m.insert<long>("poly_tail_start_2", 200);
             m.insert<long>("poly_tail_end_2", 300);
             // The read id now differs from the strand id r1, which is the condition for the pi
             // tag and, with it, sp.
             m.insert("read_id", std::string("parent"));
             m.insert<std::int32_t>("split_point", 1200);
             m.insert("strand_orientation", std::string("+"));
             m.insert("umi_tag_sequence", std::string("ACGTAC"));
             // A duplex parent is marked with dx:i:-1; a read without any duplex data gets 0.
             m.insert<bool>("is_duplex_parent", true);
         },
         "qs:f:12.3457\tmx:i:3\tch:i:-2\trn:i:4294967295\tst:Z:2026-12-17T00:00:00Z\tf5:Z:batch_0.raw\t"
         "ns:i:12345\tts:i:20\tsm:f:20\tsd:f:1e-05\tsv:Z:quantile\tdu:f:2.469\tpt:i:35\t"
         "pa:B:i,10,20,120,200,300\tpi:Z:parent\tsp:i:1200\tTS:A:+\tRX:Z:ACGTAC\tdx:i:-1"},
        {"file name without folder", [](Metadata& m) { m.insert("filename", std::string("reads.raw")); },
         "f5:Z:reads.raw\tdx:i:0"},
        {"file name ending in a slash", [](Metadata& m) { m.insert("filename", std::string("/data/")); },
         "f5:Z:\tdx:i:0"},
        {"empty or untyped file name",
         [](Metadata& m) {
             // An empty name gives no f5 tag, unlike "/data/" above, which is not empty and gives
             // a tag without a value.
             m.insert("filename", std::string());
             // A text field that holds another type is skipped without an error; the numeric
             // fields tested further down throw instead.
             m.insert<std::int32_t>("umi_tag_sequence", 5);
         },
         "dx:i:0"},
        {"median without dispersion", [](Metadata& m) { m.insert<float>("scaling_median", 1.0f); }, "dx:i:0"},
        {"scaling without version",
         [](Metadata& m) {
             // Six significant digits turn 1234567 into 1.23457e+06.
             m.insert<float>("scaling_median", 1234567.0f);
             m.insert<float>("scaling_med_abs_dev", 2.5f);
             // A version that is not text counts as missing, and the tag then says med_mad.
             m.insert<std::int32_t>("scaling_version", 3);
         },
         "sm:f:1.23457e+06\tsd:f:2.5\tsv:Z:med_mad\tdx:i:0"},
        {"poly-tail values without a length",
         [](Metadata& m) {
             for (const char* key :
                  {"poly_tail_anchor", "poly_tail_start_1", "poly_tail_end_1", "poly_tail_start_2", "poly_tail_end_2"}) {
                 // The positions are written only together with the length, so without
                 // poly_tail_length none of them appears.
                 m.insert<long>(key, 1);
             }
         },
         "dx:i:0"},
        {"poly-tail length with values missing", [](Metadata& m) { m.insert<std::int32_t>("poly_tail_length", 35); },
         "pt:i:35\tdx:i:0"},
        {"split point of a strand equal to its read",
         [](Metadata& m) { m.insert<std::int32_t>("split_point", 1200); }, "dx:i:0"},
        {"negative split point",
         [](Metadata& m) {
             // The strand now differs from its read r1, so pi is written; the negative split point
             // only suppresses sp.
             m.insert("strand_id", std::string("child"));
             m.insert<std::int32_t>("split_point", -1);
         },
         "pi:Z:r1\tdx:i:0"},
        {"split point of a duplex read",
         [](Metadata& m) {
             m.insert("read_id", std::string("parent"));
             m.insert<std::int32_t>("split_point", 5);
             // With both duplex strands the read counts as duplex: dx is 1 although the parent
             // flag is set too, and sp is left out although 5 is a valid split point.
             m.insert("duplex_strand_1", std::string("a"));
             m.insert("duplex_strand_2", std::string("b"));
             m.insert<bool>("is_duplex_parent", true);
         },
         "pi:Z:parent\tdx:i:1"},
        {"untyped read id counts as empty",
         [](Metadata& m) { m.insert<std::int32_t>("read_id", 1); }, "pi:Z:\tdx:i:0"},
        {"unknown orientation", [](Metadata& m) { m.insert("strand_orientation", std::string("?")); }, "dx:i:0"},
        {"reverse orientation", [](Metadata& m) { m.insert("strand_orientation", std::string("-")); },
         "TS:A:-\tdx:i:0"},
        {"empty orientation", [](Metadata& m) { m.insert("strand_orientation", std::string()); }, "dx:i:0"},
        {"not a duplex parent", [](Metadata& m) { m.insert<bool>("is_duplex_parent", false); }, "dx:i:0"},
        {"no configuration: no BED hits", [](Metadata& m) { m.insert<std::int32_t>("alignment_bed_hits", 4); },
         "dx:i:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new read for each case, so that no metadata is carried over from the one before.
        ReadHolder read = called_read("r1", "ACGT");
        c.fill(read.metadata);
        const std::string tags = field_tags(read);
        EXPECT_EQ(tags, c.expected);
    }
}

// A numeric key that exists with the wrong type must fail with the same message as a missing key.
// The near misses matter here: double for float, and signed for unsigned.
TEST(ReadFieldTags, KeysOfAnotherTypeThrowTheTypedKeyError) {
    const std::vector<std::pair<std::function<void(Metadata&)>, std::string>> cases = {
        {[](Metadata& m) { m.insert<double>("mean_qscore", 10.5); }, "Key 'mean_qscore' not found."},
        {[](Metadata& m) { m.insert<long>("duration", 10); }, "Key 'duration' not found."},
        {[](Metadata& m) { m.insert<std::int32_t>("mux", 1); }, "Key 'mux' not found."},
        {[](Metadata& m) {
             // The duration is correct, so the error has to come from the sampling rate that is
             // needed to turn it into seconds.
             m.insert<std::uint64_t>("duration", 10);
             m.insert<double>("sampling_rate", 4000.0);
         },
         "Key 'sampling_rate' not found."},
        {[](Metadata& m) {
             // The length must be there, since without it the five position keys produce no tag at
             // all.
             m.insert<std::int32_t>("poly_tail_length", 3);
             for (const char* key :
                  {"poly_tail_anchor", "poly_tail_start_1", "poly_tail_end_1", "poly_tail_start_2"}) {
                 m.insert<long>(key, 1);
             }
             // Four of the positions have the type long; only this last one does not, and the
             // message has to name it.
             m.insert<std::int32_t>("poly_tail_end_2", 1);
         },
         "Key 'poly_tail_end_2' not found."},
    };
    for (const auto& [fill, text] : cases) {
        SCOPED_TRACE(text);
        ReadHolder read = called_read("r1", "ACGT");
        fill(read.metadata);
        expect_throw_text<std::out_of_range>([&] { render(read); }, text);
    }
}

// The bh tag needs three things in a row: a configuration on the read, an alignment entry in it,
// and BED hits switched on there. The hit count does not decide whether the tag appears: if it is
// missing, the tag says 0.
TEST(ReadFieldTags, BedHitsFollowTheReadsAlignmentConfiguration) {
    struct Case {
        std::string label;
        // configured gives the read a configuration object; registered also puts an
        // AlignmentConfig into it. The second has no effect without the first.
        bool configured, registered;
        // Goes into bed_hits of the alignment configuration, where 0 is off and 1 is on; the
        // number of hits itself is the fixed 4 in the metadata.
        std::int32_t setting;
        bool has_hits;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"configuration without alignment entry", true, false, 1, true, "dx:i:0"},
        {"BED hits off", true, true, 0, true, "dx:i:0"},
        {"BED hits on", true, true, 1, true, "bh:i:4\tdx:i:0"},
        {"BED hits on, no count", true, true, 1, false, "bh:i:0\tdx:i:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReadHolder read = called_read("r1", "ACGT");
        if (c.has_hits) {
            read.metadata.insert<std::int32_t>("alignment_bed_hits", 4);
        }
        if (c.configured) {
            read.configuration = std::make_shared<common::configuration::TargetConfigurations>();
            if (c.registered) {
                auto config = std::make_shared<interfaces::alignment::AlignmentConfig>();
                config->bed_hits = c.setting;
                read.configuration->add(config);
            }
        }
        EXPECT_EQ(field_tags(read), c.expected);
    }
}

TEST(SamLines, ReadWithoutAlignmentsGivesItsUnmappedLine) {
    ReadHolder read = called_read("r1", "ACGT");
    const auto lines = render(read);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sam_line, UNMAPPED_R1 + "\tdx:i:0");
    EXPECT_TRUE(lines[0].bed_lines.empty());

    // The same read is rendered again: two duplex strands replace the strand id as read name,
    // joined by a semicolon, and set dx to 1.
    read.metadata.insert("duplex_strand_1", std::string("a"));
    read.metadata.insert("duplex_strand_2", std::string("b"));
    EXPECT_EQ(render(read)[0].sam_line, "a;b\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t5555\tdx:i:1");
}

TEST(SamLines, MissingOrMistypedPartsOfAnUnmappedReadThrow) {
    struct Case {
        std::string label;
        std::function<void(ReadHolder&)> change;
        // Metadata keys fail with std::out_of_range, datasets and size checks with
        // std::runtime_error.
        bool out_of_range;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no strand id", [](ReadHolder& r) { r.metadata.remove("strand_id"); }, true, "Key 'strand_id' not found."},
        {"strand id not text", [](ReadHolder& r) { r.metadata.insert<std::int32_t>("strand_id", 1); }, true,
         "Key 'strand_id' not found."},
        {"second duplex strand missing",
         [](ReadHolder& r) { r.metadata.insert("duplex_strand_1", std::string("a")); }, true,
         "Key 'duplex_strand_2' not found."},
        {"first duplex strand not text",
         [](ReadHolder& r) {
             // The second strand is correct text, so the message has to point at the first.
             r.metadata.insert<std::int32_t>("duplex_strand_1", 1);
             r.metadata.insert("duplex_strand_2", std::string("b"));
         },
         true, "Key 'duplex_strand_1' not found."},
        {"no qstring and no sequence",
         [](ReadHolder& r) {
             // With both datasets gone the qstring is the one reported, which fixes the order of
             // the two checks.
             r.datasets.erase(dataset::qstring);
             r.datasets.erase(dataset::sequence);
         },
         false, "Read r1 does not contain a qstring! Cannot generate SAM line."},
        {"no sequence", [](ReadHolder& r) { r.datasets.erase(dataset::sequence); }, false,
         "Read r1 does not contain a sequence! Cannot generate SAM line."},
        {"no qstring and no read id",
         [](ReadHolder& r) {
             // The message about the missing qstring quotes the read id, so without that id the
             // key error comes out instead.
             r.datasets.erase(dataset::qstring);
             r.metadata.remove("read_id");
         },
         true, "Key 'read_id' not found."},
        {"qstring of bytes", [](ReadHolder& r) { set_bytes(r, dataset::qstring, {1, 2, 3, 4}); }, false,
         "Data does not view string data."},
        {"sequence of bytes", [](ReadHolder& r) { set_bytes(r, dataset::sequence, {1, 2, 3, 4}); }, false,
         "Data does not view string data."},
        {"lengths differ", [](ReadHolder& r) { set_text(r, dataset::qstring, "555"); }, false,
         "make_unmapped_sam_line failed: sequence and qscore do not match size!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReadHolder read = called_read("r1", "ACGT");
        c.change(read);
        if (c.out_of_range) {
            expect_throw_text<std::out_of_range>([&] { render(read); }, c.text);
        } else {
            expect_throw_text<std::runtime_error>([&] { render(read); }, c.text);
        }
    }
}

// SAM has no escape: a text value with a tab or line break would split the
// record, so the read is refused and no line comes back.
TEST(SamLines, TextThatWouldBreakTheRecordIsRefused) {
    struct Case {
        std::string label;
        std::function<void(ReadHolder&)> change;
        std::string text;
    };
    // The common end of the messages about tag values; a break in the read name has its own
    // message.
    const std::string BREAKS = ": its text contains a tab or line break";
    const std::vector<Case> cases = {
        {"strand id", [](ReadHolder& r) { r.metadata.insert("strand_id", std::string("r\t1")); },
         "make_unmapped_sam_line failed: read_name contains a tab or line break, which would break the SAM record"},
        {"duplex strand",
         [](ReadHolder& r) {
             // The two strands are joined into the read name, so a line break in either of them
             // would end the record early.
             r.metadata.insert("duplex_strand_1", std::string("a\nb"));
             r.metadata.insert("duplex_strand_2", std::string("c"));
         },
         "make_unmapped_sam_line failed: read_name contains a tab or line break, which would break the SAM record"},
        {"read id", [](ReadHolder& r) { r.metadata.insert("read_id", std::string("parent\t")); },
         "Cannot write the SAM tag pi:Z: of field read_id" + BREAKS},
        {"file name", [](ReadHolder& r) { r.metadata.insert("filename", std::string("/data/run\n1.vsk")); },
         "Cannot write the SAM tag f5:Z: of field filename" + BREAKS},
        {"time stamp", [](ReadHolder& r) { r.metadata.insert("time_stamp", std::string("2024-01-01\tT00")); },
         "Cannot write the SAM tag st:Z: of field time_stamp" + BREAKS},
        {"scaling version",
         [](ReadHolder& r) {
             // The version is written only next to both scaling values, so they must be set for
             // the bad text to be reached.
             r.metadata.insert("scaling_median", 1.0f);
             r.metadata.insert("scaling_med_abs_dev", 2.0f);
             r.metadata.insert("scaling_version", std::string("v\n2"));
         },
         "Cannot write the SAM tag sv:Z: of field scaling_version" + BREAKS},
        {"UMI", [](ReadHolder& r) { r.metadata.insert("umi_tag_sequence", std::string("ACGT\tTT")); },
         "Cannot write the SAM tag RX:Z: of field umi_tag_sequence" + BREAKS},
        {"strand orientation", [](ReadHolder& r) { r.metadata.insert("strand_orientation", std::string("\t")); },
         "Cannot write the SAM tag TS:A: of field strand_orientation" + BREAKS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReadHolder read = called_read("r1", "ACGT");
        c.change(read);
        // Declared outside the call so that it can be inspected afterwards: if rendering throws,
        // the assignment does not happen and the vector stays empty.
        std::vector<ReadAlignmentHelper::AlignmentSamLine> lines;
        expect_throw_text<std::runtime_error>([&] { lines = render(read); }, c.text);
        EXPECT_TRUE(lines.empty());
    }
}

// Two records of one read: the primary one with sequence and qualities, and a secondary one (flag
// 256) that has * in both places.
const std::string ALIGNED_1 = "r1\t0\tchr1\t101\t60\t4M\t*\t0\t0\tACGT\t5555";
const std::string ALIGNED_2 = "r1\t256\tchr2\t11\t0\t4M\t*\t0\t0\t*\t*";

TEST(SamLines, AlignmentsShareTheBedLinesAndOnlyTheFirstGetsTags) {
    ReadHolder read = called_read("r1", "ACGT");
    // The first record claims both BED lines and the second none.
    add_alignments(read, {{"chr1", '+', 100, 2}, {"chr2", '+', 10, 0}}, ALIGNED_1 + "\n" + ALIGNED_2 + "\n",
                   "chr1\t100\t104\tx\nchr1\t100\t102\ty\n");
    const auto lines = render(read);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].sam_line, ALIGNED_1 + "\tdx:i:0");
    EXPECT_EQ(lines[0].bed_lines, (std::vector<std::string>{"chr1\t100\t104\tx", "chr1\t100\t102\ty"}));
    EXPECT_EQ(lines[1].sam_line, ALIGNED_2);
    EXPECT_TRUE(lines[1].bed_lines.empty());

    // This call returns the stored lines as they are; the dx tag is added by the function that
    // render uses.
    const auto plain = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(read);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].sam_line, ALIGNED_1);
}

// The alignment table decides how many lines come back. The texts are handed out in order; where
// they are too short a line is empty, and what is left over is dropped.
TEST(SamLines, MissingLinesComeOutEmptyAndSurplusLinesAreIgnored) {
    ReadHolder read = called_read("r1", "ACGT");
    // The SAM text has two lines for three records, and the BED text has one line of content for
    // two claimed hits; the count -3 counts as none.
    add_alignments(read, {{"chr1", '+', 100, 1}, {"chr2", '+', 10, 1}, {"chr3", '+', 5, -3}},
                   ALIGNED_1 + "\r\n" + ALIGNED_2, "bed\n");
    const auto lines = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(read);
    ASSERT_EQ(lines.size(), 3u);
    // Only the line feed separates lines, so a carriage return stays part of the first line.
    EXPECT_EQ(lines[0].sam_line, ALIGNED_1 + "\r");
    EXPECT_EQ(lines[0].bed_lines, std::vector<std::string>{"bed"});
    EXPECT_EQ(lines[1].sam_line, ALIGNED_2);
    // The second record claims one hit after "bed" has been used up, and gets an empty line for
    // it.
    EXPECT_EQ(lines[1].bed_lines, std::vector<std::string>{""});
    EXPECT_EQ(lines[2].sam_line, "");
    EXPECT_TRUE(lines[2].bed_lines.empty());

    ReadHolder surplus = called_read("r1", "ACGT");
    // One record with one hit: the second SAM line and the BED lines b and c have no owner.
    add_alignments(surplus, {{"chr1", '+', 100, 1}}, ALIGNED_1 + "\n" + ALIGNED_2, "a\nb\nc");
    const auto one = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(surplus);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].bed_lines, std::vector<std::string>{"a"});
}

TEST(SamLines, AWildBedHitCountDoesNotExhaustMemory) {
    ReadHolder read = called_read("r1", "ACGT");
    // 2147483647 empty strings for each record would take tens of gigabytes, so the count from the
    // table must not set the size of the result by itself.
    const auto most = std::numeric_limits<std::int32_t>::max();
    add_alignments(read, {{"chr1", '+', 100, most}, {"chr2", '+', 10, most}}, ALIGNED_1 + "\n" + ALIGNED_2,
                   "a\nb");
    const auto lines = ReadAlignmentHelper::extract_alignment_sam_and_bed_lines_from_read_holder(read);
    ASSERT_EQ(lines.size(), 2u);
    // The two lines of the text, then at most one empty line per line and record.
    EXPECT_EQ(lines[0].bed_lines.size() + lines[1].bed_lines.size(), 6u);
    // The first record's count covers the whole text, so it gets both real lines and the second
    // record only fillers.
    EXPECT_EQ(lines[0].bed_lines[0], "a");
    EXPECT_EQ(lines[0].bed_lines[1], "b");
}

// The reference name in the SAM text decides, not the genome in the table, which is chr1 in every
// case. Only a name that is exactly * counts as unmapped, so *X still passes as an alignment.
TEST(SamLines, UnmappedFirstAlignmentFallsBackToTheUnmappedLine) {
    struct Case {
        std::string label, first_line;
        bool unmapped;
    };
    const std::vector<Case> cases = {
        {"RNAME *", "r1\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t5555", true},
        {"RNAME *X", "r1\t0\t*X\t1\t0\t4M\t*\t0\t0\tACGT\t5555", false},
        {"exactly ten tabs", "r1\t0\tchr1\t1\t0\t4M\t*\t0\t0\tACGT\t", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReadHolder read = called_read("r1", "ACGT");
        // Two records, so the fallback can be told from the normal path by the number of lines: it
        // gives a single line and drops both "second" and the BED text.
        add_alignments(read, {{"chr1", '+', 1, 1}, {"chr1", '+', 1, 0}}, c.first_line + "\nsecond", "bed");
        const auto lines = render(read);
        if (c.unmapped) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].sam_line, UNMAPPED_R1 + "\tdx:i:0");
            EXPECT_TRUE(lines[0].bed_lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].sam_line, c.first_line + "\tdx:i:0");
            EXPECT_EQ(lines[0].bed_lines, std::vector<std::string>{"bed"});
            EXPECT_EQ(lines[1].sam_line, "second");
        }
    }
}

TEST(SamLines, MalformedFirstAlignmentLineThrows) {
    // Nine tabs make ten fields, one fewer than a SAM record needs; ten tabs are accepted above
    // even with an empty last field.
    const std::string nine_tabs = "r1\t0\tchr1\t1\t0\t4M\t*\t0\t0\tACGT";
    for (const std::string& first : {nine_tabs, std::string()}) {
        SCOPED_TRACE(first);
        ReadHolder read = called_read("r1", "ACGT");
        add_alignments(read, {{"chr1", '+', 1, 0}}, first, "");
        if (first.empty()) {
            // Removes the key itself, so that a missing record is covered: it acts like an empty
            // text, and the message ends after its line break.
            read.metadata.remove("alignment_sam_record");
        }
        expect_throw_text<std::runtime_error>([&] { render(read); }, "Malformed alignment SAM line: \n" + first);
    }
    // Only the first line is examined.
    ReadHolder read = called_read("r1", "ACGT");
    // The second line is not a SAM record, yet it is passed on unchanged, since no tags have to be
    // attached to it.
    add_alignments(read, {{"chr1", '+', 1, 0}, {"chr1", '+', 1, 0}}, ALIGNED_1 + "\nbroken", "");
    EXPECT_EQ(render(read)[1].sam_line, "broken");
}

// A table with no rows counts as no alignment, even though SAM and BED texts are stored beside it.
TEST(SamLines, EmptyAlignmentTableGivesTheUnmappedLine) {
    ReadHolder read = called_read("r1", "ACGT");
    add_alignments(read, {}, ALIGNED_1, "bed");
    const auto lines = render(read);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].sam_line, UNMAPPED_R1 + "\tdx:i:0");
}

TEST(SamLines, ModifiedBaseAndMoveTagsPrecedeTheFieldTags) {
    struct Case {
        std::string label;
        std::function<void(ReadHolder&)> change;
        bool moves;
        std::string tags;
    };
    // CACG with C+m: 200 at position 0, 10 at position 2.
    const std::vector<std::uint8_t> probs = {0, 0, 200, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    // The bytes run position by position with five channels each. Channel m is number 2, so
    // position 0 has its value at index 0 * 5 + 2 = 2 and position 2 at index 2 * 5 + 2 = 12. At
    // threshold 128 only the 200 is listed, which gives C+m.,0 and ML 200.
    const auto with_mods = [probs](ReadHolder& r) {
        r.metadata.insert("base_mod_alphabet", std::string("A C m G T"));
        set_bytes(r, dataset::base_mod_probs, probs);
    };
    const auto with_moves = [](ReadHolder& r) {
        r.metadata.insert<std::uint64_t>("model_stride", 5);
        // The tag starts with the stride 5. The move 200 does not fit a signed byte and is split
        // into 127 and 73, which add up to it.
        set_bytes(r, dataset::movement, {1, 0, 0, 1, 200});
    };
    const std::vector<Case> cases = {
        {"modified bases", with_mods, true, "\tMM:Z:C+m.,0;\tML:B:C,200\tMN:i:4"},
        {"modified bases in context",
         [&](ReadHolder& r) {
             with_mods(r);
             // Only the C at position 2 stands before a G. The 1 in C+m?,1 skips the C at position
             // 0, and the probability 10 is listed although it is below the threshold. The
             // question mark says that nothing is known of skipped bases, where the dot calls them
             // unmodified.
             r.metadata.insert("base_mod_context", std::string("_:XG:_:_"));
         },
         true, "\tMM:Z:C+m?,1;\tML:B:C,10\tMN:i:4"},
        {"alphabet not text",
         [&](ReadHolder& r) {
             // An alphabet that is not text counts as empty, so there are 4 * 0 = 0 probabilities
             // to expect and the empty array fits. The three tags are still written, without any
             // modification in them.
             set_bytes(r, dataset::base_mod_probs, {});
             r.metadata.insert<std::int32_t>("base_mod_alphabet", 1);
         },
         true, "\tMM:Z:\tML:B:C\tMN:i:4"},
        {"moves", with_moves, true, "\tmv:B:c,5,1,0,0,1,127,73"},
        {"moves not asked for", with_moves, false, ""},
        {"stride beyond a byte: the tag keeps its low eight bits, kept as the format fixes",
         [](ReadHolder& r) {
             // 0x1ff is 511; its low byte 0xff reads as -1 in the signed array.
             r.metadata.insert<std::uint64_t>("model_stride", 0x1ff);
             set_bytes(r, dataset::movement, {1});
         },
         true, "\tmv:B:c,-1,1"},
        {"empty move table",
         [](ReadHolder& r) {
             r.metadata.insert<std::uint64_t>("model_stride", 5);
             // No moves, no tag: unlike an empty probability array, an empty move table leaves
             // nothing behind in the line.
             set_bytes(r, dataset::movement, {});
         },
         true, ""},
        {"both",
         [&](ReadHolder& r) {
             with_mods(r);
             with_moves(r);
         },
         true, "\tMM:Z:C+m.,0;\tML:B:C,200\tMN:i:4\tmv:B:c,5,1,0,0,1,127,73"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReadHolder read = called_read("r1", "CACG");
        c.change(read);
        // 128 lies between the two stored probabilities 200 and 10, so it tells them apart.
        const auto lines = render(read, 128, c.moves);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].sam_line, "r1\t4\t*\t0\t0\t*\t*\t0\t0\tCACG\t5555" + c.tags + "\tdx:i:0");
    }
}

TEST(SamLines, BadModifiedBaseOrMoveDataThrows) {
    struct Case {
        std::string label;
        std::function<void(ReadHolder&)> change;
        bool out_of_range;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"probabilities not bytes",
         [](ReadHolder& r) {
             std::string text = "abcd";
             // The dataset then views text, and the element type is refused before the length
             // could matter.
             r.datasets[dataset::base_mod_probs].own(std::move(text));
         },
         false, "Invalid array type requested."},
        {"probabilities do not fit the alphabet",
         [](ReadHolder& r) {
             r.metadata.insert("base_mod_alphabet", std::string("A C m G T"));
             // Three bytes, where four bases and five channels need twenty.
             set_bytes(r, dataset::base_mod_probs, {1, 2, 3});
         },
         false,
         "generate_modbase_string failed: Mismatch between modbase_probs size and sequence length * num channels in "
         "modbase_alphabet!"},
        {"probabilities without sequence",
         [](ReadHolder& r) {
             // The aligned line brings its own sequence, so the error comes from the modified-base
             // tags, which need the dataset. Without an alignment the unmapped line would already
             // have failed.
             add_alignments(r, {{"chr1", '+', 1, 0}}, ALIGNED_1, "");
             r.datasets.erase(dataset::sequence);
             set_bytes(r, dataset::base_mod_probs, {});
         },
         false, "Read r1 does not contain a sequence! Cannot generate SAM line."},
        {"bad context",
         [](ReadHolder& r) {
             set_bytes(r, dataset::base_mod_probs, {});
             // Lacks the colon-separated entries, one per base, that "_:XG:_:_" has.
             r.metadata.insert("base_mod_context", std::string("XG"));
         },
         false, "Invalid base modification context string."},
        {"stride of another type",
         [](ReadHolder& r) {
             // A signed long is not accepted for the unsigned 64-bit stride, so the key counts as
             // not found.
             r.metadata.insert<long>("model_stride", 5);
             set_bytes(r, dataset::movement, {1});
         },
         true, "Key 'model_stride' not found."},
        {"moves not bytes",
         [](ReadHolder& r) {
             // The stride is correct here, which leaves the type of the move table as the only
             // thing to refuse.
             r.metadata.insert<std::uint64_t>("model_stride", 5);
             set_text(r, dataset::movement, "1");
         },
         false, "Invalid array type requested."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ReadHolder read = called_read("r1", "CACG");
        c.change(read);
        if (c.out_of_range) {
            expect_throw_text<std::out_of_range>([&] { render(read); }, c.text);
        } else {
            expect_throw_text<std::runtime_error>([&] { render(read); }, c.text);
        }
    }
}

}  // namespace
