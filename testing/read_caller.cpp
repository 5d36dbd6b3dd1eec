#include "testing/read_caller.h"

#include "interfaces/read_alignment_helper.h"
#include "ipc_tools/fbbuilder_read_helper.h"
#include "ipc_tools/tarpon_ipc_generated.h"

#include <gsl/util>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace trellum_testing {

// The order of the letters is the column order of the probability rows that call_segment writes: C
// is column 1 and m column 2. Changing one without the other would label the probabilities
// wrongly.
const char* const MODBASE_ALPHABET = "A C m G T";
const char* const MODBASE_LONG_NAMES = "5mC";
const char* const MODBASE_CONTEXT = "_:XG:_:_";
const char* const MODBASE_MODEL_VERSION_ID = "stand_in_model_5mC@v1";
const char* const STAND_IN_GENOME_PREFIX = "stand_in_chr";

namespace {

using interfaces::ReadAlignmentHelper;
using interfaces::ReadHolder;
using quarl::data_wrappers::v2::DataTable;
using quarl::data_wrappers::v2::Metadata;
using StringOffset = flatbuffers::Offset<flatbuffers::String>;

// Has to equal the number of letters in MODBASE_ALPHABET, because the rows are filled by fixed
// positions 0 to 4.
constexpr std::size_t MODBASE_COLUMNS = 5;  // A C m G T
// Keeps the cost of seeding independent of the read's length. Two ranges of equal length and salt
// whose first 64 samples agree therefore get the same bases at the same stride, whatever follows.
constexpr std::size_t SEED_PREFIX_SAMPLES = 64;
// Also the size of the stack buffer in scaling_of, so raising it raises the stack use there: 512
// floats are 2 KiB.
constexpr std::size_t SCALING_PREFIX_SAMPLES = 512;
// A split read's segments keep at least this many base-call steps each.
constexpr std::uint64_t MIN_SEGMENT_STEPS = 16;
// Serves as an absurdly large count in spoilt blocks and as the tag from which unknown_tag starts
// counting down.
constexpr std::uint32_t LARGEST_COUNT = std::numeric_limits<std::uint32_t>::max();
const char* const SCALING_VERSION = "stand_in_scaling@v1";

// splitmix64: a fixed, fast generator, so that calls never depend on the
// standard library's distributions.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    // The state itself only steps by an odd constant and the mixing works on a copy, so a seed of
    // zero is as usable as any other. The result depends on how many draws came before, so adding
    // a draw somewhere shifts the values after it.
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t m_state;
};

// Feeds the eight bytes of the value, lowest first, whatever the width of the original type.
// Shifting instead of reading memory gives the same hash on machines of either byte order.
std::uint64_t fnv1a(std::uint64_t hash, std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
        hash ^= (value >> (8 * byte)) & 0xff;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// Values of the called read, which this file wrote itself: a missing key is a
// fault of this file.
template <typename T>
const T& value_of(const Metadata& metadata, const std::string& key) {
    // A null value counts as missing too, so the reference returned below is never bound to null.
    T* value = nullptr;
    if (!metadata.extract(key, value) || value == nullptr) {
        throw std::logic_error("Called read lacks " + key);
    }
    return *value;
}

// For values that a read may lack, such as the duplex strands or the scaling version: a missing
// key gives nullptr, which the callers test, where value_of would throw.
template <typename T>
const T* find_value(const Metadata& metadata, const std::string& key) {
    T* value = nullptr;
    return metadata.extract(key, value) ? value : nullptr;
}

// Sequences here are built from the pool's four letters, so the default case stands for T.
char complement(char base) {
    switch (base) {
    case 'A': return 'T';
    case 'C': return 'G';
    case 'G': return 'C';
    default: return 'A';
    }
}

// Random bases with qualities (Phred 5 to 36) and the running sums of their
// scores, made once per process.
struct BasePool {
    // 262144 bases. As a power of two it divides the generator's range evenly, so the modulo in
    // call_segment picks each offset equally often.
    static constexpr std::uint64_t SIZE = std::uint64_t{1} << 18;
    std::string bases;
    std::string qualities;
    std::vector<std::uint64_t> qscore_sums;  // SIZE + 1 entries, sums before each base
};

// The static local is filled at the first call, and the language makes concurrent first calls wait
// until that is done. After that the pool is only read. The fixed seed gives the same pool in each
// process.
const BasePool& base_pool() {
    static const BasePool pool = [] {
        BasePool p;
        p.bases.resize(BasePool::SIZE);
        p.qualities.resize(BasePool::SIZE);
        p.qscore_sums.resize(BasePool::SIZE + 1, 0);
        Random random(0x5eed);
        // Bits 0 and 1 pick the base and bits 2 to 6 the quality. With low bits 1001110 the base
        // is index 2, G, and the quality 5 + 19 = 24, stored as character 57, which is '9'. The
        // running sum then grows by 24.
        for (std::uint64_t i = 0; i < BasePool::SIZE; ++i) {
            const std::uint64_t bits = random.next();
            const std::uint64_t q = 5 + ((bits >> 2) & 31);
            p.bases[i] = "ACGT"[bits & 3];
            p.qualities[i] = static_cast<char>(33 + q);
            p.qscore_sums[i + 1] = p.qscore_sums[i] + q;
        }
        return p;
    }();
    return pool;
}

// Eight bits spread over eight bytes of 0 or 1, lowest bit first.
struct MoveBytes {
    // Entry 5 (binary 101) is 0x010001. Copied to memory on a little-endian machine it reads 1, 0,
    // 1, 0, 0, 0, 0, 0, one move byte per step. call_segment depends on that byte order when it
    // uses memcpy.
    std::uint64_t bytes[256];
    constexpr MoveBytes() : bytes() {
        for (unsigned v = 0; v < 256; ++v) {
            std::uint64_t spread = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                spread |= static_cast<std::uint64_t>((v >> bit) & 1) << (8 * bit);
            }
            bytes[v] = spread;
        }
    }
};
constexpr MoveBytes MOVE_BYTES;

// The number of set bits, without relying on a population-count instruction
// that the build may not target.
inline std::uint64_t count_bits(std::uint64_t x) {
    // Adds neighbouring bits in place, first in pairs, then in groups of four, then in bytes; the
    // multiplication gathers the eight byte sums in the top byte. For 0xF1 the low byte goes
    // through the pairs 2, 2, 0, 1 and the halves 4, 1 to 5. The total is at most 64, so it cannot
    // overflow a byte.
    x = x - ((x >> 1) & 0x5555555555555555ull);
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return (x * 0x0101010101010101ull) >> 56;
}

// A half-open range of samples that is called as a read of its own. Sub-tag 0 is the read itself
// and higher ones are its parts. split_point is the first sample of the range, or -1 for a range
// that did not come from a split.
struct Segment {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint32_t sub_tag = 0;
    std::int32_t split_point = -1;
};

// Median and median absolute deviation (in pA) of the segment's first samples.
std::pair<float, float> scaling_of(const IncomingRead& read, const std::int16_t* samples, std::size_t count) {
    std::array<float, SCALING_PREFIX_SAMPLES> storage;
    // A short segment uses what it has. An empty one has to return early, because there would be
    // no middle element to read.
    const std::size_t size = std::min(count, SCALING_PREFIX_SAMPLES);
    if (size == 0) {
        return {0.0f, 0.0f};
    }
    float* const values = storage.data();
    for (std::size_t i = 0; i < size; ++i) {
        values[i] = (static_cast<float>(samples[i]) + read.daq_offset) * read.daq_scaling;
    }
    // For an even count this is the upper of the two middle values. The values 1, 2, 3 and 10 give
    // the median 3; their deviations 2, 1, 0 and 7 then give 2 at the same position.
    float* const middle = values + size / 2;
    std::nth_element(values, middle, values + size);
    const float median = *middle;
    // The selection above has reordered the values, which does not matter here, as each one is
    // replaced by its distance from the median. The median was copied out beforehand because this
    // loop overwrites its place as well.
    for (std::size_t i = 0; i < size; ++i) {
        values[i] = std::abs(values[i] - median);
    }
    std::nth_element(values, middle, values + size);
    return {median, *middle};
}

