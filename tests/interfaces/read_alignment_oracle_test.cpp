// The rendered SAM lines of a varied set of called reads, judged by the
// standard tools: samtools must read every line behind a minimal header, and
// pysam must decode the MM/ML tags of each read to exactly the modified bases
// the read carried above its threshold.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "read_alignment_fixture.h"

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using namespace read_alignment_fixture;

// A mapped line must name a reference listed here, so a new sample on another sequence than chr1
// or chr2 needs its own @SQ line.
const std::string HEADER = "@HD\tVN:1.6\tSO:unknown\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:100000\n";

// The label is also the read name in the expectation line, so it must equal the first field of the
// rendered SAM line, as in "strand_a;strand_b" for the duplex sample.
struct Sample {
    std::string label;
    ReadHolder read;
    // A channel counts from this byte value upwards: 0 takes every position and 255 only the bytes
    // that are 255.
    std::uint8_t threshold = 128;
    bool moves = true;
};

// Advances the caller's generator once per base, so a changed length or a new sample in the middle
// shifts the data of the samples after it.
std::string random_sequence(std::mt19937& random, std::size_t length) {
    std::string sequence(length, 'A');
    for (char& base : sequence) {
        // The generator gives 32 random bits, which divide evenly by 4, so the four bases are
        // equally likely.
        base = "ACGT"[random() % 4];
    }
    return sequence;
}

// Splits at white space, so a modification name may have several characters; an empty alphabet
// gives no words.
std::vector<std::string> words_of(const std::string& alphabet) {
    std::istringstream stream(alphabet);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) {
        words.push_back(word);
    }
    return words;
}

// Gives the read modified-base probabilities for `alphabet` (and a context) and moves.
void add_modified_bases(ReadHolder& read, std::mt19937& random, const std::string& alphabet,
                        const std::string& context = "") {
    const auto length = read.datasets.at(dataset::sequence).view_string().size();
    // One byte per position and channel, the plain bases included: 300 bases with "A a C m h G T"
    // make 300 * 7 = 2100 bytes.
    std::vector<std::uint8_t> probs(length * words_of(alphabet).size());
    for (auto& p : probs) {
        // The cast keeps the low eight bits, so the full range from 0 to 255 occurs.
        p = static_cast<std::uint8_t>(random());
    }
    read.metadata.insert("base_mod_alphabet", alphabet);
    if (!context.empty()) {
        read.metadata.insert("base_mod_context", context);
    }
    set_bytes(read, dataset::base_mod_probs, std::move(probs));
}

void add_moves(ReadHolder& read, std::vector<std::uint8_t> moves, std::uint64_t stride = 5) {
    // The type is part of the lookup: a stride inserted as another integer type is not found when
    // the move tag is written.
    read.metadata.insert<std::uint64_t>("model_stride", stride);
    set_bytes(read, dataset::movement, std::move(moves));
}

