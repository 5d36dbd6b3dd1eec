/*
 * Exercises the conversion of SAM text lines into BAM records, their packing into BGZF blocks,
 * decoding back to text, and the listing of BAI index files. Early tests feed single lines to the
 * parser and compare the record's fields or the error text. Later ones build whole BAM files from
 * lines, compare them with what samtools reads and writes, and decode them again through a shared
 * unpacking helper. The samtools tests need that program on the path and a writable temporary
 * directory. REFERENCES, SAM_HEADER and sam_lines() are shared and must agree with one another.
 */
#include "data_library/bgzf/sam_to_bam.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "data_library/bgzf/bgzf.h"
#include "tests/data_library/bgzf_test_util.h"

namespace {

using namespace quarl::bam;
using namespace quarl::bam::util;

// A record's refID is the index into this list, so chr1 is 0 and chr2 is 1. SAM_HEADER declares
// the same names and lengths in the same order; changing one without the other breaks the samtools
// comparisons.
const std::vector<RefSeq> REFERENCES = {{"chr1", 100000}, {"chr2", 5000}};

// Parses a line that is expected to be valid. A failure is recorded but the record is still
// returned, because the fatal ASSERT macros cannot be used in a function that returns a value.
BamRecord parsed(const std::string& line, const std::vector<RefSeq>& references = REFERENCES) {
    BamRecord record;
    std::string error;
    EXPECT_TRUE(parse_sam_line_to_bam_record(line, record, references, error)) << error;
    EXPECT_EQ(error, "");
    return record;
}

// Gives 2 * pairs operations that consume 2 * pairs read bases but just pairs reference bases,
// since an insertion covers no reference. long_cigar(35000) thus needs a 70000-base read and spans
// 35000 reference bases.
std::string long_cigar(std::size_t pairs) {
    std::string text;
    for (std::size_t i = 0; i < pairs; ++i) {
        text += "1M1I";
    }
    return text;
}

TEST(SamToBam, MandatoryColumns) {
    {
        // POS 0 means no position and becomes -1 in the 0-based record. The span still counts as
        // 1, and the bin follows from position -1: 4681 + (-1 >> 14) = 4680.
        const std::string line = "u\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*";
        BamRecord r = parsed(line);
        EXPECT_EQ(r.refID, -1);
        EXPECT_EQ(r.pos, -1);
        EXPECT_EQ(r.next_refID, -1);
        EXPECT_EQ(r.next_pos, -1);
        EXPECT_EQ(r.reference_span, 1u);
        EXPECT_EQ(r.bin, 4680);
        EXPECT_EQ(r.l_seq, 0);
        EXPECT_TRUE(r.cigar.empty());
        EXPECT_TRUE(r.seq.empty());
        EXPECT_TRUE(r.qual.empty());
        EXPECT_EQ(r.sam_line, line);
    }
    {
        // MAPQ 300 does not fit a byte and keeps its low eight bits, 44. The span adds the
        // operations that consume the reference, 3M + 2D + 1N = 6, and leaves out the 2S.
        BamRecord r = parsed("m\t99\tchr2\t101\t300\t2S3M2D1N\t=\t201\t-75\tACGTA\t*");
        EXPECT_EQ(r.flag, 99);
        EXPECT_EQ(r.refID, 1);
        EXPECT_EQ(r.next_refID, 1);
        EXPECT_EQ(r.pos, 100);
        EXPECT_EQ(r.next_pos, 200);
        EXPECT_EQ(r.mapq, 300 & 0xff);
        EXPECT_EQ(r.tlen, -75);
        EXPECT_EQ(r.reference_span, 6u);
        // A packed operation is length * 16 + code, with the code being the letter's place in
        // MIDNSHP=X: S is 4, M is 0, D is 2 and N is 3.
        EXPECT_EQ(r.cigar, (std::vector<std::uint32_t>{2 * 16 + 4, 3 * 16 + 0, 2 * 16 + 2, 1 * 16 + 3}));
        EXPECT_EQ(r.bin, 4681);  // 100..105 lies in the first 16 KiB window
        EXPECT_EQ(r.l_seq, 5);
        // Bases are packed two to a byte, first base in the high half: A=1, C=2, G=4, T=8. The
        // fifth base has no partner, so its byte ends in a zero half, 0x10.
        EXPECT_EQ(r.seq, (std::vector<std::uint8_t>{0x12, 0x48, 0x10}));
        // A QUAL of * is stored as 255 for each base, so the array still has l_seq entries.
        EXPECT_EQ(r.qual, std::vector<std::uint8_t>(5, 255));
    }
    {
        // An unknown RNAME is no error; RNEXT names another reference.
        BamRecord r = parsed("x 0 chrX 20000 5 3M chr1 7 0 ACG !+5");
        // Columns may also be separated by spaces, as in this line. The bin is computed from the
        // position even though the reference is unknown: 19999 >> 14 = 1.
        EXPECT_EQ(r.refID, -1);
        EXPECT_EQ(r.next_refID, 0);
        EXPECT_EQ(r.bin, 4681 + 1);
        EXPECT_EQ(r.seq, (std::vector<std::uint8_t>{0x12, 0x40}));
        // Qualities lose the offset of 33: '!' is 33, '+' is 43 and '5' is 53.
        EXPECT_EQ(r.qual, (std::vector<std::uint8_t>{0, 10, 20}));
    }
    // With an empty reference list even a name such as chr1 resolves to -1, and the parse still
    // succeeds.
    EXPECT_EQ(parsed("b 0 chr1 1 0 * * 0 0 * *", {}).refID, -1);
}

TEST(SamToBam, OptionalFields) {
    // Tabs are needed from here on because a Z value may contain spaces. XH holds letters that are
    // not hex digits, and XB is an array with a subtype but no elements; both are accepted.
    const BamRecord r = parsed(
            "o\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*\tNM:i:3\tXA:B:s,1,-2\tXB:B:c\tXF:f:2.5\tXZ:Z:two words\tXH:H:zz\tXC:A:c"
            "\tXI:i:100000\tXf:B:f,0.5\tXc:B:C,255,256");
    ASSERT_EQ(r.aux.size(), 10u);
    EXPECT_EQ(r.aux[0].tag, "NM");
    EXPECT_EQ(r.aux[0].type, 'i');
    EXPECT_EQ(std::any_cast<std::int32_t>(r.aux[0].value), 3);
    const auto xa = std::any_cast<AuxNumericalArray>(r.aux[1].value);
    EXPECT_EQ(xa.subtype, 's');
    EXPECT_EQ(xa.count, 2u);
    // Array elements are stored as raw little-endian bytes, so 1 is 01 00 and -2 is fe ff. The
    // count is in elements, not bytes: two elements, four bytes.
    EXPECT_EQ(xa.data, (std::vector<char>{'\x01', '\x00', '\xfe', '\xff'}));
    const auto xb = std::any_cast<AuxNumericalArray>(r.aux[2].value);
    EXPECT_EQ(xb.subtype, 'c');
    EXPECT_EQ(xb.count, 0u);
    EXPECT_TRUE(xb.data.empty());
    EXPECT_EQ(std::any_cast<float>(r.aux[3].value), 2.5f);
    EXPECT_EQ(std::any_cast<std::string>(r.aux[4].value), "two words");
    EXPECT_EQ(r.aux[5].type, 'H');
    EXPECT_EQ(std::any_cast<char>(r.aux[6].value), 'c');
    EXPECT_EQ(r.aux[7].type, 'i');  // never narrowed
    // 0.5f has the bit pattern 0x3f000000, which puts 3f last in little-endian order.
    EXPECT_EQ(std::any_cast<AuxNumericalArray>(r.aux[8].value).data, (std::vector<char>{0, 0, 0, '\x3f'}));
    // Elements keep their low bytes.
    EXPECT_EQ(std::any_cast<AuxNumericalArray>(r.aux[9].value).data, (std::vector<char>{'\xff', '\x00'}));

    // A tab right after QUAL is skipped; nothing after it means no fields.
    EXPECT_TRUE(parsed("t\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*\t").aux.empty());
    // Compared with the line above, this one ends at QUAL without a tab; both must give an empty
    // list.
    EXPECT_TRUE(parsed("t\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*").aux.empty());
}

// Bad input is reported in two ways. Structural faults make the parser return false with a
// message, while numbers inside auxiliary fields let the standard conversion exceptions through,
// so callers must be ready for both.
TEST(SamToBam, LineFailures) {
    // Holds the first five columns with a trailing tab, so the text appended in each case starts
    // at CIGAR.
    const std::string head = "f\t0\tchr1\t1\t0\t";
    struct Case {
        const char* name;
        std::string line;
        std::string error;
    };
    // A CIGAR length has 28 bits because the low four hold the operation, so 2^28 = 268435456 is
    // the first length refused. ACGTZ has its bad letter in the unpaired last base, which fills a
    // byte alone. Lines must come without their newline: one after QUAL is taken as an auxiliary
    // field. Two tabs in a row yield an empty field, which is an error too, unlike a single tab at
    // the end.
    const Case cases[] = {
            {"empty line", "", "Malformed SAM line detected"},
            {"ten columns", "f 0 * 0 0 * * 0 0 *", "Malformed SAM line detected"},
            {"number that is none", "f 0 * x 0 * * 0 0 * *", "Malformed SAM line detected"},
            {"QUAL length", head + "*\t*\t0\t0\tACG\t!!", "Malformed SAM line detected"},
            {"lower-case base", head + "*\t*\t0\t0\tacg\t*", "Invalid sequence code detected"},
            {"last odd letter", head + "*\t*\t0\t0\tACGTZ\t*", "Invalid sequence code detected"},
            {"CIGAR ending in a number", head + "10M5\t*\t0\t0\t*\t*", "Invalid cigar op detected: ''"},
            {"CIGAR letter", head + "10Q\t*\t0\t0\t*\t*", "Invalid cigar op detected: 'Q'"},
            // Lengths that 28 bits cannot hold.
            {"CIGAR length of 2^28", head + "268435456M\t*\t0\t0\t*\t*",
             "CIGAR operation length out of range: '268435456'"},
            {"CIGAR length of 300000000", head + "5S300000000M\t*\t0\t0\t*\t*",
             "CIGAR operation length out of range: '300000000'"},
            {"negative CIGAR length", head + "3M-5I\t*\t0\t0\t*\t*", "CIGAR operation length out of range: '-5'"},
            {"CIGAR length past long", head + "99999999999999999999M\t*\t0\t0\t*\t*",
             "CIGAR operation length out of range: '99999999999999999999'"},
            {"aux type", head + "*\t*\t0\t0\t*\t*\tXY:Q:1", "Invalid auxiliary data type) 'Q' found in alignment record"},
            {"aux too short", head + "*\t*\t0\t0\t*\t*\tNM:i", "Invalid aux data detected: NM:i"},
            {"aux colons", head + "*\t*\t0\t0\t*\t*\tNMXi:1", "Invalid aux data detected: NMXi:1"},
            {"line end after QUAL", head + "*\t*\t0\t0\t*\t*\n", "Invalid aux data detected: \n"},
            {"empty field", head + "*\t*\t0\t0\t*\t*\tNM:i:1\t\tXX:i:2", "Invalid aux data detected: "},
            {"array subtype", head + "*\t*\t0\t0\t*\t*\tXB:B:q,1", "Invalid auxiliary array subtype 'q' in aux data: XB:B:q,1"},
    };
    // Record and error are fresh for each case, so no message can carry over from the previous
    // one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BamRecord record;
        std::string error;
        EXPECT_FALSE(parse_sam_line_to_bam_record(c.line, record, REFERENCES, error));
        EXPECT_EQ(error, c.error);
    }