// Derives one or two alignments from bits of the seed and stores them as a table, as SAM text and,
// if asked for, as BED lines. The metadata must already hold strand_id, and the sequence and
// qualities must not have been moved into the datasets yet.
void add_alignments(ReadHolder& called, const std::string& sequence, const std::string& qstring,
                    std::uint64_t steps, std::uint64_t seed, const CallingOptions& options) {
    const std::string& name = value_of<std::string>(called.metadata, "strand_id");
    const std::uint64_t length = sequence.size();
    const std::size_t count = (seed % 3 == 0) ? 2 : 1;  // some reads get a secondary alignment
    DataTable table = ReadAlignmentHelper::create_alignment_table(count);
    std::string sam_text;
    std::string bed_text;
    for (std::size_t i = 0; i < count; ++i) {
        // Numbers run from 1 to STAND_IN_GENOME_COUNT, the names that stand_in_index_header lists.
        // Adding i puts a secondary alignment on the next genome, going back to 1 after the last.
        const std::string genome = STAND_IN_GENOME_PREFIX + std::to_string(1 + ((seed >> 8) + i) % STAND_IN_GENOME_COUNT);
        // Seed bit 4 sets the direction of the first alignment and bit 5 that of the second, so
        // the two can differ.
        const bool reverse = ((seed >> (4 + i)) & 1) != 0;
        const bool secondary = i == 1;
        // Starting in the first half of the genome leaves at least half of its length for the
        // alignment. Both alignments use the same start.
        const std::int32_t start = static_cast<std::int32_t>((seed >> 16) % (STAND_IN_GENOME_LENGTH / 2));
        // A read that would run past the genome's end is cut there, so GenomeEnd stays within the
        // length given in the index header. The bases cut off return as a soft clip in the CIGAR.
        const std::int32_t aligned = static_cast<std::int32_t>(
                std::min<std::uint64_t>(length, static_cast<std::uint64_t>(STAND_IN_GENOME_LENGTH - start)));
        const std::int32_t end = start + aligned;

        ReadAlignmentHelper::write_genome(table, i, genome);
        table.view_field<std::uint8_t>("Direction")[i] = static_cast<std::uint8_t>(reverse ? '-' : '+');
        table.view_field<std::int32_t>("GenomeStart")[i] = start;
        table.view_field<std::int32_t>("GenomeEnd")[i] = end;
        table.view_field<std::int32_t>("StrandStart")[i] = 0;
        table.view_field<std::int32_t>("StrandEnd")[i] = aligned;
        table.view_field<std::int32_t>("NumEvents")[i] = static_cast<std::int32_t>(steps);
        table.view_field<std::int32_t>("NumAligned")[i] = aligned;
        // One base in twenty counts as wrong, in line with the fixed identity of 0.95: 1000
        // aligned bases give 950 correct ones. The integer division makes fewer than 20 bases all
        // correct.
        table.view_field<std::int32_t>("NumCorrect")[i] = aligned - aligned / 20;
        table.view_field<float>("Coverage")[i] = length == 0 ? 0.0f : static_cast<float>(aligned) / static_cast<float>(length);
        table.view_field<float>("Identity")[i] = 0.95f;
        table.view_field<float>("Accuracy")[i] = 0.95f;
        table.view_field<std::int32_t>("StrandScore")[i] = 2 * aligned;
        table.view_field<std::int32_t>("BedHits")[i] = options.bed ? 1 : 0;
        table.view_field<std::int32_t>("MappingQuality")[i] = secondary ? 0 : 60;
        table.view_field<std::uint8_t>("IsSecondary")[i] = secondary ? 1 : 0;

        // A SAM record of the alignment: reverse alignments carry the reverse
        // complement, secondary ones no sequence.
        std::string cigar = std::to_string(aligned) + "M";
        // SAM wants the CIGAR to account for the whole sequence, so unaligned bases are added as a
        // soft clip: 1000 bases with 900 aligned give 900M100S.
        if (static_cast<std::uint64_t>(aligned) < length) {
            cigar += std::to_string(length - static_cast<std::uint64_t>(aligned)) + "S";
        }
        std::string seq = secondary ? "*" : sequence;
        std::string qual = secondary ? "*" : qstring;
        if (reverse && !secondary) {
            std::reverse(seq.begin(), seq.end());
            std::transform(seq.begin(), seq.end(), seq.begin(), complement);
            // Each quality has to stay with its base, so the qualities are turned round together
            // with the sequence.
            std::reverse(qual.begin(), qual.end());
        }
        // The SAM flag bits: 16 for the reverse strand and 256 for a secondary alignment, so a
        // read with both gets 272.
        const int flag = (reverse ? 16 : 0) | (secondary ? 256 : 0);
        // The newline goes between records and not after the last, so the text has no empty line
        // at its end.
        if (!sam_text.empty()) {
            sam_text += '\n';
        }
        // SAM counts positions from 1, while the table and the BED lines count from 0: a start of
        // 99 is written as 100 here and as 99 there. An alignment of no bases has no CIGAR, which
        // SAM writes as a star.
        sam_text += name + '\t' + std::to_string(flag) + '\t' + genome + '\t' + std::to_string(start + 1) + '\t' +
                    (secondary ? "0" : "60") + '\t' + (aligned == 0 ? "*" : cigar) + "\t*\t0\t0\t" + seq + '\t' +
                    qual;
        if (options.bed) {
            if (!bed_text.empty()) {
                bed_text += '\n';
            }
            bed_text += genome + '\t' + std::to_string(start) + '\t' + std::to_string(end) + "\tstand_in_region_" +
                        std::to_string(i + 1) + "\t0\t" + (reverse ? '-' : '+');
        }
    }
    called.datasets[dataset::align_results].own(std::move(table));
    called.metadata.insert("alignment_sam_record", sam_text);
    // Without BED lines the key is left out altogether, so a lookup tells "not asked for" from an
    // empty text.
    if (!bed_text.empty()) {
        called.metadata.insert("alignment_bed_lines", bed_text);
    }
    // Gets nothing but the read holder, so the table has to be among its datasets by now.
    ReadAlignmentHelper::copy_alignment_results_to_metadata(called);
}

// Only the barcode number and the overall score follow the seed, the score from 80 to 99; the
// other values are constants. The presence of barcode_kit is what later makes append_called_block
// write a barcoding table.
void add_barcoding(ReadHolder& called, std::uint64_t seed, const CallingOptions& options) {
    Metadata& m = called.metadata;
    const int barcode = static_cast<int>(seed % 12) + 1;
    // Padded to two digits: seed % 12 = 4 gives "05", and 11 gives "12".
    const std::string number = (barcode < 10 ? "0" : "") + std::to_string(barcode);
    m.insert("barcode_kit", options.barcode_kit);
    m.insert("barcode_arrangement", "barcode" + number);
    m.insert("barcode_variant", std::string("var1"));
    m.insert<float>("barcode_score", 80.0f + static_cast<float>(seed % 20));
    m.insert<std::int32_t>("trim_front", 60);
    m.insert<std::int32_t>("trim_rear", 40);
    m.insert<float>("barcode_front_score", 81.5f);
    m.insert<std::int32_t>("barcode_front_begin_index", 5);
    m.insert<std::int32_t>("barcode_front_foundseq_length", 24);
    m.insert<float>("barcode_rear_score", 78.25f);
    m.insert<std::int32_t>("barcode_rear_end_index", 120);
    m.insert<std::int32_t>("barcode_rear_foundseq_length", 24);
}

// The length is counted in bases, and the tail is 10 to 99 long. With seed % 90 = 25 and 400 bases
// the tail is 35, the anchor 200 and the first range 100 to 135. The second range is marked as
// absent by -1.
void add_poly_tail(ReadHolder& called, std::uint64_t seed, std::uint64_t length) {
    Metadata& m = called.metadata;
    const auto tail = static_cast<std::int32_t>(10 + seed % 90);
    m.insert<std::int32_t>("poly_tail_length", tail);
    m.insert<std::int64_t>("poly_tail_anchor", static_cast<std::int64_t>(length / 2));
    m.insert<std::int64_t>("poly_tail_start_1", static_cast<std::int64_t>(length / 4));
    m.insert<std::int64_t>("poly_tail_end_1", static_cast<std::int64_t>(length / 4) + tail);
    m.insert<std::int64_t>("poly_tail_start_2", -1);
    m.insert<std::int64_t>("poly_tail_end_2", -1);
}

