/*
 * Checks how per-base modification probabilities become MM, ML and MN tags, and the two parts that
 * select positions for them. BaseModContext turns a context string into one motif per canonical
 * base, and MotifMatcher finds where a motif occurs in a sequence. Probabilities come as a flat
 * byte table, one row per sequence position and one column per alphabet word, read through a
 * ByteView with a stride. MotifMatcher is also compared on random input with an equivalent regular
 * expression, which serves as a slow but simple reference.
 */
#include "data_library/bam/base_mod_context.h"
#include "data_library/bam/sam_utils.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quarl::bam::BaseModContext;
using quarl::bam::MotifMatcher;
using quarl::bam::util::ByteView;
using quarl::bam::util::generate_modbase_string;

// One non-zero table entry; position is an index into the sequence and channel an index into the
// words of the alphabet.
struct Prob {
    std::size_t position, channel;
    std::uint8_t value;
};

// Position-major table of channels x length bytes, zero but for the given entries.
std::vector<std::uint8_t> probabilities(std::size_t length, std::size_t channels, const std::vector<Prob>& set) {
    std::vector<std::uint8_t> table(length * channels, 0);
    for (const auto& p : set) {
        // With 5 channels the entry {2, 2, 10} lands at 2 * 5 + 2 = 12. channel must be below
        // channels, since a larger one would address the next position's row; at() catches what
        // lies beyond the table.
        table.at(p.position * channels + p.channel) = p.value;
    }
    return table;
}

// expected holds the tags or the error text, depending on ok.
struct ModbaseCase {
    std::string label, sequence, alphabet, context;
    std::vector<std::uint8_t> probs;
    std::uint8_t threshold;
    bool ok;
    std::string expected;  // the tags on success, the error text otherwise
    // Read for failing cases alone. The default says the output was left untouched; a case that
    // fails after writing has begun sets the partial text instead.
    std::string output_after_failure = "previous";
};