    // The longest length that packs.
    EXPECT_EQ(parsed(head + "268435455M\t*\t0\t0\t*\t*").cigar, std::vector<std::uint32_t>{0xfffffff0u});

    // Numbers that are none, or out of range, raise the conversion errors.
    const std::pair<std::string, bool> throwing[] = {
            {"XI:i:abc", true}, {"XI:i:3000000000", false}, {"XF:f:x", true}, {"XB:B:i,1,x", true}, {"XB:B:s,", true}};
    // The flag tells the two exceptions apart: true for text that is not a number, including the
    // empty element after the comma in "s,", and false for a number too large, as 3000000000 is
    // for a signed 32-bit integer.
    for (const auto& [field, invalid] : throwing) {
        SCOPED_TRACE(field);
        BamRecord record;
        std::string error;
        const std::string line = head + "*\t*\t0\t0\t*\t*\t" + field;
        if (invalid) {
            EXPECT_THROW(parse_sam_line_to_bam_record(line, record, REFERENCES, error), std::invalid_argument);
        } else {
            EXPECT_THROW(parse_sam_line_to_bam_record(line, record, REFERENCES, error), std::out_of_range);
        }
    }
}

TEST(SamToBam, LongCigarGoesIntoACgArray) {
    // BAM counts CIGAR operations in 16 bits, so more than 65535 do not fit the normal place. The
    // read has 70000 bases to match the 70000 operations of 1M.
    const std::string seq(70000, 'A');
    const BamRecord r = parsed("long\t0\tchr1\t1\t0\t" + std::string() + [] {
        std::string text;
        for (int i = 0; i < 70000; ++i) text += "1M";
        return text;
    }() + "\t*\t0\t0\t" + seq + "\t*\tNM:i:0");
    // The CG field is put in front of the fields from the line, which moves NM to index 1. Its
    // data takes four bytes per operation, 280000 in total.
    ASSERT_EQ(r.aux.size(), 2u);
    EXPECT_EQ(r.aux[0].tag, "CG");
    EXPECT_EQ(r.aux[0].type, 'B');
    const auto cg = std::any_cast<AuxNumericalArray>(r.aux[0].value);
    EXPECT_EQ(cg.subtype, 'I');
    EXPECT_EQ(cg.count, 70000u);
    EXPECT_EQ(cg.data.size(), 4u * 70000);
    // The placeholder left in the CIGAR is the read length as S, then the reference span as N. It
    // keeps the record's extent visible to readers that do not look at CG.
    EXPECT_EQ(r.cigar, (std::vector<std::uint32_t>{70000u * 16 + 4, 70000u * 16 + 3}));
    EXPECT_EQ(r.reference_span, 70000u);
    EXPECT_EQ(r.aux[1].tag, "NM");

    // Decoding gives the real CIGAR back and hides the CG field.
    std::vector<char> bytes;
    std::string error;
    ASSERT_TRUE(r.serialise(bytes, error)) << error;
    // The initialiser gives the data, its size and the read position. deserialise moves that
    // position forward, which is what lets decode_bam read one record after another.
    io::IOBuffer buffer{bytes.data(), bytes.size(), 0};
    BamRecord decoded;
    ASSERT_TRUE(decoded.deserialise(buffer, REFERENCES, error)) << error;
    // The full text can be compared because the line already has a template length of 0, the value
    // the decoder writes.
    EXPECT_EQ(decoded.sam_line, r.sam_line);

    // Without bases the placeholder names a read of length 0.
    const BamRecord no_bases = parsed("nb\t0\tchr1\t1\t0\t" + long_cigar(32768) + "\t*\t0\t0\t*\t*");
    // 32768 pairs make 65536 operations, one more than 16 bits can count. Just the M half covers
    // the reference, hence 32768N after 0S.
    EXPECT_EQ(no_bases.cigar, (std::vector<std::uint32_t>{0 * 16 + 4, 32768u * 16 + 3}));
}