// Calls the samples [segment.begin, segment.end) as one read.
ReadHolder call_segment(const IncomingRead& read, const std::int16_t* samples, const Segment& segment,
                        const std::string& strand_id, std::uint64_t salt, const CallingOptions& options) {
    const std::int16_t* first = samples + segment.begin;
    const std::uint64_t length = segment.end - segment.begin;
    // A stride of zero in the options is taken as 1, because the step counts below divide by it.
    const std::uint64_t stride = std::max<std::uint32_t>(options.model_stride, 1);

    // The salt keeps apart calls that start from the same samples, such as a read and its duplex
    // read. Tags and ids do not enter directly, so equal samples, length and salt give the same
    // bases under any read id.
    std::uint64_t seed = fnv1a(0xcbf29ce484222325ull, length);
    seed = fnv1a(seed, salt);
    for (std::size_t i = 0; i < std::min<std::uint64_t>(length, SEED_PREFIX_SAMPLES); ++i) {
        // Without the cast to 16 unsigned bits a negative sample would be widened with sign bits;
        // as it is, -1 enters the hash as 65535.
        seed = fnv1a(seed, static_cast<std::uint16_t>(first[i]));
    }
    Random random(seed);

    // One twentieth of the samples counts as trimmed, and the moves cover what is left: 4000
    // samples at stride 5 give 200 trimmed samples and 760 steps.
    const std::uint64_t trimmed = length / 20;
    const std::uint64_t steps = (length - trimmed) / stride;

    // A base at every step whose random bit is set (and at the first step),
    // written eight steps at a time.
    std::vector<std::uint8_t> moves(steps);
    std::uint8_t* move = moves.data();
    std::uint64_t bases = 0;
    for (std::uint64_t i = 0; i < steps; i += 64) {
        // Bit 0 is forced at the very first step, so a read with at least one step has at least
        // one base, and base 0 sits at entry 0 of the move table, as move_range takes for granted.
        std::uint64_t bits = random.next() | (i == 0 ? 1 : 0);
        const std::uint64_t n = std::min<std::uint64_t>(64, steps - i);
        // Bits beyond the last step have to go before they are counted, or there would be more
        // bases than set moves. The test also avoids a shift by 64, which C++ leaves undefined.
        // With 3 steps left the mask is binary 111.
        if (n < 64) {
            bits &= (std::uint64_t{1} << n) - 1;
        }
        bases += count_bits(bits);
        if (n == 64) {
            std::uint64_t spread[8];
            for (unsigned j = 0; j < 8; ++j) {
                spread[j] = MOVE_BYTES.bytes[(bits >> (8 * j)) & 0xff];
            }
            std::memcpy(move + i, spread, sizeof(spread));
            continue;
        }
        // The tail is copied in pieces of at most eight bytes, cut to what is left, so that
        // nothing is written behind the vector: 13 remaining steps are written as 8 bytes and then
        // 5.
        for (std::uint64_t j = 0; j < n; j += 8) {
            const std::uint64_t spread = MOVE_BYTES.bytes[(bits >> j) & 0xff];
            std::memcpy(move + i + j, &spread, static_cast<std::size_t>(std::min<std::uint64_t>(8, n - j)));
        }
    }

    // Bases and qualities are a stretch of a fixed random pool, chosen by the
    // seed: copying is all that grows with the read.
    const BasePool& pool = base_pool();
    // Drawn from the same generator after the moves, so the offset depends on the number of
    // 64-step groups as well as on the seed.
    const std::uint64_t offset = random.next() % BasePool::SIZE;
    std::string sequence;
    std::string qstring;
    sequence.reserve(bases);
    qstring.reserve(bases);
    std::uint64_t qscore_sum = 0;
    // Reads on from the pool's start when its end is reached. Offset 262000 with 500 bases takes
    // 144 from the end and 356 from the beginning. A read longer than the pool goes round more
    // than once.
    for (std::uint64_t done = 0; done < bases;) {
        const std::uint64_t at = (offset + done) % BasePool::SIZE;
        const std::uint64_t n = std::min(bases - done, BasePool::SIZE - at);
        sequence.append(pool.bases.data() + at, static_cast<std::size_t>(n));
        qstring.append(pool.qualities.data() + at, static_cast<std::size_t>(n));
        // The difference of two running sums is the total quality of the stretch, so the mean
        // needs no pass over the single bases.
        qscore_sum += pool.qscore_sums[at + n] - pool.qscore_sums[at];
        done += n;
    }
    const auto [median, mad] = scaling_of(read, first, length);

    ReadHolder called;
    called.read_tag = read.read_tag;
    called.sub_tag = segment.sub_tag;
    Metadata& m = called.metadata;
    m.insert("read_id", read.read_id);
    m.insert("strand_id", strand_id);
    m.insert<bool>("is_duplex_parent", false);
    m.insert<std::uint64_t>("duration", length);
    // A part starts later than its read by its first sample, so the parts of a split read follow
    // one another in time.
    m.insert<std::uint64_t>("start_time", read.start_time + segment.begin);
    m.insert<std::uint64_t>("num_veltor_events", read.num_veltor_events);
    m.insert("basecall_type", std::string("1d"));
    m.insert("model_version_id", options.model_version_id);
    m.insert("modbase_model_version_id", std::string(options.modified_bases ? MODBASE_MODEL_VERSION_ID : ""));
    // A plain mean of the Phred values, thus between 5 and 36. A segment too short for a single
    // step has no bases and gets 0 instead of a division by zero.
    m.insert<float>("mean_qscore", bases == 0 ? 0.0f : static_cast<float>(qscore_sum) / static_cast<float>(bases));
    m.insert<std::uint64_t>("model_stride", stride);
    m.insert<float>("median", median);
    m.insert<float>("med_abs_dev", mad);
    m.insert<std::uint64_t>("trimmed_samples", trimmed);
    m.insert<std::int32_t>("split_point", segment.split_point);
    if (options.poly_tail) {
        add_poly_tail(called, seed, bases);
    }
    // Without the poly-tail option the orientation is unknown, "?"; with it the lowest seed bit
    // decides. orientation_value turns the three texts into 0, 1 and -1.
    m.insert("strand_orientation", std::string(options.poly_tail ? ((seed & 1) != 0 ? "-" : "+") : "?"));
    m.insert<std::uint64_t>("trimmed_duration", length - trimmed);
    // Counts the steps of the whole segment, while trimmed_events counts those after trimming and
    // equals the size of the move table: 800 and 760 for 4000 samples at stride 5.
    m.insert<std::uint64_t>("num_events", length / stride);
    m.insert<std::uint64_t>("trimmed_events", (length - trimmed) / stride);
    m.insert<std::uint64_t>("sequence_length", bases);
    m.insert<float>("scaling_median", median);
    m.insert<float>("scaling_med_abs_dev", mad);
    m.insert("scaling_version", std::string(SCALING_VERSION));
    if (!options.barcode_kit.empty()) {
        add_barcoding(called, seed, options);
    }
    // Has to come before the sequence and qualities are moved into the datasets at the end. A read
    // without bases has nothing to align and gets no table.
    if (options.alignment && bases > 0) {
        add_alignments(called, sequence, qstring, steps, seed, options);
    }

    if (options.modified_bases) {
        // Canonical bases are certain; a C is 5mC with a random probability.
        std::vector<std::uint8_t> probs(bases * MODBASE_COLUMNS, 0);
        for (std::uint64_t i = 0; i < bases; ++i) {
            // One row per base, with the columns in the order of MODBASE_ALPHABET. The entries of
            // a row add up to 255, whichever base it belongs to.
            std::uint8_t* row = probs.data() + i * MODBASE_COLUMNS;
            switch (sequence[i]) {
            case 'A': row[0] = 255; break;
            // The low byte of a fresh draw is the value for m, and C gets the remainder: a draw of
            // 40 leaves 215 for C. row[2] must be set first, as row[1] is computed from it.
            case 'C': row[2] = static_cast<std::uint8_t>(random.next()); row[1] = static_cast<std::uint8_t>(255 - row[2]); break;
            case 'G': row[3] = 255; break;
            default: row[4] = 255; break;
            }
        }
        m.insert("base_mod_alphabet", std::string(MODBASE_ALPHABET));
        m.insert("base_mod_long_names", std::string(MODBASE_LONG_NAMES));
        m.insert("base_mod_context", std::string(MODBASE_CONTEXT));
        called.datasets[dataset::base_mod_probs].own(std::move(probs), bases, MODBASE_COLUMNS);
    }
    // From here on the local strings and moves are emptied by the move, so whatever reads them has
    // to stand above.
    called.datasets[dataset::sequence].own(std::move(sequence));
    called.datasets[dataset::qstring].own(std::move(qstring));
    called.datasets[dataset::movement].own(std::move(moves));
    return called;
}

// The string slice [first, first + count) of a text dataset.
StringOffset text_slice(flatbuffers::FlatBufferBuilder& builder, const ReadHolder& read, dataset key,
                        std::uint64_t first, std::uint64_t count) {
    const std::string& text = read.datasets.at(key).view_string();
    // Clamps the range to the text, because callers ask for a full block's share even at the end:
    // of 1000 characters, a slice of 300 from 900 yields the last 100, and a start beyond the end
    // yields an empty string.
    first = std::min<std::uint64_t>(first, text.size());
    count = std::min<std::uint64_t>(count, text.size() - first);
    return builder.CreateString(text.data() + first, count);
}

// The move-table entries from the step of base `first` to the step of base
// `first + count` (the last block takes the rest).
std::pair<std::uint64_t, std::uint64_t> move_range(const std::uint8_t* moves, std::uint64_t size, std::uint64_t first,
                                                   std::uint64_t count, std::uint64_t bases) {
    // The step of a base counted from 0 is where the running sum of moves reaches base + 1. With
    // moves 1 0 1 1 0 1, base 2 is at entry 3 and base 3 at entry 5, so a block holding base 2
    // alone takes entries 3 and 4.
    const auto step_of_base = [&](std::uint64_t base) {
        if (base == 0) {
            return std::uint64_t{0};
        }
        std::uint64_t seen = 0;
        for (std::uint64_t i = 0; i < size; ++i) {
            seen += moves[i];
            if (seen == base + 1) {
                return i;
            }
        }
        return size;
    };
    const std::uint64_t begin = step_of_base(first);
    // Ending the last block at the table's size keeps the trailing steps without a base, so the
    // blocks together cover the whole table without a gap.
    const std::uint64_t end = first + count >= bases ? size : step_of_base(first + count);
    return {begin, end};
}

// These faults show only in a further block: first_called_reply leaves them pending, and
// next_called_reply takes them.
bool is_next_block_fault(CalledBlockFault fault) {
    return fault == CalledBlockFault::next_block_without_called_block ||
           fault == CalledBlockFault::next_block_without_sequence;
}

// These faults need a batch to show, so first_called_reply sends one for them even if reads are
// otherwise returned singly, provided the next read fits one block.
bool is_batch_fault(CalledBlockFault fault) {
    return fault == CalledBlockFault::duplicate_in_batch || fault == CalledBlockFault::batch_not_completed ||
           fault == CalledBlockFault::batch_without_reads;
}

// Any text other than the two signs, "?" among them, gives 0.
std::int32_t orientation_value(const std::string& text) {
    return text == "+" ? 1 : text == "-" ? -1 : 0;
}