TEST(ModbaseString, RendersTagsOrReportsTheError) {
    // Sequence CACG, alphabet A C m G T: channel 2 is C+m.
    const auto cacg = probabilities(4, 5, {{0, 2, 200}, {2, 2, 10}});
    // The second code, h, is channel 3. Position 0 passes a threshold of 128 through m (200) and
    // position 2 through h (150), and each code then lists both positions.
    const auto two_codes = probabilities(4, 6, {{0, 2, 200}, {0, 3, 5}, {2, 2, 10}, {2, 3, 150}});
    // Numbers after the code count skipped bases of that kind. In CCAC the C at index 3 follows
    // two unlisted Cs, hence ",2". The threshold is inclusive: 200 passes at 200 but not at 201.
    // With a context the motif selects instead: _:XG keeps the C at index 2 of CACG, skips one C
    // and lists its 10 despite a threshold of 128, with "?" in place of ".". A one-letter context
    // lists each C, whatever the threshold.
    const std::vector<ModbaseCase> cases = {
        {"threshold", "CACG", "A C m G T", "", cacg, 128, true, "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:4"},
        {"CpG context", "CACG", "A C m G T", "_:XG:_:_", cacg, 128, true, "MM:Z:C+m?,1;\tML:B:C,10\tMN:i:4"},
        {"one-letter context", "CACG", "A C m G T", "_:X:_:_", cacg, 255, true,
         "MM:Z:C+m.,0,0;\tML:B:C,200,10\tMN:i:4"},
        {"no contexts", "CACG", "A C m G T", "_:_:_:_", cacg, 128, true, "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:4"},
        {"equal to threshold", "CACG", "A C m G T", "", cacg, 200, true, "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:4"},
        {"below threshold", "CACG", "A C m G T", "", cacg, 201, true, "MM:Z:C+m.;\tML:B:C\tMN:i:4"},
        {"white space runs", "CACG", " \tA  C\nm G T \n", "", cacg, 128, true, "MM:Z:C+m.,0;\tML:B:C,200\tMN:i:4"},
        {"two codes share positions", "CACG", "A C m h G T", "", two_codes, 128, true,
         "MM:Z:C+m.,0,0;C+h.,0,0;\tML:B:C,200,10,5,150\tMN:i:4"},
        {"skips count only the group's base", "CCAC", "A C m G T",
         "", probabilities(4, 5, {{1, 2, 9}, {3, 2, 250}}), 128, true, "MM:Z:C+m.,2;\tML:B:C,250\tMN:i:4"},
        {"lower case never matches", "cACG", "A C m G T", "", probabilities(4, 5, {{0, 2, 250}, {3, 2, 0}}), 128,
         true, "MM:Z:C+m.;\tML:B:C\tMN:i:4"},
        {"numeric code and multi-letter base word", "ACGA", "CG 21839 ACGT", "",
         probabilities(4, 3, {{1, 1, 130}, {0, 1, 255}}), 100, true, "MM:Z:C+21839.,0;\tML:B:C,130\tMN:i:4"},
        {"canonical only", "CACG", "A C G T", "", std::vector<std::uint8_t>(16, 255), 0, true,
         "MM:Z:\tML:B:C\tMN:i:4"},
        {"empty alphabet", "CACG", "", "", {}, 0, true, "MM:Z:\tML:B:C\tMN:i:4"},
        {"empty sequence", "", "A C m G T", "", {}, 0, true, "MM:Z:C+m.;\tML:B:C\tMN:i:0"},
        {"size mismatch", "CACG", "A C m G T", "", std::vector<std::uint8_t>(19, 0), 0, false,
         "Mismatch between modbase_probs size and sequence length * num channels in modbase_alphabet!"},
        {"invalid code", "CACG", "A C m mm G T", "", std::vector<std::uint8_t>(24, 0), 0, false,
         "Invalid modified base code: mm", "MM:Z:C+m.,0,0;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint8_t> probs = c.probs;
        // Both outputs start with known text, so the checks can tell "not written" from "written
        // empty".
        std::string tags = "previous";
        std::string error = "previous error";
        const bool ok = generate_modbase_string(tags, c.sequence, c.alphabet, c.context,
                                                ByteView(probs.data(), probs.size(), 1), c.threshold, error);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(tags, c.expected);
            EXPECT_EQ(error, "previous error");
        } else {
            EXPECT_EQ(error, c.expected);
            // A size mismatch is found before anything is written, while an invalid code is found
            // after the tags of the codes before it were appended, so tags is not reliable once
            // the call returns false.
            EXPECT_EQ(tags, c.output_after_failure);
        }
    }
}

TEST(ModbaseString, ReadsAStridedProbabilityView) {
    // Every other byte belongs to the table: CACG with C+m at 200 and 10.
    std::vector<std::uint8_t> strided(2 * 20, 77);
    const auto table = probabilities(4, 5, {{0, 2, 200}, {2, 2, 10}});
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Element i of the view is byte 2 * i. C+m at position 0 is element 2 and so byte 4, which
        // holds 200; reading without the stride would take byte 2, a zero.
        strided[2 * i] = table[i];
    }
    std::string tags, error;
    // The 20 counts elements, not bytes: 4 positions times 5 channels.
    ASSERT_TRUE(generate_modbase_string(tags, "CACG", "A C m G T", ByteView(strided.data(), 20, 2), 5, error));
    EXPECT_EQ(tags, "MM:Z:C+m.,0,0;\tML:B:C,200,10\tMN:i:4");
}