TEST(SamToBam, SortingKeyOfALine) {
    // The key has the reference index in the upper 32 bits and the 0-based position in the lower
    // ones, so comparing keys as integers orders by reference, then position. Here chr2 at 100
    // gives (1 << 32) + 99.
    std::uint64_t key = 0;
    std::string error;
    ASSERT_TRUE(parse_sam_line_get_sorting_key("r\t0\tchr2\t100\t...", key, REFERENCES, error));
    EXPECT_EQ(key, (1ull << 32) + 99);
    ASSERT_TRUE(parse_sam_line_get_sorting_key("r 0 nowhere 1", key, REFERENCES, error));
    // An unknown reference has index -1, whose low 32 bits are all ones, so such lines sort after
    // those with a known reference. POS 1 adds 0.
    EXPECT_EQ(key, (0xffffffffull << 32));
    EXPECT_EQ(error, "");
    key = 5;
    EXPECT_FALSE(parse_sam_line_get_sorting_key("r 0", key, REFERENCES, error));
    EXPECT_EQ(error, "Malformed SAM line detected");
    // A failed call leaves the caller's key as it was.
    EXPECT_EQ(key, 5u);
}

TEST(SamToBam, PackingSetsInfoAndKey) {
    AlignmentFileHeader header;
    header.references = REFERENCES;
    // The output, the bin and the key start with recognisable values, so the checks after the
    // failed call show that a line that does not parse changes none of them.
    std::vector<char> out = {'k'};
    BamRecordIndexFileInfo info;
    info.bin = 1234;
    std::uint64_t key = 42;
    std::string error;
    EXPECT_FALSE(pack_sam_line_to_BGZF_blocks(out, info, key, "too short", header, error));
    EXPECT_EQ(error, "Malformed SAM line detected");
    EXPECT_EQ(out, std::vector<char>{'k'});
    EXPECT_EQ(info.bin, 1234);
    EXPECT_EQ(key, 42u);

    // Success does not depend on the error text that was passed in.
    error = "stale";
    ASSERT_TRUE(pack_sam_line_to_BGZF_blocks(out, info, key, "p\t16\tchr2\t11\t1\t4M\t*\t0\t0\tACGT\t*", header, error));
    EXPECT_EQ(error, "stale");
    EXPECT_EQ(info.refID, 1);
    EXPECT_EQ(info.pos, 10);
    EXPECT_EQ(info.flag, 16);
    EXPECT_EQ(info.reference_span, 4u);
    EXPECT_EQ(info.bin, 4681);
    EXPECT_EQ(key, (1ull << 32) + 10);
    // Packing appends to the buffer, so the 'k' put there at the start is still in front and has
    // to be skipped before the block can be read.
    std::istringstream in(std::string(out.begin() + 1, out.end()));
    std::vector<char> bytes;
    ASSERT_TRUE(quarl::bgzf::read_BGZF_block(in, bytes, error));
    io::IOBuffer buffer{bytes.data(), bytes.size(), 0};
    BamRecord decoded;
    ASSERT_TRUE(decoded.deserialise(buffer, REFERENCES, error));
    EXPECT_EQ(decoded.sam_line, "p\t16\tchr2\t11\t1\t4M\t*\t0\t0\tACGT\t*");

    // A record that cannot be serialised still gives its info and key.
    BamRecord bad;
    bad.refID = 0;
    bad.pos = 7;
    // BAM stores the length of the read name in one byte, so 300 characters cannot be written.
    // Info and key are still filled in from the record, which differs from a line that fails to
    // parse.
    bad.read_name.assign(300, 'n');
    error.clear();
    EXPECT_FALSE(pack_bam_record_to_BGZF_blocks(out, info, key, bad, error));
    EXPECT_NE(error, "");
    EXPECT_EQ(info.pos, 7);
    // Reference 0 contributes nothing to the upper half, so the key is just the position.
    EXPECT_EQ(key, 7u);
}