// One called ReadBlockData of `read`: block 0 carries every called value,
// a further block only its share of the sequence, qualities, moves and
// probabilities.
flatbuffers::Offset<tarpon_ipc::ReadBlockData> append_called_block(
        flatbuffers::FlatBufferBuilder& builder, const ReadHolder& read, std::uint32_t block_index,
        std::uint32_t num_blocks, std::uint64_t first_base, std::uint64_t num_bases, bool with_moves,
        CalledBlockFault fault, std::uint32_t read_tag) {
    using Fault = CalledBlockFault;
    const Metadata& m = read.metadata;
    const bool first_block = block_index == 0;
    const std::uint64_t bases = value_of<std::uint64_t>(m, "sequence_length");

    // FlatBuffers does not allow a string, vector or table to be started inside an open table, so
    // the parts are written before the ReadBlockDataBuilder is opened. An offset left at its
    // default leaves the field out of the message, which is how the faults about missing fields
    // work.
    StringOffset sequence;
    StringOffset qstring;
    if (!(fault == Fault::missing_sequence || (!first_block && fault == Fault::next_block_without_sequence))) {
        sequence = text_slice(builder, read, dataset::sequence, first_base, num_bases);
    }
    if (fault != Fault::missing_qstring) {
        qstring = text_slice(builder, read, dataset::qstring, first_base, num_bases);
    }

    flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> moves;
    std::uint64_t num_moves = 0;
    if (with_moves) {
        const auto found = read.datasets.find(dataset::movement);
        if (found != read.datasets.end()) {
            const auto all = found->second.view_array<std::uint8_t>();
            const auto [begin, end] = move_range(all.data, all.size, first_base, num_bases, bases);
            // The first block announces the whole move table, so that the
            // client reserves it once; a further block counts its own share.
            num_moves = first_block ? all.size : end - begin;
            moves = builder.CreateVector(all.data + begin, static_cast<std::size_t>(end - begin));
        }
    }

    flatbuffers::Offset<tarpon_ipc::BaseModData> base_mod;
    if (const auto found = read.datasets.find(dataset::base_mod_probs); found != read.datasets.end()) {
        const auto probs = found->second.view_array<std::uint8_t>();
        const std::uint64_t cols = found->second.cols;
        // Clamped because the last block is asked for a full share: with 1000 bases, a share of
        // 300 from base 900 becomes rows 900 to 1000, that is 500 bytes at five columns.
        const std::uint64_t row_begin = std::min(first_base, bases);
        const std::uint64_t row_end = std::min(first_base + num_bases, bases);
        std::uint64_t begin = row_begin * cols;
        std::uint64_t end = row_end * cols;
        // Takes one byte off, so the length is no longer a multiple of the columns. An empty range
        // stays as it is, because begin must not exceed end.
        if (fault == Fault::modbase_too_few_bytes && end > begin) {
            --end;
        }
        flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> probabilities;
        if (fault != Fault::modbase_without_probabilities) {
            if (fault == Fault::modbase_too_many_bytes) {
                // The extra byte has to lie directly behind the others in one vector, hence the
                // copy instead of a pointer into the dataset.
                std::vector<std::uint8_t> more(probs.data + begin, probs.data + end);
                more.push_back(0);
                probabilities = builder.CreateVector(more);
            } else {
                probabilities = builder.CreateVector(probs.data + begin, static_cast<std::size_t>(end - begin));
            }
        }
        const auto alphabet = fault == Fault::modbase_without_alphabet
                                      ? StringOffset()
                                      : builder.CreateString(value_of<std::string>(m, "base_mod_alphabet"));
        const auto long_names = builder.CreateString(value_of<std::string>(m, "base_mod_long_names"));
        const auto context = builder.CreateString(value_of<std::string>(m, "base_mod_context"));
        base_mod = tarpon_ipc::CreateBaseModData(builder, alphabet, long_names, context, probabilities);
    }

    const std::string& strand_id_text = value_of<std::string>(m, "strand_id");
    const auto strand_id = fault == Fault::missing_strand_id ? StringOffset() : builder.CreateString(strand_id_text);
    const auto stride = static_cast<std::uint32_t>(value_of<std::uint64_t>(m, "model_stride"));
    const auto duration = static_cast<std::uint32_t>(value_of<std::uint64_t>(m, "duration"));

    if (!first_block) {
        flatbuffers::Offset<tarpon_ipc::CalledBlockData> called;
        if (fault != Fault::next_block_without_called_block) {
            called = tarpon_ipc::CreateCalledBlockData(builder, static_cast<std::uint32_t>(num_moves),
                                                       static_cast<std::uint32_t>(num_bases), 0, 0, 0, stride, 0,
                                                       sequence, qstring, 0, 0, moves, base_mod);
        }
        tarpon_ipc::ReadBlockDataBuilder block(builder);
        // Type 3 marks a further called block and type 2, used below, the first. Raw blocks
        // differ: check_block ties type 0 to block index 0.
        block.add_block_type(3);
        block.add_read_tag(read_tag);
        block.add_block_index(block_index);
        block.add_num_blocks(num_blocks);
        block.add_duration(duration);
        block.add_called_block(called);
        block.add_sub_tag(static_cast<std::uint32_t>(read.sub_tag));
        block.add_strand_id(strand_id);
        return block.Finish();
    }

    const auto basecall_type =
            fault == Fault::missing_basecall_type ? StringOffset() : builder.CreateString(value_of<std::string>(m, "basecall_type"));
    const auto model_version_id = fault == Fault::missing_model_version_id
                                          ? StringOffset()
                                          : builder.CreateString(value_of<std::string>(m, "model_version_id"));
    const auto modbase_model_version_id = builder.CreateString(value_of<std::string>(m, "modbase_model_version_id"));

    flatbuffers::Offset<tarpon_ipc::ScalingData> scaling;
    // The median decides whether a scaling table is written. Once it is there, the deviation must
    // be too, or value_of throws; the version may be missing.
    if (const auto* median = find_value<float>(m, "scaling_median")) {
        const auto* version = find_value<std::string>(m, "scaling_version");
        scaling = tarpon_ipc::CreateScalingData(builder, *median, value_of<float>(m, "scaling_med_abs_dev"),
                                                version != nullptr ? builder.CreateString(*version) : StringOffset());
    }
    flatbuffers::Offset<tarpon_ipc::BarcodeArrangementResults> barcoding;
    if (m.exists("barcode_kit")) {
        barcoding = ipc_tools::append_barcoding_arrangements(builder, read);
    }
    flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<tarpon_ipc::AlignmentResults>>> alignments;
    if (fault == Fault::genome_name_too_long && ReadAlignmentHelper::read_holder_contains_alignment_data(read)) {
        // A first cell filled to its last byte, without a terminator, reads as
        // a name of 253 characters: one more than a client can store.
        DataTable table = ReadAlignmentHelper::create_alignment_table_from_read_holder(read);
        ReadAlignmentHelper::write_genome(table, 0, std::string(ReadAlignmentHelper::MAX_GENOME_NAME_LENGTH, 'g'));
        table.data[table.fields.at(table.index.at("Genome")).offset + ReadAlignmentHelper::MAX_GENOME_NAME_LENGTH] = 'g';
        // The spoilt table goes into a holder of its own, because the read is const and its real
        // alignments have to stay as they were called.
        ReadHolder spoilt;
        spoilt.metadata = read.metadata;
        spoilt.datasets[dataset::align_results].own(std::move(table));
        alignments = ipc_tools::append_alignment_results(builder, spoilt);
    } else {
        alignments = ipc_tools::append_alignment_results(builder, read);
    }
    flatbuffers::Offset<tarpon_ipc::PolyTailData> poly_tail;
    // poly_tail_length stands for the whole group: if it is present and one of the other five
    // values is not, value_of throws.
    if (m.exists("poly_tail_length")) {
        poly_tail = tarpon_ipc::CreatePolyTailData(
                builder, value_of<std::int32_t>(m, "poly_tail_length"), value_of<std::int64_t>(m, "poly_tail_anchor"),
                value_of<std::int64_t>(m, "poly_tail_start_1"), value_of<std::int64_t>(m, "poly_tail_end_1"),
                value_of<std::int64_t>(m, "poly_tail_start_2"), value_of<std::int64_t>(m, "poly_tail_end_2"));
    }
    StringOffset umi;
    if (const auto* text = find_value<std::string>(m, "umi_tag_sequence")) {
        umi = builder.CreateString(*text);
    }
    const auto trimmed = static_cast<std::uint32_t>(value_of<std::uint64_t>(m, "trimmed_samples"));
    // 2 lies just outside the values -1, 0 and 1 that orientation_value gives.
    const std::int32_t orientation = fault == Fault::bad_orientation
                                             ? 2
                                             : orientation_value(value_of<std::string>(m, "strand_orientation"));

    flatbuffers::Offset<tarpon_ipc::CalledBlockData> called;
    if (fault != Fault::missing_called_block) {
        // The spoilt counts alter just the announced numbers, while the vectors in the message
        // keep their true size. In the same way trimmed_above_duration claims one sample more than
        // the read has, the smallest excess possible.
        called = tarpon_ipc::CreateCalledBlockData(
                builder, fault == Fault::num_moves_beyond_message ? LARGEST_COUNT : static_cast<std::uint32_t>(num_moves),
                fault == Fault::sequence_length_beyond_message ? LARGEST_COUNT : static_cast<std::uint32_t>(bases),
                value_of<float>(m, "mean_qscore"), value_of<float>(m, "median"), value_of<float>(m, "med_abs_dev"),
                fault == Fault::zero_stride ? 0 : stride,
                fault == Fault::trimmed_above_duration ? duration + 1 : trimmed, sequence, qstring, basecall_type,
                scaling, moves, base_mod, barcoding, alignments, model_version_id, modbase_model_version_id,
                orientation, umi, poly_tail);
    }

    const auto read_id = builder.CreateString(value_of<std::string>(m, "read_id"));
    StringOffset duplex_strand_1;
    StringOffset duplex_strand_2;
    // call_complete sets the two strands on the duplex read it makes, so other reads go out
    // without them.
    if (const auto* text = find_value<std::string>(m, "duplex_strand_1")) {
        duplex_strand_1 = builder.CreateString(*text);
    }
    if (const auto* text = find_value<std::string>(m, "duplex_strand_2")) {
        duplex_strand_2 = builder.CreateString(*text);
    }

    tarpon_ipc::ReadBlockDataBuilder block(builder);
    block.add_block_type(2);
    block.add_read_tag(read_tag);
    block.add_block_index(0);
    block.add_num_blocks(num_blocks);
    block.add_duration(fault == Fault::zero_duration ? 0 : duration);
    block.add_read_id(read_id);
    block.add_called_block(called);
    block.add_sub_tag(static_cast<std::uint32_t>(read.sub_tag));
    block.add_strand_id(strand_id);
    block.add_start_time(value_of<std::uint64_t>(m, "start_time"));
    block.add_num_veltor_events(value_of<std::uint64_t>(m, "num_veltor_events"));
    block.add_duplex_strand_1(duplex_strand_1);
    block.add_duplex_strand_2(duplex_strand_2);
    block.add_is_duplex_parent(value_of<bool>(m, "is_duplex_parent"));
    block.add_split_point(value_of<std::int32_t>(m, "split_point"));
    return block.Finish();
}