TEST(ModbaseString, BadContextsAndAlphabetsThrow) {
    struct Case {
        std::string context, alphabet;
        bool out_of_range;
        std::string what;
    };
    // Two kinds of failure: a malformed context (wrong field count, empty field, no X) gives a
    // runtime_error, while a letter that a lookup doesn't know gives out_of_range. The
    // out_of_range texts are the standard library's own, so another library or container type
    // would change them. In the last case the code m comes before any canonical base it could
    // belong to.
    const std::vector<Case> cases = {
        {"_:XG:_", "A C m G T", false, "Invalid base modification context string."},
        {"_:XG:_:_:_", "A C m G T", false, "Invalid base modification context string."},
        {"_::_:_", "A C m G T", false, "Invalid base modification context string."},
        {"_:CG:_:_", "A C m G T", false, "Invalid base modification context string."},
        {"_:__:_:_", "A C m G T", false, "Invalid base modification context string."},
        {"_:XG:_:", "A C m G T", false, "Invalid base modification context string."},
        {"_:XGX:_:_", "A C m G T", true, "unordered_map::at"},
        {"_:XZ:_:_", "A C m G T", true, "unordered_map::at"},
        {"_:Xg:_:_", "A C m G T", true, "unordered_map::at"},
        {"", "m A C G T", true, "map::at"},
    };
    // 4 positions times 5 alphabet words, so the size check passes and the context or alphabet is
    // what fails.
    std::vector<std::uint8_t> probs(20, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.context + " / " + c.alphabet);
        std::string tags = "previous";
        std::string error = "previous error";
        try {
            generate_modbase_string(tags, "CACG", c.alphabet, c.context, ByteView(probs.data(), probs.size(), 1), 0,
                                    error);
            // Unlike FAIL this doesn't return, so the remaining cases still run.
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.what.c_str());
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.out_of_range);
            EXPECT_STREQ(e.what(), c.what.c_str());
        }
        // The prefix is written before the context and alphabet are worked through, so a caller
        // that catches the exception finds its old text gone. The error string is not used on this
        // path.
        EXPECT_EQ(tags, "MM:Z:");
        EXPECT_EQ(error, "previous error");
    }
}

TEST(BaseModContext, DecodesAndEncodesContexts) {
    BaseModContext context;
    EXPECT_EQ(context.encode(), "_:_:_:_");
    // The four fields belong to A, C, G and T in that order. X marks the place of the field's own
    // base, so GXTC in the A field becomes motif GATC with offset 1, and "_" stands for no
    // context.
    ASSERT_TRUE(context.decode("GXTC:XG:_:_"));
    EXPECT_EQ(context.encode(), "GXTC:XG:_:_");
    EXPECT_EQ(context.motif('A'), "GATC");
    EXPECT_EQ(context.motif_offset('A'), 1u);
    EXPECT_EQ(context.motif('C'), "CG");
    EXPECT_EQ(context.motif_offset('C'), 0u);
    EXPECT_EQ(context.motif('G'), "");
    EXPECT_THROW(context.motif('N'), std::out_of_range);
    EXPECT_THROW(context.motif_offset('a'), std::out_of_range);

    // A later bad field leaves the fields before it replaced.
    EXPECT_FALSE(context.decode("_:XA:CG:_"));
    EXPECT_EQ(context.encode(), "_:XA:_:_");
    // The wrong number of fields changes nothing.
    EXPECT_FALSE(context.decode("XA:_:_"));
    EXPECT_EQ(context.encode(), "_:XA:_:_");
}