// The modified bases the read carries, worked out from its data alone: with
// the C context "X" every C, with "XG" every C followed by G (the samples give
// contexts for C only), otherwise every
// position of the base where one of the base's channels reaches the threshold.
std::string expectation_line(const std::string& name, const ReadHolder& read, std::uint8_t threshold) {
    // The line is the read name, then one tab-separated field per modification such as
    // C+m=4:200,9:131, with zero-based positions and the raw probability bytes.
    std::string line = name;
    const auto probs_entry = read.datasets.find(dataset::base_mod_probs);
    // A read without probabilities keeps only its name, which states that no modification is
    // expected.
    if (probs_entry == read.datasets.end()) {
        return line;
    }
    const std::string& sequence = read.datasets.at(dataset::sequence).view_string();
    const auto* probs = static_cast<const std::uint8_t*>(probs_entry->second.data);
    std::string* alphabet = nullptr;
    read.metadata.extract("base_mod_alphabet", alphabet);
    std::string* context = nullptr;
    // Cuts out the second of four entries: "_:XG:_:_" has 8 characters, so substr(2, 2) gives
    // "XG", and "_:X:_:_" gives "X". This holds only while the other three entries are one
    // character long. Without a context the "_" selects the threshold rule.
    const std::string c_context = read.metadata.extract("base_mod_context", context) ? context->substr(2, context->size() - 6) : "_";
    const auto words = words_of(*alphabet);
    const std::size_t channels = words.size();

    // Collected in a first pass because all channels of a base decide together whether a position
    // is reported. "A a C m h G T" gives A the channel 1 and C the channels 3 and 4.
    std::map<char, std::vector<std::size_t>> channels_of_base;
    char base = '\0';
    for (std::size_t c = 0; c < channels; ++c) {
        // A plain base opens a group, and the modifications after it belong to that base until the
        // next one.
        if (std::string("ACGT").find(words[c]) != std::string::npos) {
            base = words[c][0];
        } else {
            channels_of_base[base].push_back(c);
        }
    }
    base = '\0';
    for (std::size_t c = 0; c < channels; ++c) {
        if (std::string("ACGT").find(words[c]) != std::string::npos) {
            base = words[c][0];
            continue;
        }
        // The field is written even if no position follows, so a modification without hits still
        // shows up as an empty list.
        line += "\t" + std::string(1, base) + "+" + words[c] + "=";
        for (std::size_t j = 0; j < sequence.size(); ++j) {
            // Positions count along the read as sequenced, so a reverse alignment does not change
            // them.
            if (sequence[j] != base) {
                continue;
            }
            bool reported = false;
            if (base == 'C' && c_context == "X") {
                reported = true;
            } else if (base == 'C' && c_context == "XG") {
                // A C at the very end has no following base and is not reported.
                reported = j + 1 < sequence.size() && sequence[j + 1] == 'G';
            } else {
                // One channel at the threshold is enough for the whole position: with threshold
                // 100, m = 120 and h = 3, both the m and the h field list it, each with its own
                // byte.
                for (std::size_t other : channels_of_base[base]) {
                    reported = reported || probs[j * channels + other] >= threshold;
                }
            }
            if (reported) {
                line += std::to_string(j) + ":" + std::to_string(probs[j * channels + c]) + ",";
            }
        }
    }
    return line;
}

// Returns an empty string if the file cannot be opened, so a missing output file shows up only as
// empty text.
std::string read_file(const std::string& path) {
    std::ifstream stream(path);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Gives each test a temporary folder of its own, which holds the SAM, BAM and expectation files
// and the output of the tools, and is removed afterwards even if the test failed.
class ReadAlignmentOracle : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "trellum_sam_XXXXXX").string();
        // mkdtemp replaces the X characters in place, hence the writable buffer. If it fails, the
        // assertion leaves SetUp before m_folder is set and the test body does not run.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp; the empty name then means that there is nothing
        // to remove.
        if (!m_folder.empty()) {
            std::filesystem::remove_all(m_folder);
        }
    }

    // Runs a command; its standard error goes to `errors`.
    int run(const std::string& command, std::string& errors) {
        const std::string error_file = m_folder + "/stderr.txt";
        // The redirection is appended last, so a command may already carry its own redirection of
        // standard output. The error file is overwritten by each run.
        const int status = std::system((command + " 2>" + error_file).c_str());
        errors = read_file(error_file);
        // std::system returns a wait status, not the exit code. A command ended by a signal gives
        // -1, which cannot pass for the expected 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string m_folder;
};