// Room for the block's texts, moves and probabilities plus the fixed fields.
std::size_t block_capacity(const ReadHolder& read, std::uint64_t num_bases, bool first_block) {
    // Only the builder's starting size, not a limit: FlatBufferBuilder grows when needed, at the
    // price of copying what it holds. For 1000 bases it starts with 1024 + 8000 = 9024 bytes.
    std::size_t capacity = 1024 + 8 * static_cast<std::size_t>(num_bases);
    if (first_block) {
        // The alignment texts grow with the read rather than with the block's share of bases, and
        // travel in the first block alone, so they are added just there.
        for (const char* key : {"alignment_sam_record", "alignment_bed_lines"}) {
            if (const auto* text = find_value<std::string>(read.metadata, key)) {
                capacity += text->size() + 512;
            }
        }
    }
    return capacity;
}

ipc_tools::Message finish_block(flatbuffers::FlatBufferBuilder& builder,
                                flatbuffers::Offset<tarpon_ipc::ReadBlockData> block, const std::string& client_id) {
    // The root has to be finished before the builder's buffer can be used as a message, hence the
    // order of these two lines.
    ipc_tools::finish_message_data(builder, client_id, tarpon_ipc::Content_ReadBlockData, block.Union());
    return ipc_tools::Message(builder);
}

ipc_tools::Message simple_reply(ipc_tools::MessageType kind, const std::string& client_id, std::uint32_t value,
                                const std::string& text = std::string()) {
    return ipc_tools::Message(kind, client_id, value, text);
}

std::string tag_text(std::uint32_t tag) {
    return "Read tag " + std::to_string(tag) + ": ";
}

}  // namespace

// Lists one @SQ line for each genome name that add_alignments can choose, with the length its
// positions stay within, so the header and the SAM records fit together.
std::string stand_in_index_header() {
    std::string header;
    for (std::uint32_t i = 1; i <= STAND_IN_GENOME_COUNT; ++i) {
        header += "@SQ\tSN:" + std::string(STAND_IN_GENOME_PREFIX) + std::to_string(i) + "\tLN:" +
                  std::to_string(STAND_IN_GENOME_LENGTH) + "\n";
    }
    return header;
}

// Copies the texts, so the result stays valid after the message is gone. The samples are not
// copied: accept_block collects them in read.samples, and whole reads pass a pointer into the
// message instead. An absent id becomes an empty string.
IncomingRead incoming_read_fields(const tarpon_ipc::ReadBlockData& block) {
    IncomingRead read;
    read.read_tag = block.read_tag();
    read.sub_tag = block.sub_tag();
    read.read_id = block.read_id() != nullptr ? block.read_id()->str() : std::string();
    read.strand_id = block.strand_id() != nullptr ? block.strand_id()->str() : std::string();
    read.duration = block.duration();
    read.daq_offset = block.daq_offset();
    read.daq_scaling = block.daq_scaling();
    read.sampling_rate = block.sampling_rate();
    read.start_time = block.start_time();
    read.num_veltor_events = block.num_veltor_events();
    if (const auto* pairing = block.duplex_pairing()) {
        read.has_duplex_pairing = true;
        read.channel = pairing->channel();
        read.mux = pairing->mux();
        read.run_id = pairing->run_id() != nullptr ? pairing->run_id()->str() : std::string();
    }
    if (block.sequencing_kit() != nullptr) {
        read.sequencing_kit = block.sequencing_kit()->str();
    }
    if (block.flow_cell_product_code() != nullptr) {
        read.flow_cell_product_code = block.flow_cell_product_code()->str();
    }
    if (block.end_reason() != nullptr) {
        read.end_reason = block.end_reason()->str();
    }
    read.split_point = block.split_point();
    read.num_blocks = block.num_blocks();
    return read;
}

// Calls the read whole, or as split_parts + 1 nearly equal pieces. The entry with sub-tag 0 stands
// last in the result; call_complete finds the read with back(), and the outstanding count relies
// on the parts being queued before it.
std::vector<ReadHolder> call_read(const IncomingRead& read, const std::int16_t* samples, std::size_t num_samples,
                                  const CallingOptions& options) {
    const std::uint64_t stride = std::max<std::uint32_t>(options.model_stride, 1);
    std::vector<Segment> segments;
    const std::uint64_t pieces = std::uint64_t{options.split_parts} + 1;
    // Below the minimum the read is not split at all. At stride 5 a piece needs 80 samples, so
    // three pieces need 240; with 239 the division gives 79 and the read stays whole.
    if (options.split_parts > 0 && num_samples / pieces >= MIN_SEGMENT_STEPS * stride) {
        for (std::uint64_t k = 0; k < pieces; ++k) {
            Segment segment;
            // Multiplying before dividing lets each range begin where the one before it ended and
            // lose no sample: 10000 samples in three pieces become 0 to 3333, 3333 to 6666 and
            // 6666 to 10000.
            segment.begin = static_cast<std::size_t>(num_samples * k / pieces);
            segment.end = static_cast<std::size_t>(num_samples * (k + 1) / pieces);
            segment.sub_tag = static_cast<std::uint32_t>(k);
            segment.split_point = static_cast<std::int32_t>(segment.begin);
            segments.push_back(segment);
        }
    } else {
        segments.push_back(Segment{0, num_samples, 0, -1});
    }

    std::vector<ReadHolder> called;
    called.reserve(segments.size());
    // The parts first, the read (sub-tag 0) last.
    for (std::size_t k = 1; k <= segments.size(); ++k) {
        // The modulo visits three segments in the order 1, 2, 0, and a single segment as 1 % 1 =
        // 0.
        const Segment& segment = segments[k % segments.size()];
        // The read itself keeps the strand id the client sent, while part 1 gets "_part1" behind
        // it, so that each called entry can be asked for by its own id.
        const std::string strand_id =
                segment.sub_tag == 0 ? read.strand_id : read.strand_id + "_part" + std::to_string(segment.sub_tag);
        called.push_back(call_segment(read, samples, segment, strand_id, segment.sub_tag, options));
    }
    return called;
}

// The switch has no default case, which lets a compiler warn about an enumerator without a name;
// the return after it covers values that are no enumerator.
const char* to_string(CalledBlockFault fault) {
    switch (fault) {
// The case label and the text come from one token, so a name cannot drift away from its
// enumerator.
#define TRELLUM_FAULT_NAME(name) \
    case CalledBlockFault::name: return #name;
    TRELLUM_FAULT_NAME(none)
    TRELLUM_FAULT_NAME(unknown_tag)
    TRELLUM_FAULT_NAME(duplicate_in_batch)
    TRELLUM_FAULT_NAME(batch_not_completed)
    TRELLUM_FAULT_NAME(batch_without_reads)
    TRELLUM_FAULT_NAME(missing_called_block)
    TRELLUM_FAULT_NAME(missing_strand_id)
    TRELLUM_FAULT_NAME(missing_sequence)
    TRELLUM_FAULT_NAME(missing_qstring)
    TRELLUM_FAULT_NAME(missing_basecall_type)
    TRELLUM_FAULT_NAME(missing_model_version_id)
    TRELLUM_FAULT_NAME(zero_duration)
    TRELLUM_FAULT_NAME(zero_stride)
    TRELLUM_FAULT_NAME(bad_orientation)
    TRELLUM_FAULT_NAME(trimmed_above_duration)
    TRELLUM_FAULT_NAME(num_moves_beyond_message)
    TRELLUM_FAULT_NAME(sequence_length_beyond_message)
    TRELLUM_FAULT_NAME(modbase_too_few_bytes)
    TRELLUM_FAULT_NAME(modbase_too_many_bytes)
    TRELLUM_FAULT_NAME(modbase_without_probabilities)
    TRELLUM_FAULT_NAME(modbase_without_alphabet)
    TRELLUM_FAULT_NAME(genome_name_too_long)
    TRELLUM_FAULT_NAME(extra_block_claimed)
    TRELLUM_FAULT_NAME(next_block_without_called_block)
    TRELLUM_FAULT_NAME(next_block_without_sequence)
#undef TRELLUM_FAULT_NAME
    }
    return "<unknown>";
}