TEST(BaseModContext, SetContext) {
    BaseModContext context;
    // A motif of one letter says nothing about the surroundings, so the field still encodes as
    // "_".
    context.set_context("C", 0);
    EXPECT_EQ(context.encode(), "_:_:_:_");
    // The letter at the offset picks the field: index 1 of GCGC is C, so the C field gets the
    // motif with that letter shown as X.
    context.set_context("GCGC", 1);
    EXPECT_EQ(context.encode(), "_:GXGC:_:_");
    try {
        // set_context takes real bases; the X notation belongs to decode and encode, and an X at
        // the offset names no base.
        context.set_context("XG", 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid motif string 'XG'.");
    }
    // Offset 2 lies past the end of a two-letter motif. After both failures the earlier context is
    // still in place.
    EXPECT_THROW(context.set_context("CG", 2), std::out_of_range);
    EXPECT_EQ(context.encode(), "_:GXGC:_:_");
}

TEST(BaseModContext, SequenceMaskMergesTheMotifHitsOfAllBases) {
    BaseModContext context;
    ASSERT_TRUE(context.decode("GXTC:XG:_:_"));
    // GATC starts at 0 and GAUC at 4, since U in the sequence counts as T; offset 1 marks 1 and 5.
    // CG at 3 and 7 marks the C itself, at offset 0.
    const std::vector<std::int32_t> expected = {0, 1, 0, 1, 0, 1, 0, 1, 0};
    EXPECT_EQ(context.get_sequence_mask("GATCGAUCG"), expected);
    EXPECT_TRUE(context.get_sequence_mask("").empty());
}

TEST(BaseModContext, UpdateMaskMarksPositionsOfBasesWithoutContextAndChecksSizes) {
    BaseModContext context;
    ASSERT_TRUE(context.decode("X:_:_:_"));
    const std::vector<std::string> words = {"A", "a", "C", "m"};
    // ACCA: C+m passes at position 1 only; A has a context and is left alone.
    const auto probs = probabilities(4, 4, {{1, 3, 90}, {2, 3, 89}, {0, 1, 255}});
    std::vector<std::int32_t> mask(4, 0);
    // The threshold is inclusive: 90 at position 1 passes and 89 at position 2 doesn't. The 255
    // for "a" at position 0 is ignored because A has a context.
    context.update_mask(mask, "ACCA", words, ByteView(probs.data(), probs.size(), 1), 90);
    EXPECT_EQ(mask, (std::vector<std::int32_t>{0, 1, 0, 0}));
    // Tables that do not fit the sequence are refused instead of read past.
    std::vector<std::int32_t> longer(5, 0);
    // 5 positions times 4 words need 20 bytes, but the table has 16.
    EXPECT_THROW(context.update_mask(longer, "ACCAC", words, ByteView(probs.data(), probs.size(), 1), 90),
                 std::out_of_range);
}

TEST(MotifMatcher, FindsOverlappingHitsPlusTheOffset) {
    EXPECT_EQ(MotifMatcher("AA", 0).get_motif_hits("AAAA"), (std::vector<std::uint64_t>{0, 1, 2}));
    // Matches start at 0, 4 and 8; the hits are those starts plus the offset of 1.
    EXPECT_EQ(MotifMatcher("GATC", 1).get_motif_hits("GATCGAUCGATC"), (std::vector<std::uint64_t>{1, 5, 9}));
    EXPECT_EQ(MotifMatcher("CG", 0).get_motif_hits("cgCgC"), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(MotifMatcher("NNNN", 0).get_motif_hits("ACG"), (std::vector<std::uint64_t>{}));
    try {
        // U is accepted in a sequence but is not a motif letter, and the constructor already
        // refuses it.
        MotifMatcher("CU", 0);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "unordered_map::at");
    }
}

// The hits of the regular expression that the motif stands for: leftmost match,
// then search again one character after its start.
std::vector<std::uint64_t> regex_hits(const std::string& motif, std::uint64_t offset, const std::string& sequence) {
    std::string pattern = "(";
    for (char c : motif) {
        // Each motif letter is replaced by the expression for the bases it allows; at() throws for
        // a letter outside the table.
        pattern += quarl::bam::IUPAC_CODES.at(c);
    }
    pattern += ")";
    const std::regex expression(pattern, std::regex::ECMAScript);
    std::vector<std::uint64_t> hits;
    auto start = sequence.cbegin();
    std::smatch match;
    while (std::regex_search(start, sequence.cend(), match, expression)) {
        // Measured from the start of the whole sequence, not from start, which moves with each
        // search.
        const auto position = static_cast<std::uint64_t>(match[0].first - sequence.cbegin());
        hits.push_back(position + offset);
        // Stepping one character past the start of the match, not past its end, is what finds
        // overlapping hits. The step stays within the sequence because a motif has at least one
        // letter.
        start = match[0].first + 1;
    }
    return hits;
}

TEST(MotifMatcher, HitsAreThoseOfTheEquivalentRegularExpression) {
    const std::string codes = "ACGTRYSWKMBDHVN";
    const std::string alphabet = "ACGTUNacgtX";
    // A fixed seed with a standard engine gives the same motifs and sequences on each run, so a
    // failure can be repeated.
    std::mt19937 random(20261217);
    for (int round = 0; round < 300; ++round) {
        std::string motif(1 + random() % 4, 'A');
        for (char& c : motif) {
            c = codes[random() % codes.size()];
        }
        // Lengths run from 0 to 199, so empty sequences and ones shorter than the motif can occur.
        std::string sequence(random() % 200, 'A');
        for (char& c : sequence) {
            c = alphabet[random() % alphabet.size()];
        }
        // An offset below the motif length keeps each hit inside the sequence.
        const std::uint64_t offset = random() % motif.size();
        SCOPED_TRACE(motif + " in " + sequence);
        EXPECT_EQ(MotifMatcher(motif, offset).get_motif_hits(sequence), regex_hits(motif, offset, sequence));
    }
}

// Motifs longer than the 64 positions matched at a time, on sequences long
// enough for both the block scan and the scan of the last positions; mostly N
// so that they hit at all. The hit bits say the same as the hit list.
TEST(MotifMatcher, LongMotifsHitAsTheEquivalentRegularExpression) {
    // 30 of the 36 letters are N, and the other six all allow A, which makes up 40 of the 45
    // sequence letters. With a more even mix, motifs this long would hardly match.
    const std::string codes = std::string(30, 'N') + "RDHVMW";
    const std::string alphabet = std::string(40, 'A') + "CGTUx";
    std::mt19937 random(64);
    // Summed over all rounds, because comparing empty lists with empty lists would pass without
    // testing anything.
    std::size_t total_hits = 0;
    for (int round = 0; round < 60; ++round) {
        // Lengths run from 60 to 109, so both sides of the 64-letter boundary are covered.
        std::string motif(60 + random() % 50, 'N');
        for (char& c : motif) {
            c = codes[random() % codes.size()];
        }
        std::string sequence(random() % 400, 'A');
        for (char& c : sequence) {
            c = alphabet[random() % alphabet.size()];
        }
        const std::uint64_t offset = random() % motif.size();
        SCOPED_TRACE(motif + " in " + sequence);
        const MotifMatcher matcher(motif, offset);
        const auto hits = matcher.get_motif_hits(sequence);
        total_hits += hits.size();
        EXPECT_EQ(hits, regex_hits(motif, offset, sequence));
        const auto bits = matcher.get_motif_hit_bits(sequence);
        // One bit per position, rounded up to whole words: 65 positions need 2 words and none need
        // 0. ASSERT, because the loop below indexes bits by this size.
        ASSERT_EQ(bits.size(), (sequence.size() + 63) / 64);
        std::vector<std::uint64_t> from_bits;
        for (std::uint64_t p = 0; p < sequence.size(); ++p) {
            // Position p is bit p % 64 of word p / 64, counted from the lowest bit; position 70 is
            // bit 6 of word 1.
            if ((bits[p / 64] >> (p % 64)) & 1) {
                from_bits.push_back(p);
            }
        }
        // from_bits is built in ascending order, so this also requires the hit list to be
        // ascending and free of duplicates, with the offset included in both forms.
        EXPECT_EQ(from_bits, hits);
    }
    EXPECT_GT(total_hits, 200u);  // the cases do hit
}

}  // namespace