// --- Round trips through samtools -------------------------------------------

// A BAM file of our making: header block, then one record per line.
std::vector<char> bam_file(const std::string& header_text, const std::vector<RefSeq>& references,
                           const std::vector<std::string>& lines) {
    std::vector<char> header;
    // Copies the integer's bytes in host order, which matches BAM's little-endian layout on a
    // little-endian machine.
    auto put32 = [&](std::int32_t v) {
        const char* p = reinterpret_cast<const char*>(&v);
        header.insert(header.end(), p, p + 4);
    };
    header.insert(header.end(), BAM_MAGIC_WORD.begin(), BAM_MAGIC_WORD.end());
    put32(static_cast<std::int32_t>(header_text.size()));
    header.insert(header.end(), header_text.begin(), header_text.end());
    put32(static_cast<std::int32_t>(references.size()));
    for (const auto& reference : references) {
        // The stored name length includes the terminating NUL, so chr1 is written as 5 followed by
        // five bytes. unpack_bam relies on that NUL when it reads the name.
        put32(static_cast<std::int32_t>(reference.name.size() + 1));
        header.insert(header.end(), reference.name.begin(), reference.name.end());
        header.push_back('\0');
        put32(static_cast<std::int32_t>(reference.length));
    }
    std::vector<char> file;
    std::string error;
    // The header is packed before the records are, and later calls append to the same buffer, so
    // this order is the order in the file.
    EXPECT_TRUE(quarl::bgzf::pack_BGZF_blocks(file, header, error)) << error;
    AlignmentFileHeader alignment_header{header_text, references};
    for (const auto& line : lines) {
        BamRecordIndexFileInfo info;
        std::uint64_t key = 0;
        EXPECT_TRUE(pack_sam_line_to_BGZF_blocks(file, info, key, line, alignment_header, error)) << error << line;
    }
    // The empty end-of-file block tells samtools that the file is complete; quickcheck looks for
    // it.
    file.insert(file.end(), bgzf_test::eof_block().begin(), bgzf_test::eof_block().end());
    return file;
}