// Needs no session and changes none: the caller chooses the range of bases and the block numbers.
// It sends the read's own tag, so unknown_tag has no effect here; first_called_reply makes that
// fault by passing another tag.
ipc_tools::Message build_called_block_message(const ReadHolder& read, std::uint32_t block_index,
                                              std::uint32_t num_blocks, std::uint64_t first_base,
                                              std::uint64_t num_bases, bool with_moves, const std::string& client_id,
                                              CalledBlockFault fault) {
    flatbuffers::FlatBufferBuilder builder(block_capacity(read, num_bases, block_index == 0));
    const auto block = append_called_block(builder, read, block_index, num_blocks, first_base, num_bases, with_moves,
                                           fault, static_cast<std::uint32_t>(read.read_tag));
    return finish_block(builder, block, client_id);
}

CallingSession::CallingSession(CallingOptions options) : m_options(std::move(options)) {}

// Adds up the counts instead of taking the map's size, because several reads may be outstanding
// under one tag.
std::size_t CallingSession::reads_outstanding() const {
    std::size_t count = 0;
    for (const auto& entry : m_outstanding) {
        count += entry.second.count;
    }
    return count;
}

// Returns the reason for a refusal, or an empty text if the block is acceptable, and changes
// nothing. Only with `alone` set, for a read in a single block, can the samples be held against
// the duration here; accept_block does it for the others as they gather.
std::string CallingSession::check_block(const tarpon_ipc::ReadBlockData& block, bool alone) const {
    const std::uint32_t tag = block.read_tag();
    if (block.read_id() == nullptr || block.strand_id() == nullptr) {
        return tag_text(tag) + "block without read_id or strand_id.";
    }
    if (block.num_blocks() == 0 || block.block_index() >= block.num_blocks()) {
        return tag_text(tag) + "block " + std::to_string(block.block_index()) + " of " +
               std::to_string(block.num_blocks()) + " blocks.";
    }
    // Type 0 and index 0 have to occur together: type 0 with index 2 is refused, and so is type 1
    // with index 0.
    if ((block.block_type() == 0) != (block.block_index() == 0)) {
        return tag_text(tag) + "block type " + std::to_string(block.block_type()) + " with block index " +
               std::to_string(block.block_index()) + ".";
    }
    if (block.duration() == 0) {
        return tag_text(tag) + "a read without samples.";
    }
    // A block without raw data counts as one with zero samples.
    const std::uint64_t samples = block.raw_data() != nullptr ? block.raw_data()->size() : 0;
    if (alone && samples != block.duration()) {
        return tag_text(tag) + std::to_string(samples) + " samples for a duration of " +
               std::to_string(block.duration()) + ".";
    }
    return std::string();
}

std::string CallingSession::accept_block(const tarpon_ipc::ReadBlockData& block) {
    const std::uint32_t tag = block.read_tag();
    const bool first = block.block_index() == 0 && block.block_type() == 0;
    const bool alone = first && block.num_blocks() == 1;
    std::string reason = check_block(block, alone);
    const std::uint64_t samples = block.raw_data() != nullptr ? block.raw_data()->size() : 0;

    // A read in one block needs no assembly; its samples are used straight from the message
    // without a copy.
    if (reason.empty() && alone) {
        complete_whole(block);
        return reason;
    }
    if (reason.empty() && first) {
        if (samples > block.duration()) {
            reason = tag_text(tag) + "first block holds more samples than the read's duration.";
        } else {
            // A first block restarts the read: the client offers it again after NOT_READY.
            drop_assembly(tag);
            Assembly& assembly = m_assemblies[tag];
            assembly.read = incoming_read_fields(block);
            assembly.next_block = 1;
            // The assembly is charged for the read and for the samples so far, and the same sum is
            // kept in it, so drop_assembly can give back exactly what was added.
            assembly.held_bytes = HELD_BYTES_PER_READ + HELD_BYTES_PER_SAMPLE * samples;
            m_held_bytes += assembly.held_bytes;
            assembly.read.samples.clear();
            // The claimed duration only sizes the buffer as far as the blocks can fill it.
            assembly.read.samples.reserve(static_cast<std::size_t>(
                    std::min<std::uint64_t>(block.duration(), samples * block.num_blocks())));
            if (samples > 0) {
                assembly.read.samples.assign(block.raw_data()->data(), block.raw_data()->data() + samples);
            }
            return reason;
        }
    }
    if (reason.empty()) {
        const auto found = m_assemblies.find(tag);
        if (found == m_assemblies.end()) {
            reason = tag_text(tag) + "block " + std::to_string(block.block_index()) + " without a first block.";
        } else {
            Assembly& assembly = found->second;
            // The collected samples cannot outnumber the duration, since the first block is held
            // against it and each further one against the rest. This keeps the unsigned
            // subtraction below from wrapping.
            std::vector<std::int16_t>& collected = assembly.read.samples;
            // Blocks have to come in sequence without gaps or repeats. Any other index ends in the
            // refusal at the bottom, which throws the assembly away.
            if (block.block_index() != assembly.next_block) {
                reason = tag_text(tag) + "block " + std::to_string(block.block_index()) + " arrived, block " +
                         std::to_string(assembly.next_block) + " expected.";
            } else if (block.num_blocks() != assembly.read.num_blocks || block.duration() != assembly.read.duration ||
                       block.sub_tag() != assembly.read.sub_tag) {
                reason = tag_text(tag) + "block " + std::to_string(block.block_index()) +
                         " disagrees with the first block on num_blocks, duration or sub_tag.";
            } else if (samples > assembly.read.duration - collected.size()) {
                reason = tag_text(tag) + "blocks hold more samples than the read's duration.";
            } else {
                if (samples > 0) {
                    collected.insert(collected.end(), block.raw_data()->data(), block.raw_data()->data() + samples);
                }
                assembly.held_bytes += HELD_BYTES_PER_SAMPLE * samples;
                m_held_bytes += HELD_BYTES_PER_SAMPLE * samples;
                ++assembly.next_block;
                // Further blocks are still to come, so the assembly stays and the empty reason
                // means accepted.
                if (assembly.next_block < assembly.read.num_blocks) {
                    return reason;
                }
                // Too many samples were refused on arrival, so a difference here means the blocks
                // held too few.
                if (collected.size() != assembly.read.duration) {
                    reason = tag_text(tag) + std::to_string(collected.size()) + " samples for a duration of " +
                             std::to_string(assembly.read.duration) + ".";
                } else {
                    // The read is moved out first, because drop_assembly erases the entry that
                    // `assembly` and `collected` refer to. Dropping it before read_complete also
                    // returns the assembly's charge before the finished read is charged, so its
                    // samples are not counted twice.
                    const IncomingRead read = std::move(assembly.read);
                    drop_assembly(tag);
                    read_complete(read, read.samples.data(), read.samples.size());
                    return reason;
                }
            }
        }
    }
    // Refusals end here: what was gathered under this tag is given up, and the client has to begin
    // again with a first block.
    drop_assembly(tag);
    return reason;
}

// Does nothing for a tag without an assembly, since accept_block calls it for each new first block
// and each refusal without looking first.
void CallingSession::drop_assembly(std::uint32_t read_tag) {
    const auto found = m_assemblies.find(read_tag);
    if (found != m_assemblies.end()) {
        m_held_bytes -= found->second.held_bytes;
        m_assemblies.erase(found);
    }
}

std::string CallingSession::accept_batch(const tarpon_ipc::ReadBatchData& batch) {
    // Type 0 is a batch of raw reads; the replies use type 1 for a batch of called ones.
    if (batch.batch_type() != 0 || batch.reads() == nullptr) {
        return "Read batch of type " + std::to_string(batch.batch_type()) + (batch.reads() == nullptr ? " without reads." : ".");
    }
    for (const auto* block : *batch.reads()) {
        if (block == nullptr) {
            return "Read batch with an empty entry.";
        }
        if (block->block_index() != 0 || block->num_blocks() != 1) {
            return tag_text(block->read_tag()) + "batch entry is not a whole read.";
        }
        if (std::string reason = check_block(*block, true); !reason.empty()) {
            return reason;
        }
    }
    // The second pass starts when each entry has been checked, so a refused batch leaves no read
    // counted or called.
    for (const auto* block : *batch.reads()) {
        complete_whole(*block);
    }
    return std::string();
}

// Whole reads are counted but kept as pointers into the request, so its message must stay in
// memory until call_accepted has run. A read gathered from several blocks is not deferred: it is
// called as soon as its last block arrives.
std::string CallingSession::accept_block_for_later(const tarpon_ipc::ReadBlockData& block) {
    m_defer_calls = true;
    const auto reset = gsl::finally([this] { m_defer_calls = false; });
    return accept_block(block);
}

std::string CallingSession::accept_batch_for_later(const tarpon_ipc::ReadBatchData& batch) {
    m_defer_calls = true;
    // Resets the flag on each way out, an exception included; otherwise later requests would be
    // deferred without anyone calling their reads.
    const auto reset = gsl::finally([this] { m_defer_calls = false; });
    return accept_batch(batch);
}

void CallingSession::call_accepted() {
    // The list is emptied before the first call, so no pointer is left behind for a later run,
    // even if a call throws.
    const auto blocks = std::exchange(m_deferred, {});
    for (const auto* block : blocks) {
        // Goes to call_complete and not to read_complete, because complete_whole has already
        // counted these reads; counting again would charge them twice.
        call_complete(incoming_read_fields(*block), block->raw_data() != nullptr ? block->raw_data()->data() : nullptr,
                      block->raw_data() != nullptr ? block->raw_data()->size() : 0);
    }
}