// The seed is fixed, so every run sees the same reads. The samples draw from one generator in
// turn, which makes their order part of the data.
std::vector<Sample> samples() {
    std::mt19937 random(1217);
    std::vector<Sample> result;
    const auto add = [&result](std::string label, ReadHolder read, std::uint8_t threshold = 128,
                               bool moves = true) {
        result.push_back(Sample{std::move(label), std::move(read), threshold, moves});
    };

    // Neither modified bases nor moves: the line carries field tags alone.
    add("unmapped_plain", called_read("unmapped_plain", "ACGTACGTTTGA"));

    {
        ReadHolder read = called_read("unmapped_mods_moves", random_sequence(random, 300));
        add_modified_bases(read, random, "A a C m h G T");
        // The values lie on both sides of 127, the largest signed byte, beyond which the mv tag
        // spreads one move over several entries: 200 becomes 127,73.
        add_moves(read, {1, 0, 0, 1, 126, 127, 128, 200, 254, 255, 0, 1});
        read.metadata.insert<float>("mean_qscore", 14.25f);
        read.metadata.insert<std::uint32_t>("mux", 2);
        read.metadata.insert<std::int32_t>("channel", 117);
        read.metadata.insert<std::uint32_t>("read_number", 9);
        read.metadata.insert("time_stamp", std::string("2026-12-17T00:00:00+00:00"));
        read.metadata.insert("filename", std::string("/data/run/batch_0.raw"));
        read.metadata.insert<std::uint64_t>("duration", 24000);
        read.metadata.insert<std::uint64_t>("trimmed_samples", 120);
        read.metadata.insert<float>("scaling_median", 88.5f);
        read.metadata.insert<float>("scaling_med_abs_dev", 12.25f);
        read.metadata.insert<float>("sampling_rate", 5000.0f);
        read.metadata.insert<std::int32_t>("poly_tail_length", 35);
        for (const char* key :
             {"poly_tail_anchor", "poly_tail_start_1", "poly_tail_end_1", "poly_tail_start_2", "poly_tail_end_2"}) {
            // These five are looked up as long; another integer type would throw.
            read.metadata.insert<long>(key, 40);
        }
        read.metadata.insert("strand_orientation", std::string("+"));
        read.metadata.insert("umi_tag_sequence", std::string("TTAGGC"));
        add("unmapped_mods_moves", std::move(read), 100);
    }
    {
        ReadHolder read = called_read("cpg_context", random_sequence(random, 2000));
        // The digits name a modification with more than one character. With the XG context the
        // threshold of 200 has no effect on C: each C before a G is listed with both of its
        // channels, about 2000 / 16 = 125 positions.
        add_modified_bases(read, random, "A C m 21839 G T", "_:XG:_:_");
        add("cpg_context", std::move(read), 200);
    }
    {
        ReadHolder read = called_read("one_letter_context", random_sequence(random, 200));
        add_modified_bases(read, random, "A C m G T", "_:X:_:_");
        // Even the highest threshold leaves every C listed, because the context "X" replaces the
        // threshold rule.
        add("one_letter_context", std::move(read), 255, false);
    }
    {
        const std::string sequence = random_sequence(random, 40);
        ReadHolder read = called_read("aligned", sequence);
        add_modified_bases(read, random, "A C m G T");
        add_moves(read, {1, 1, 0, 1});
        // SAM positions count from 1 and the table from 0, so position 101 goes with genome start
        // 100.
        const std::string first = "aligned\t0\tchr1\t101\t60\t40M\t*\t0\t0\t" + sequence + "\t" +
                                  std::string(40, '5') + "\tNM:i:0";
        const std::string second = "aligned\t256\tchr2\t11\t0\t40M\t*\t0\t0\t*\t*";
        // The counts 2 and 1 add up to the three BED lines: gene_a and gene_b go to the first
        // record, gene_c to the second.
        add_alignments(read, {{"chr1", '+', 100, 2}, {"chr2", '+', 10, 1, 1}}, first + "\n" + second + "\n",
                       "chr1\t100\t140\tgene_a\t0\t+\nchr1\t120\t130\tgene_b\t0\t+\nchr2\t10\t50\tgene_c\t0\t+\n");
        auto config = std::make_shared<interfaces::alignment::AlignmentConfig>();
        // Without this setting the read gets no bh tag, whatever its number of hits.
        config->bed_hits = 1;
        read.configuration = std::make_shared<common::configuration::TargetConfigurations>();
        read.configuration->add(config);
        ReadAlignmentHelper::copy_alignment_results_to_metadata(read);
        // Threshold 0 lists every C, as any byte reaches it.
        add("aligned", std::move(read), 0);
    }
    {
        // The server writes the reverse complement; the tags describe the read as sequenced.
        const std::string sequence = random_sequence(random, 30);
        std::string reverse(sequence.rbegin(), sequence.rend());
        for (char& base : reverse) {
            // The last branch stands for T; the sequence holds no other letters.
            base = base == 'A' ? 'T' : base == 'C' ? 'G' : base == 'G' ? 'C' : 'A';
        }
        ReadHolder read = called_read("aligned_reverse", sequence);
        add_modified_bases(read, random, "A C m G T");
        // Flag 16 marks the reverse strand. The expectation is still worked out from the sequence
        // dataset, which stays in the order of sequencing.
        add_alignments(read, {{"chr1", '-', 500, 0}},
                       "aligned_reverse\t16\tchr1\t501\t60\t30M\t*\t0\t0\t" + reverse + "\t" + std::string(30, '5'),
                       "");
        add("aligned_reverse", std::move(read));
    }
    {
        ReadHolder read = called_read("server_unmapped", "ACGTTGCA");
        // The reference name is *, so rendering falls back to the unmapped line and the BED text
        // does not come out.
        add_alignments(read, {{"", '\0', 0, 1}}, "server_unmapped\t4\t*\t0\t0\t*\t*\t0\t0\tACGTTGCA\t55555555",
                       "dropped");
        add("server_unmapped", std::move(read));
    }
    {
        ReadHolder read = called_read("duplex_parent", random_sequence(random, 120));
        read.metadata.insert("duplex_strand_1", std::string("strand_a"));
        read.metadata.insert("duplex_strand_2", std::string("strand_b"));
        read.metadata.insert<bool>("is_duplex_parent", true);
        // The alphabet does not start with A: m belongs to C because it follows C, not because of
        // a fixed column.
        add_modified_bases(read, random, "C m G T A");
        add("strand_a;strand_b", std::move(read), 50);
    }
    {
        ReadHolder read = called_read("split_part", random_sequence(random, 80));
        // Replaces the id set by called_read. The SAM line is named after the strand id, which
        // stays split_part, so the label still fits.
        read.metadata.insert("read_id", std::string("parent_read"));
        read.metadata.insert<std::int32_t>("split_point", 4000);
        add_modified_bases(read, random, "A C m G T");
        add_moves(read, {0, 0, 0, 255});
        add("split_part", std::move(read));
    }
    {
        // Zero bases times five channels make an empty probability array, so the expectation has
        // the field C+m= without positions.
        ReadHolder read = called_read("empty_read", "");
        add_modified_bases(read, random, "A C m G T");
        add("empty_read", std::move(read));
    }
    return result;
}