// A BAM file unpacked with our block reader: its bytes, its references and
// where its records begin.
struct UnpackedBam {
    std::vector<char> bytes;
    std::vector<RefSeq> references;
    // An offset into the uncompressed bytes, not a number of records.
    std::size_t records = 0;
};

UnpackedBam unpack_bam(const std::vector<char>& file) {
    UnpackedBam bam;
    std::istringstream in(std::string(file.begin(), file.end()));
    std::string error;
    // Each call appends one block's data to bam.bytes. It returns false at the end of the input as
    // well as on a failure, and the empty error text checked below tells the two apart.
    while (quarl::bgzf::read_BGZF_block(in, bam.bytes, error)) {
    }
    EXPECT_EQ(error, "");
    io::IOBuffer buffer{bam.bytes.data(), bam.bytes.size(), 0};
    EXPECT_EQ(std::string(buffer.get_bytes(4), 4), BAM_MAGIC_WORD);
    // Reads the length of the header text and steps over that many bytes. The text itself may
    // differ between files, for instance by a line samtools adds, without affecting where the
    // references are found.
    buffer.get_bytes(static_cast<std::size_t>(buffer.get<std::int32_t>()));
    bam.references.resize(static_cast<std::size_t>(buffer.get<std::int32_t>()));
    for (auto& reference : bam.references) {
        const char* name = buffer.get_bytes(static_cast<std::size_t>(buffer.get<std::int32_t>()));
        // Assigning from the pointer stops at the stored NUL, so the name does not include it
        // although the length just read does.
        reference.name = name;
        reference.length = static_cast<std::uint32_t>(buffer.get<std::int32_t>());
    }
    // The last reference has been consumed, so the read position is now that of the first record.
    bam.records = buffer.position;
    return bam;
}

// Decodes a whole BAM file with our block reader and codec.
std::vector<std::string> decode_bam(const std::vector<char>& file) {
    const UnpackedBam bam = unpack_bam(file);
    io::IOBuffer buffer{bam.bytes.data(), bam.bytes.size(), bam.records};
    std::vector<std::string> lines;
    std::string error;
    while (buffer.position < buffer.size) {
        BamRecord record;
        if (!record.deserialise(buffer, bam.references, error)) {
            ADD_FAILURE() << error;
            // Stopping is necessary: ADD_FAILURE does not leave the function, and a failed decode
            // might not move the position, which would keep the loop running.
            break;
        }
        lines.push_back(record.sam_line);
    }
    return lines;
}

// getline drops the newline, and a final newline does not produce an extra empty line, so the
// count equals the number of records samtools printed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The one column our SAM text fixes: the template length is always written 0.
std::string with_zero_tlen(const std::string& line) {
    // Skips eight tabs to reach the ninth column and replaces what lies before the next tab, so
    // -60 in r2 becomes 0. The line must have at least ten tab-separated columns.
    std::size_t at = 0;
    for (int column = 0; column < 8; ++column) {
        at = line.find('\t', at) + 1;
    }
    const std::size_t end = line.find('\t', at);
    return line.substr(0, at) + "0" + line.substr(end);
}