// Builds the likely next reply ahead of its request, supposing that the client will want moves as
// it did last time. The read stays at the front of m_ready, and first_called_reply decides whether
// the reply still fits.
void CallingSession::prepare_first_reply(const std::string& client_id) {
    m_prepared.reset();
    // In these cases the next reply would not be one plain block for one read: it may report a
    // loss or nothing ready, carry a fault, hold a batch or begin a series of blocks.
    if (m_lost_pending || m_options.hold_reads || m_ready.empty() || m_fault != CalledBlockFault::none ||
        m_options.reads_per_completed_batch > 1 || blocks_of(m_ready.front()) != 1) {
        return;
    }
    // As first_called_reply builds a read that fits one block.
    const ReadHolder& read = m_ready.front();
    const bool with_moves = m_last_asked_moves || m_options.moves;
    const std::uint64_t bases = value_of<std::uint64_t>(read.metadata, "sequence_length");
    flatbuffers::FlatBufferBuilder builder(block_capacity(read, bases, true));
    const auto block = append_called_block(builder, read, 0, 1, 0, bases, with_moves, CalledBlockFault::none,
                                           static_cast<std::uint32_t>(read.read_tag));
    // m_ready_taken rises with each read taken from the queue, so the stored value shows later
    // whether the front read is still the same one.
    m_prepared = PreparedReply{m_ready_taken, with_moves, client_id, finish_block(builder, block, client_id)};
}

void CallingSession::complete_whole(const tarpon_ipc::ReadBlockData& block) {
    if (m_defer_calls) {
        // Counted right away, so the read already weighs in the outstanding count and the held
        // bytes while its call is put off.
        count_accepted(block.read_tag(), block.raw_data() != nullptr ? block.raw_data()->size() : 0);
        m_deferred.push_back(&block);
        return;
    }
    read_complete(incoming_read_fields(block), block.raw_data() != nullptr ? block.raw_data()->data() : nullptr,
                  block.raw_data() != nullptr ? block.raw_data()->size() : 0);
}

// Adds the cost to the tag's entry and to the total alike; count_gone takes it from both. The
// first read of a tag creates the entry.
void CallingSession::count_accepted(std::uint32_t read_tag, std::uint64_t num_samples) {
    ++m_reads_accepted;
    Outstanding& outstanding = m_outstanding[read_tag];
    const std::uint64_t cost = HELD_BYTES_PER_READ + HELD_BYTES_PER_SAMPLE * num_samples;
    ++outstanding.count;
    outstanding.held_bytes += cost;
    m_held_bytes += cost;
}

void CallingSession::count_gone(std::uint32_t read_tag) {
    // An unknown tag is ignored, so the totals are not lowered for something that was not charged.
    const auto found = m_outstanding.find(read_tag);
    if (found == m_outstanding.end()) {
        return;
    }
    // Reads of one tag share its cost evenly; the last takes what is left.
    Outstanding& outstanding = found->second;
    // Two reads of one tag costing 100 and 201 bytes hold 301 together. The first to go gives back
    // 150 and the second the remaining 151, so rounding leaves nothing behind in the total.
    const std::uint64_t share = outstanding.held_bytes / outstanding.count;
    m_held_bytes -= share;
    outstanding.held_bytes -= share;
    if (--outstanding.count == 0) {
        m_held_bytes -= outstanding.held_bytes;
        m_outstanding.erase(found);
    }
}

// The direct way, with counting and calling in one go; complete_whole and call_accepted take the
// same two steps apart.
void CallingSession::read_complete(const IncomingRead& read, const std::int16_t* samples, std::size_t num_samples) {
    count_accepted(read.read_tag, num_samples);
    call_complete(read, samples, num_samples);
}

void CallingSession::call_complete(const IncomingRead& read, const std::int16_t* samples, std::size_t num_samples) {
    // The observer sees the read before it is called. The samples may point into the request's
    // message, so an observer that wants them later has to copy them.
    if (m_read_observer) {
        m_read_observer(read, samples, num_samples);
    }
    std::vector<ReadHolder> called = call_read(read, samples, num_samples, m_options);
    if (!m_options.duplex || !read.has_duplex_pairing) {
        queue_called(std::move(called));
        return;
    }
    // Reads pair up when channel and run id agree. The first to arrive waits in m_unpaired and is
    // not yet ready for the client; its partner or no_more_data sets it free.
    const auto key = std::make_pair(read.channel, read.run_id);
    const auto waiting = m_unpaired.find(key);
    if (waiting == m_unpaired.end()) {
        m_unpaired.emplace(key, std::move(called));
        return;
    }
    // Taken out before the entry is erased, so a third read on the same channel starts a new pair.
    std::vector<ReadHolder> first = std::move(waiting->second);
    m_unpaired.erase(waiting);

    // Both reads become duplex parents; the pair's duplex read is a part of
    // the second, called from its samples with the first's tag as salt.
    ReadHolder& first_read = first.back();
    ReadHolder& second_read = called.back();
    first_read.metadata.insert<bool>("is_duplex_parent", true);
    second_read.metadata.insert<bool>("is_duplex_parent", true);
    std::uint64_t sub_tag = 0;
    // The duplex read needs a sub-tag that no part of the second read uses: parts 1 and 2 give 3,
    // and an unsplit read gives 1.
    for (const auto& part : called) {
        sub_tag = std::max(sub_tag, part.sub_tag);
    }
    Segment whole{0, num_samples, static_cast<std::uint32_t>(sub_tag + 1), -1};
    // Refers to the first read's metadata, so it has to be used up before `first` is handed to
    // queue_called.
    const std::string& first_strand = value_of<std::string>(first_read.metadata, "strand_id");
    // Its strand id joins the two with a semicolon. The salt has bit 32 set, above the range of
    // the 32-bit sub-tags that salt ordinary calls, so the duplex read is not seeded like the
    // second read or one of its parts.
    ReadHolder duplex = call_segment(read, samples, whole, first_strand + ";" + read.strand_id,
                                     0x100000000ull | first_read.read_tag, m_options);
    duplex.metadata.insert("basecall_type", std::string("duplex"));
    duplex.metadata.insert("duplex_strand_1", first_strand);
    duplex.metadata.insert("duplex_strand_2", read.strand_id);
    // Inserted before the last entry, so the read with sub-tag 0 still goes out after its parts.
    // The insertion may move the elements, so second_read must not be used after it.
    called.insert(called.end() - 1, std::move(duplex));

    queue_called(std::move(first));
    queue_called(std::move(called));
}

void CallingSession::no_more_data() {
    // Reads whose partner did not come are released as ordinary calls, without the duplex parent
    // mark. The clear that follows makes sure the map is empty, as a moved-from container need not
    // be.
    auto unpaired = std::move(m_unpaired);
    m_unpaired.clear();
    for (auto& entry : unpaired) {
        queue_called(std::move(entry.second));
    }
}

void CallingSession::queue_called(std::vector<ReadHolder> reads) {
    for (auto& read : reads) {
        release(std::move(read));
    }
}

void CallingSession::release(ReadHolder read) {
    if (m_options.lose_reads) {
        m_lost_pending = true;
        // Parts vanish without being counted; the read itself counts as lost once and frees its
        // charge, however many parts it was split into.
        if (read.sub_tag == 0) {
            ++m_reads_lost;
            count_gone(static_cast<std::uint32_t>(read.read_tag));
        }
        return;
    }
    m_ready.push_back(std::move(read));
}

std::uint32_t CallingSession::blocks_of(const ReadHolder& read) const {
    // A limit of zero means no limit, and a read without bases still takes one block.
    const std::uint64_t bases = value_of<std::uint64_t>(read.metadata, "sequence_length");
    if (m_options.called_block_bases == 0 || bases <= m_options.called_block_bases) {
        return 1;
    }
    // Rounds up: 2500 bases at 1000 a block give 3499 / 1000 = 3 blocks.
    return static_cast<std::uint32_t>((bases + m_options.called_block_bases - 1) / m_options.called_block_bases);
}

// Counts down from the largest tag until neither a read outstanding nor one being assembled uses
// it, so the client is sure to receive a tag it is not waiting for.
std::uint32_t CallingSession::unknown_tag() const {
    std::uint32_t tag = LARGEST_COUNT;
    while (m_outstanding.count(tag) != 0 || m_assemblies.count(tag) != 0) {
        --tag;
    }
    return tag;
}

void CallingSession::sent(const ReadHolder& read) {
    // A part does not end the read's charge. Parts are queued before their read, so the charge is
    // held until the sub-tag 0 entry has gone out.
    if (read.sub_tag != 0) {
        ++m_parts_returned;
        return;
    }
    ++m_reads_returned;
    count_gone(static_cast<std::uint32_t>(read.read_tag));
}

// Reading the fault also clears it, so it spoils one reply and the next is sound again.
CalledBlockFault CallingSession::take_fault() {
    return std::exchange(m_fault, CalledBlockFault::none);
}