TEST_F(ReadAlignmentOracle, SamtoolsReadsEveryLineAndPysamDecodesTheModifiedBases) {
    std::string sam = HEADER;
    std::string expectations;
    for (const auto& sample : samples()) {
        SCOPED_TRACE(sample.label);
        const auto lines =
                ReadAlignmentHelper::extract_sam_and_bed_lines_from_read_holder(sample.read, sample.threshold, sample.moves);
        ASSERT_FALSE(lines.empty());
        for (const auto& line : lines) {
            sam += line.sam_line + "\n";
        }
        // One expectation per read, although an aligned read adds several SAM lines.
        expectations += expectation_line(sample.label, sample.read, sample.threshold) + "\n";
    }
    const std::string sam_path = m_folder + "/reads.sam";
    const std::string expectations_path = m_folder + "/expected.tsv";
    // The temporary streams close at the end of their statements, so both files are complete on
    // disk before a tool opens them.
    std::ofstream(sam_path) << sam;
    std::ofstream(expectations_path) << expectations;

    std::string errors;
    // Converting to BAM makes samtools parse each field and tag of the text; the whole SAM text is
    // printed if it refuses.
    EXPECT_EQ(run(std::string(TRELLUM_SAMTOOLS) + " view -b -o " + m_folder + "/reads.bam " + sam_path, errors), 0)
            << errors << "\n" << sam;
    // samtools can warn and still exit with 0, so its error output has to be empty as well.
    EXPECT_EQ(errors, "");
    EXPECT_EQ(run(std::string(TRELLUM_SAMTOOLS) + " view " + m_folder + "/reads.bam >/dev/null", errors), 0) << errors;

    const std::string checker = std::string(TRELLUM_SOURCE_DIR) + "/tests/interfaces/read_alignment_modbase_check.py";
    std::string output;
    // The script's exit code is the verdict; its standard output goes to a file so that a failure
    // can show it.
    const int status = run(std::string(TRELLUM_PYTHON) + " " + checker + " " + sam_path + " " + expectations_path +
                                   " >" + m_folder + "/checker.txt",
                           errors);
    output = read_file(m_folder + "/checker.txt");
    EXPECT_EQ(status, 0) << output << errors;
}

}  // namespace