const char* SAM_HEADER = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:100000\n@SQ\tSN:chr2\tLN:5000\n";

// The lines must stay sorted by coordinate, with the unplaced ones last, because samtools indexes
// the file built from them. Float values such as 0.125 and -2.5 are exact in binary, so their text
// survives the round trip. The read named long has 70000 operations and so goes through the CG
// field. Adding or removing a line changes the counts expected from the index listing.
std::vector<std::string> sam_lines() {
    return {
            "r1\t0\tchr1\t100\t60\t5M\t*\t0\t0\tACGTN\tIIIII\tNM:i:0\tXZ:Z:hello world\tXA:A:x",
            "r2\t16\tchr1\t150\t0\t2S3M1D2M\t=\t300\t-60\tACGTACG\t*\tXB:B:s,1,-2\tXf:f:2.5\tXH:H:1AE3\tXc:B:c"
            "\tXi:i:-2147483648",
            "long\t0\tchr1\t1000\t7\t" + long_cigar(35000) + "\t*\t0\t0\t" + std::string(70000, 'C') + "\t*\tXN:i:1",
            "r5\t1\tchr2\t200\t255\t4M\tchr1\t300\t12\tACGT\t!!~~\tXI:i:2147483647\tBf:B:f,0.125,-2.5\tBI:B:I,1,2",
            "r3\t4\t*\t0\t0\t*\t*\t0\t0\t*\t*",
            "r4\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t*\tRG:Z:grp",
    };
}