ipc_tools::Message CallingSession::first_called_reply(const std::string& client_id, std::uint32_t value) {
    using Fault = CalledBlockFault;
    // A client that asks for a new read has given up the one it was fetching.
    m_in_flight.reset();
    // Losses are reported ahead of any ready read, as NONE_PENDING with value 1. However many
    // reads were lost since the last request, one such reply covers them; value 0 means that
    // nothing is ready yet.
    if (m_lost_pending) {
        m_lost_pending = false;
        return simple_reply(ipc_tools::NONE_PENDING, client_id, 1);
    }
    if (m_options.hold_reads || m_ready.empty()) {
        return simple_reply(ipc_tools::NONE_PENDING, client_id, 0);
    }
    m_last_asked_moves = value == 1;
    const bool with_moves = value == 1 || m_options.moves;
    // A fault meant for a further block stays pending for next_called_reply; any other is used up
    // by this reply.
    const Fault fault = is_next_block_fault(m_fault) ? Fault::none : take_fault();
    const std::size_t batch_limit = std::max<std::uint32_t>(m_options.reads_per_completed_batch, 1);
    // Taken out whether it fits or not, so an outdated reply cannot wait for a later request.
    auto prepared = std::exchange(m_prepared, std::nullopt);
    // The prepared reply goes out only if the same read is still in front, the moves and client id
    // are as supposed, and neither a fault nor a batch is due now. Otherwise the reply is built
    // afresh below.
    if (prepared && fault == Fault::none && batch_limit == 1 && prepared->ready_taken == m_ready_taken &&
        prepared->with_moves == with_moves && prepared->client_id == client_id) {
        sent(m_ready.front());
        m_ready.pop_front();
        ++m_ready_taken;
        return std::move(prepared->reply);
    }
    const std::uint32_t tag = fault == Fault::unknown_tag ? unknown_tag()
                                                          : static_cast<std::uint32_t>(m_ready.front().read_tag);

    // Batches hold reads of one block each, so a read that needs several takes the single way
    // below. So does extra_block_claimed, because batch entries state a block count of 1.
    if ((batch_limit > 1 || is_batch_fault(fault)) && fault != Fault::extra_block_claimed &&
        blocks_of(m_ready.front()) == 1) {
        std::vector<ReadHolder> reads;
        // Stops at the first read that needs several blocks instead of skipping it, which keeps
        // the order of the queue.
        while (!m_ready.empty() && reads.size() < batch_limit && blocks_of(m_ready.front()) == 1) {
            reads.push_back(std::move(m_ready.front()));
            m_ready.pop_front();
            ++m_ready_taken;
        }
        std::size_t capacity = 64;
        for (const auto& read : reads) {
            capacity += block_capacity(read, value_of<std::uint64_t>(read.metadata, "sequence_length"), true);
        }
        flatbuffers::FlatBufferBuilder builder(capacity);
        std::vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>> blocks;
        for (std::size_t i = 0; i < reads.size(); ++i) {
            const ReadHolder& read = reads[i];
            const std::uint64_t bases = value_of<std::uint64_t>(read.metadata, "sequence_length");
            // A fault and a false tag go to the first entry alone; the others are written as they
            // are.
            blocks.push_back(append_called_block(builder, read, 0, 1, 0, bases, with_moves,
                                                 i == 0 ? fault : Fault::none,
                                                 i == 0 ? tag : static_cast<std::uint32_t>(read.read_tag)));
            // FlatBuffers lets two entries of a vector point to the same table, so the read
            // appears twice without being written twice. It is still counted once as returned.
            if (i == 0 && fault == Fault::duplicate_in_batch) {
                blocks.push_back(blocks.back());
            }
        }
        flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<tarpon_ipc::ReadBlockData>>> list;
        if (fault != Fault::batch_without_reads) {
            list = builder.CreateVector(blocks);
        }
        const auto batch =
                tarpon_ipc::CreateReadBatchData(builder, fault == Fault::batch_not_completed ? 0 : 1, list);
        ipc_tools::finish_message_data(builder, client_id, tarpon_ipc::Content_ReadBatchData, batch.Union());
        for (const auto& read : reads) {
            sent(read);
        }
        return ipc_tools::Message(builder);
    }

    ReadHolder read = std::move(m_ready.front());
    m_ready.pop_front();
    ++m_ready_taken;
    const std::uint32_t num_blocks = blocks_of(read);
    // With the fault a read of 3 blocks claims 4, so the client asks for one that does not exist,
    // and next_called_reply refuses it.
    const std::uint32_t claimed = num_blocks + (fault == Fault::extra_block_claimed ? 1 : 0);
    const std::uint64_t bases = value_of<std::uint64_t>(read.metadata, "sequence_length");
    const std::uint64_t block_bases = num_blocks == 1 ? bases : m_options.called_block_bases;
    flatbuffers::FlatBufferBuilder builder(block_capacity(read, block_bases, true));
    const auto block = append_called_block(builder, read, 0, claimed, 0, block_bases, with_moves, fault, tag);
    ipc_tools::Message reply = finish_block(builder, block, client_id);
    if (claimed > 1) {
        InFlight in_flight;
        // The strand id is copied out before the next line moves the read and its metadata away.
        in_flight.strand_id = value_of<std::string>(read.metadata, "strand_id");
        in_flight.read = std::move(read);
        in_flight.next_block = 1;
        in_flight.num_blocks = num_blocks;
        in_flight.claimed_blocks = claimed;
        in_flight.with_moves = with_moves;
        m_in_flight = std::move(in_flight);
    } else {
        // A read of one block is finished with this reply; one of several counts as returned when
        // its last block has been sent.
        sent(read);
    }
    return reply;
}

ipc_tools::Message CallingSession::next_called_reply(const std::string& client_id, std::uint32_t read_tag,
                                                     const std::string& strand_id) {
    // Further blocks exist only for the one read in flight, and both tag and strand id have to
    // name it, as parts of a read share its tag. A mismatch leaves the read in flight, so a
    // correct request can still follow.
    if (!m_in_flight || read_tag != static_cast<std::uint32_t>(m_in_flight->read.read_tag) ||
        strand_id != m_in_flight->strand_id) {
        return simple_reply(ipc_tools::BAD_REQUEST, client_id, 0,
                            tag_text(read_tag) + "no called read with strand id " + strand_id + " is being returned.");
    }
    InFlight& in_flight = *m_in_flight;
    if (in_flight.next_block >= in_flight.num_blocks) {
        // Only a block count spoilt on purpose promises more blocks than there are.
        sent(in_flight.read);
        m_in_flight.reset();
        return simple_reply(ipc_tools::BAD_REQUEST, client_id, 0, tag_text(read_tag) + "no further called block.");
    }
    const std::uint32_t index = in_flight.next_block++;
    const CalledBlockFault fault = is_next_block_fault(m_fault) ? take_fault() : CalledBlockFault::none;
    // Block 2 at 1000 bases a block starts at base 2000. A full share is asked for even in the
    // last block, and the slices of text, moves and probabilities are cut to what is left.
    const std::uint64_t first_base = std::uint64_t{index} * m_options.called_block_bases;
    ipc_tools::Message reply =
            build_called_block_message(in_flight.read, index, in_flight.claimed_blocks, first_base,
                                       m_options.called_block_bases, in_flight.with_moves, client_id, fault);
    if (in_flight.next_block == in_flight.claimed_blocks) {
        // in_flight refers into m_in_flight, so the read has to be counted before the reset
        // destroys it.
        sent(in_flight.read);
        m_in_flight.reset();
    }
    return reply;
}

// Gives the reply for the kinds of request that concern reads, and nullopt for any other kind,
// which the caller has to answer itself.
std::optional<ipc_tools::Message> CallingSession::handle(const tarpon_ipc::MessageData& request,
                                                         ipc_tools::MessageType kind) {
    const std::string client_id = request.client_id() != nullptr ? request.client_id()->str() : std::string();
    // The bound stops only requests that bring new reads. Further blocks of a read already begun
    // are let through, since otherwise it could not be completed and its space would stay taken.
    if ((kind == ipc_tools::PASS_FIRST_RAW_BLOCK || kind == ipc_tools::PASS_READ_BATCH) && at_bound()) {
        return simple_reply(ipc_tools::NOT_READY, client_id, 0);
    }
    switch (kind) {
    case ipc_tools::PASS_FIRST_RAW_BLOCK:
    case ipc_tools::PASS_NEXT_RAW_BLOCK: {
        // The accessor gives null if the message carries another kind of content, and this is
        // answered with a refusal.
        const auto* block = request.content_as_ReadBlockData();
        std::string reason = block != nullptr ? accept_block(*block) : "Raw block message without its block.";
        return reason.empty() ? simple_reply(ipc_tools::RAW_BLOCK_ACCEPTED, client_id, 0)
                              : simple_reply(ipc_tools::BAD_REQUEST, client_id, 0, reason);
    }
    case ipc_tools::PASS_READ_BATCH: {
        const auto* batch = request.content_as_ReadBatchData();
        std::string reason = batch != nullptr ? accept_batch(*batch) : "Read batch message without its batch.";
        return reason.empty() ? simple_reply(ipc_tools::BATCH_ACCEPTED, client_id, 0)
                              : simple_reply(ipc_tools::BAD_REQUEST, client_id, 0, reason);
    }
    case ipc_tools::GET_FIRST_CALLED_BLOCK: {
        // The value says whether moves are wanted, 1 for yes. A request without its data counts as
        // 0, so moves then depend on the session's options.
        const auto* simple = request.content_as_SimpleRequestData();
        return first_called_reply(client_id, simple != nullptr ? simple->value() : 0);
    }
    case ipc_tools::GET_NEXT_CALLED_BLOCK: {
        const auto* simple = request.content_as_SimpleRequestData();
        // Here the value carries the read tag and the text the strand id of the read being
        // fetched.
        const std::string text = simple != nullptr && simple->text() != nullptr ? simple->text()->str() : std::string();
        return next_called_reply(client_id, simple != nullptr ? simple->value() : 0, text);
    }
    // Releases the reads that still wait for a duplex partner, so the client can fetch them
    // afterwards.
    case ipc_tools::NO_MORE_DATA:
        no_more_data();
        return simple_reply(ipc_tools::SUCCESS, client_id, 0);
    default:
        return std::nullopt;
    }
}

}  // namespace trellum_testing