TEST(SamToBam, SamtoolsReadsOurBam) {
    bgzf_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const auto lines = sam_lines();
    bgzf_test::write_file(dir.file("ours.bam"), bam_file(SAM_HEADER, REFERENCES, lines));
    ASSERT_TRUE(bgzf_test::run("samtools view '" + dir.file("ours.bam") + "' > '" + dir.file("ours.sam") + "'"));
    const auto viewed = lines_of(bgzf_test::read_text(dir.file("ours.sam")));
    ASSERT_EQ(viewed.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Here the template length is compared unchanged: it is kept in the BAM record, and just
        // our own text output writes it as 0.
        EXPECT_EQ(viewed[i], lines[i]) << "line " << i;
    }
    ASSERT_TRUE(bgzf_test::run("samtools quickcheck '" + dir.file("ours.bam") + "'"));

    // Its index lists through ours.
    ASSERT_TRUE(bgzf_test::run("samtools index '" + dir.file("ours.bam") + "'"));
    // The listing goes to standard output. The result is saved and the capture ended before the
    // first ASSERT, since leaving the test early would otherwise keep the output captured.
    testing::internal::CaptureStdout();
    std::string error;
    const bool listed = print_index_from_file(dir.file("ours.bam.bai"), error);
    const std::string listing = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listed) << error;
    // rfind with start 0 can match just at the beginning, so this checks a prefix.
    EXPECT_EQ(listing.rfind("n_ref is 2\n\nRef 0 has ", 0), 0u) << listing;
    EXPECT_NE(listing.find("Magic bin says placed unmapped begin "), std::string::npos) << listing;
    // The three mapped reads are r1, r2 and long on chr1. The count of 2 without coordinates below
    // stands for r3 and r4.
    EXPECT_NE(listing.find("num mapped 3, unmapped 0"), std::string::npos) << listing;
    EXPECT_NE(listing.find("\nGot n_no_coor 2\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("Error:"), std::string::npos) << listing;
}

TEST(SamToBam, WeDecodeSamtoolsBam) {
    bgzf_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const auto lines = sam_lines();
    std::string sam = SAM_HEADER;
    for (const auto& line : lines) {
        sam += line + "\n";
    }
    bgzf_test::write_text(dir.file("in.sam"), sam);
    ASSERT_TRUE(bgzf_test::run("samtools view -b -o '" + dir.file("theirs.bam") + "' '" + dir.file("in.sam") + "'"));
    const auto decoded = decode_bam(bgzf_test::read_file(dir.file("theirs.bam")));
    ASSERT_EQ(decoded.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines from samtools keep their template length in the file, so the expectation is
        // adjusted to the 0 our decoder writes.
        EXPECT_EQ(decoded[i], with_zero_tlen(lines[i])) << "line " << i;
    }
    // And what we wrote decodes the same way.
    EXPECT_EQ(decode_bam(bam_file(SAM_HEADER, REFERENCES, lines)), decoded);
}

// The bytes of a BAM file's records.
std::string record_bytes(const std::vector<char>& file) {
    const UnpackedBam bam = unpack_bam(file);
    // Leaves out the header, so just the encoding of the records is compared.
    return std::string(bam.bytes.begin() + static_cast<std::ptrdiff_t>(bam.records), bam.bytes.end());
}

// Byte for byte what samtools writes, bin included: an alignment that covers
// no reference base is binned as if it covered one (SAMv1), here at the
// 16 KiB boundary where the two readings differ.
TEST(SamToBam, RecordsMatchSamtoolsByteForByte) {
    bgzf_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // POS 16385 is 0-based 16384, the first base of the second 16 KiB window. Counted as one base,
    // the reads s and i fall in bin 4681 + 1 = 4682; with an empty range the end would lie in the
    // previous window and the bin would be 585. The read m covers 16379 to 16381 and stays in the
    // first window.
    const std::vector<std::string> lines = {
            "s\t0\tchr1\t16385\t60\t4S\t*\t0\t0\tACGT\t*",
            "i\t0\tchr1\t16385\t60\t3I\t*\t0\t0\tACG\t!!!",
            "m\t0\tchr1\t16380\t60\t2S3M\t*\t0\t0\tACGTA\t*",
            "u\t4\t*\t0\t0\t*\t*\t0\t0\tAC\t*",
    };
    std::string sam = SAM_HEADER;
    for (const auto& line : lines) {
        sam += line + "\n";
    }
    bgzf_test::write_text(dir.file("in.sam"), sam);
    ASSERT_TRUE(bgzf_test::run("samtools view --no-PG -b -o '" + dir.file("theirs.bam") + "' '" +
                               dir.file("in.sam") + "'"));
    const std::string theirs = record_bytes(bgzf_test::read_file(dir.file("theirs.bam")));
    const std::string ours = record_bytes(bam_file(SAM_HEADER, REFERENCES, lines));
    EXPECT_EQ(ours.size(), theirs.size());
    // Comparing inside EXPECT_TRUE keeps binary data out of the failure message; the size check
    // above gives the first hint instead.
    EXPECT_TRUE(ours == theirs);
    EXPECT_EQ(parsed(lines[0]).bin, 4682);
    EXPECT_EQ(parsed(lines[1]).bin, 4682);
}

// What a round trip through our BAM and back to SAM text does not keep, by
// the format our SAM text follows: these are kept as they are on purpose.
TEST(SamToBam, RoundTripDifferencesThatTheFormatFixes) {
    // Ends just before the template length, so each case supplies that column and those after it.
    const std::string head = "d\t0\tchr1\t1\t0\t*\t*\t0\t";
    // Goes from text to record to bytes and back. The checks are non-fatal because the lambda
    // returns a string, so a failed step still yields a line for the comparison.
    const auto round_trip = [](const std::string& line) {
        const BamRecord record = parsed(line);
        std::vector<char> bytes;
        std::string error;
        EXPECT_TRUE(record.serialise(bytes, error)) << error;
        io::IOBuffer buffer{bytes.data(), bytes.size(), 0};
        BamRecord decoded;
        EXPECT_TRUE(decoded.deserialise(buffer, REFERENCES, error)) << error;
        return decoded.sam_line;
    };
    struct Case {
        const char* difference;
        std::string line;
        std::string after;
    };
    const Case cases[] = {
            {"the template length is written 0", head + "-75\t*\t*", head + "0\t*\t*"},
            {"floats are written with %f, trailing zeros stripped: small values become 0.",
             head + "0\t*\t*\tXF:f:1e-07", head + "0\t*\t*\tXF:f:0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.difference);
        EXPECT_EQ(round_trip(c.line), c.after);
    }
    // An i value from 2^31 to 2^32-1 does not fit the signed type it is read
    // into: the line is refused rather than stored as another type.
    BamRecord record;
    std::string error;
    EXPECT_THROW(parse_sam_line_to_bam_record(head + "0\t*\t*\tXI:i:2147483648", record, REFERENCES, error),
                 std::out_of_range);
    EXPECT_THROW(parse_sam_line_to_bam_record(head + "0\t*\t*\tXI:i:4294967295", record, REFERENCES, error),
                 std::out_of_range);
}

// --- Index listing ----------------------------------------------------------

struct Bai {
    // The magic is written on construction, so Bai().bytes is already a header without a reference
    // count. The other methods append and return the object, which lets a case spell out an index
    // in file order.
    Bai() { raw("BAI\1", 4); }
    std::vector<char> bytes;
    Bai& i32(std::int32_t v) { return raw(&v, 4); }
    Bai& u32(std::uint32_t v) { return raw(&v, 4); }
    Bai& u64(std::uint64_t v) { return raw(&v, 8); }
    Bai& raw(const void* p, std::size_t n) {
        bytes.insert(bytes.end(), static_cast<const char*>(p), static_cast<const char*>(p) + n);
        return *this;
    }
};

TEST(SamToBam, IndexListing) {
    bgzf_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("x.bai");
    // A virtual offset holds the block's file offset above 16 bits of offset within the unpacked
    // block. v1 is thus 100 and 5, and v2 is 300 with the largest inner offset, 65535.
    const std::uint64_t v1 = (100ull << 16) | 5, v2 = (300ull << 16) | 65535;
    struct Case {
        const char* name;
        std::vector<char> bytes;
        bool result;
        std::string output;
        std::string error;
    };
    // Bin 37450 holds no real chunks: its first pair is the begin and end of the placed reads, its
    // second the mapped and unmapped counts, here 3 and 4. It counts among the 2 bins but not in
    // the 1 real chunk, and must have exactly two pairs. Surplus bytes are mentioned in the
    // listing while the call still succeeds. In the failing cases the output shows how far the
    // listing got before the fault was noticed.
    const Case cases[] = {
            {"no references", Bai().i32(0).u64(9).bytes, true, "n_ref is 0\nGot n_no_coor 9\n", ""},
            {"no unplaced count", Bai().i32(0).bytes, true, "n_ref is 0\n", ""},
            {"short unplaced count", Bai().i32(0).u32(9).bytes, true,
             "n_ref is 0\nError: more bytes available in the index file!\n", ""},
            {"bytes after the end", Bai().i32(0).u64(1).raw("z", 1).bytes, true,
             "n_ref is 0\nGot n_no_coor 1\nError: more bytes available in the index file!\n", ""},
            {"one reference",
             Bai().i32(1).i32(2).u32(4681).i32(1).u64(v1).u64(v2).u32(37450).i32(2).u64(v1).u64(v2).u64(3).u64(4)
                     .i32(2).u64(v1).u64(0)
                     .bytes,
             true,
             "n_ref is 1\n\nRef 0 has 2 bins\nRef 0 bin 4681 has 1 chunks\n"
             "Start is file offset 100 block offset 5\nEnd is file offset 300 block offset 65535\n"
             "Ref 0 bin 37450 has 2 chunks\n"
             "Magic bin says placed unmapped begin 100,5 end 300,65535, num mapped 3, unmapped 4\n"
             "Ref 0 has 1 total real chunks\nRef 0 has 2 linear intervals\n"
             "Linear file offset 100 block offset 5 (0 - 16383)\nLinear file offset 0 block offset 0 (16384 - 32767)\n",
             ""},
            {"wrong magic", {'B', 'A', 'M', '\1', 0, 0, 0, 0}, false, "",
             "Encountered malformed BAI header in file " + path},
            {"no reference count", Bai().bytes, false, "", "Encountered malformed BAI header in file " + path},
            {"magic bin with 3 chunks", Bai().i32(1).i32(1).u32(37450).i32(3).bytes, false,
             "n_ref is 1\n\nRef 0 has 1 bins\nRef 0 bin 37450 has 3 chunks\n",
             "Encountered malformed magic bin in index file " + path},
            {"huge reference count", Bai().i32(0x7fffffff).bytes, false, "n_ref is 2147483647\n",
             "Encountered truncated index file " + path},
            {"negative bin count", Bai().i32(1).i32(-1).i32(0).bytes, false, "n_ref is 1\n\nRef 0 has -1 bins\n",
             "Encountered malformed count in index file " + path},
            {"chunks past the end", Bai().i32(1).i32(1).u32(1).i32(1000).u64(0).bytes, false,
             "n_ref is 1\n\nRef 0 has 1 bins\nRef 0 bin 1 has 1000 chunks\n",
             "Encountered truncated index file " + path},
            {"cut inside the magic bin", Bai().i32(1).i32(1).u32(37450).i32(2).u64(1).bytes, false,
             "n_ref is 1\n\nRef 0 has 1 bins\nRef 0 bin 37450 has 2 chunks\n",
             "Encountered truncated index file " + path},
            {"reference without its counts", Bai().i32(1).i32(0).bytes, false, "n_ref is 1\n",
             "Encountered truncated index file " + path},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same path is rewritten for each case, because the expected messages were built with
        // it.
        bgzf_test::write_file(path, c.bytes);
        std::string error;
        testing::internal::CaptureStdout();
        const bool result = print_index_from_file(path, error);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
    }
    std::string error;
    EXPECT_FALSE(print_index_from_file(dir.file("absent.bai"), error));
    EXPECT_EQ(error, "Cannot open index file " + dir.file("absent.bai"));
}

TEST(SamToBam, CodeMaps) {
    // A letter maps to its place in the string and other characters to -1. The table is indexed by
    // unsigned char, so the casts matter where char is signed, and 0xff checks its last entry.
    // Case counts: 'm' is not 'M'.
    const CodeMap map = fillmap("MIDNSHP=X");
    EXPECT_EQ(map[static_cast<unsigned char>('M')], 0);
    EXPECT_EQ(map[static_cast<unsigned char>('X')], 8);
    EXPECT_EQ(map[static_cast<unsigned char>('m')], -1);
    EXPECT_EQ(map[0xff], -1);
    EXPECT_EQ(get_ref_index(REFERENCES, "chr2"), 1);
    // An unplaced name gives the same -1 that an unknown reference gives in a record.
    EXPECT_EQ(get_ref_index(REFERENCES, "*"), -1);
}

}  // namespace
