/*
 * Checks how BAM alignment records are turned into bytes, read back, and printed as SAM text. One
 * record with all its fields filled and its expected SAM line serve as the common reference for
 * the round trip and for reading several records in a row. Damaged input is built byte by byte,
 * because the encoder refuses or cannot produce it. Tables of small changes to a default record
 * cover single columns, limits, and error texts; the last tests cover sort order, float text, and
 * raw buffer reads.
 */
#include "data_library/bgzf/bam_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace {

using namespace quarl::bam;

// A refID is an index into this list, so 0 is chr1 and 1 is chr2. -1 stands for no reference and
// prints as *; the failure tests use 2, 3, and -2 as ids outside the list.
const std::vector<RefSeq> REFERENCES = {{"chr1", 1000}, {"chr2", 2000}};

// The count is given apart from the bytes and is not checked against them, so tests can also build
// arrays that contradict themselves.
AuxNumericalArray array_of(char subtype, std::uint32_t count, std::vector<char> bytes) {
    return {subtype, count, std::move(bytes)};
}

// Packs a CIGAR operation as BAM does: the length above the low four bits, the code in them. S has
// code 4, so op(2, 'S') is 2 * 16 + 4 = 36. The letter must be in the table, since a failed find
// would give a meaningless number.
std::uint32_t op(std::uint32_t length, char letter) {
    return length * 16 + static_cast<std::uint32_t>(util::CIGAR_OP_CODES.find(letter));
}

// A record with every kind of field set and every aux type.
BamRecord full_record() {
    BamRecord r;
    r.refID = 1;
    // Positions count from 0 in the record and from 1 in SAM text, so 99 prints as 100 and the
    // next_pos of 10 as 11.
    r.pos = 99;
    r.read_name = "read/1";
    r.mapq = 60;
    r.bin = 4681;
    r.flag = 0x10 | 0x1;
    r.l_seq = 5;
    r.next_refID = 0;
    r.next_pos = 10;
    // The expected line has 0 in this column even so. The value itself is checked as a field after
    // decoding.
    r.tlen = -300;
    r.cigar = {op(2, 'S'), op(2, 'M'), op(4, 'D'), op(1, 'I'), op(3, 'N'), op(1, '='), op(2, 'X'), op(9, 'H')};
    r.reference_span = 2 + 4 + 3 + 1 + 0;  // not what the CIGAR says; decoding recomputes it
    r.seq = {0x12, 0x48, 0xf0};             // A C G T N
    // The text adds 33 to each quality: 0 becomes !, 10 becomes +, and 93, the highest printable
    // one, becomes ~.
    r.qual = {0, 10, 20, 30, 93};
    // The C++ type inside each value has to be exactly the one its letter stands for, hence the
    // explicit integer types; another type makes the any_cast throw. Array contents are raw
    // little-endian bytes, so fe ff ff ff with subtype i is -2.
    r.aux = {
            {"XA", 'A', 'q'},
            {"Xc", 'c', std::int8_t{-5}},
            {"XC", 'C', std::uint8_t{250}},
            {"Xs", 's', std::int16_t{-300}},
            {"XS", 'S', std::uint16_t{65000}},
            {"Xi", 'i', std::int32_t{-70000}},
            {"XI", 'I', std::uint32_t{4000000000u}},
            {"Xf", 'f', 2.5f},
            {"XZ", 'Z', std::string("some text")},
            {"XH", 'H', std::string("1AE3")},
            {"Bc", 'B', array_of('c', 2, {'\x01', '\xff'})},
            {"BS", 'B', array_of('S', 1, {'\xff', '\xff'})},
            {"Bi", 'B', array_of('i', 1, {'\xfe', '\xff', '\xff', '\xff'})},
            {"Bf", 'B', array_of('f', 1, {'\x00', '\x00', '\x40', '\x3f'})},  // 0.75
            {"Be", 'B', array_of('I', 0, {})},
    };
    return r;
}

// Integers of the six widths all print with the letter i, while arrays keep their subtype. An
// array's count is not printed, so the empty one ends right after its subtype: Be:B:I.
const char* FULL_RECORD_LINE =
        "read/1\t17\tchr2\t100\t60\t2S2M4D1I3N1=2X9H\tchr1\t11\t0\tACGTN\t!+5?~"
        "\tXA:A:q\tXc:i:-5\tXC:i:250\tXs:i:-300\tXS:i:65000\tXi:i:-70000\tXI:i:4000000000\tXf:f:2.5"
        "\tXZ:Z:some text\tXH:H:1AE3\tBc:B:c,1,-1\tBS:B:S,65535\tBi:B:i,-2\tBf:B:f,0.75\tBe:B:I";

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failure the caller goes on with whatever bytes are there.
std::vector<char> serialised(const BamRecord& record) {
    std::vector<char> out;
    std::string error;
    EXPECT_TRUE(record.serialise(out, error)) << error;
    return out;
}

// Copies the bytes because the offset need not be aligned for an int. The result is the file's
// little-endian value only on a little-endian machine, and four bytes must exist from the offset
// on.
std::int32_t le32(const std::vector<char>& bytes, std::size_t at) {
    std::int32_t value = 0;
    std::memcpy(&value, &bytes[at], 4);
    return value;
}

TEST(BamRecordCodec, MinimalRecordLayout) {
    BamRecord r;
    r.read_name = "abc";
    // The old content is longer than the new record, so leftovers would show up in the size check.
    std::vector<char> out(100, 'x');  // only the new record remains
    std::string error;
    ASSERT_TRUE(r.serialise(out, error));
    EXPECT_EQ(error, "");
    // 4 bytes of block size, 32 of fixed fields, and the name "abc" with its terminator make 40.
    ASSERT_EQ(out.size(), 37u + 3);
    // The block size does not count its own four bytes: 40 - 4 = 36.
    EXPECT_EQ(le32(out, 0), 33 + 3);
    EXPECT_EQ(out[12], 4);  // l_read_name counts the terminator
    // The name starts straight after the fixed fields, at 4 + 32 = 36. The explicit length makes
    // the comparison include the zero byte.
    EXPECT_EQ(std::string(&out[36], 4), std::string("abc\0", 4));

    r.aux = {{"XS", 'S', std::uint16_t{7}}, {"xs", 's', std::int16_t{-7}}};
    ASSERT_TRUE(r.serialise(out, error));
    // Each field takes two bytes of tag, one of type, and two of value.
    EXPECT_EQ(out.size(), 37u + 3 + 5 + 5);
    EXPECT_EQ(std::string(&out[40], 5), std::string("XSS\x07\x00", 5));
}

TEST(BamRecordCodec, DecodingWhatSerialiseWroteGivesBackEveryField) {
    const BamRecord original = full_record();
    const auto bytes = serialised(original);
    io::IOBuffer buffer{bytes.data(), bytes.size(), 0};
    BamRecord decoded;
    std::string error;
    ASSERT_TRUE(decoded.deserialise(buffer, REFERENCES, error)) << error;
    EXPECT_EQ(error, "");
    // The position must end exactly behind the record, because the next one in a stream is read
    // from there.
    EXPECT_EQ(buffer.position, bytes.size());

    EXPECT_EQ(decoded.refID, original.refID);
    EXPECT_EQ(decoded.pos, original.pos);
    EXPECT_EQ(decoded.read_name, original.read_name);
    EXPECT_EQ(decoded.mapq, original.mapq);
    EXPECT_EQ(decoded.bin, original.bin);
    EXPECT_EQ(decoded.flag, original.flag);
    EXPECT_EQ(decoded.l_seq, original.l_seq);
    EXPECT_EQ(decoded.next_refID, original.next_refID);
    EXPECT_EQ(decoded.next_pos, original.next_pos);
    EXPECT_EQ(decoded.tlen, original.tlen);
    EXPECT_EQ(decoded.cigar, original.cigar);
    // M, D, N, = and X use up reference bases: 2 + 4 + 3 + 1 + 2 = 12. The soft clip, the
    // insertion, and the hard clip do not count, and the 10 stored in the original is not carried
    // over.
    EXPECT_EQ(decoded.reference_span, 2u + 4 + 3 + 1 + 2);
    EXPECT_EQ(decoded.seq, original.seq);
    EXPECT_EQ(decoded.qual, original.qual);
    ASSERT_EQ(decoded.aux.size(), original.aux.size());
    for (std::size_t i = 0; i < decoded.aux.size(); ++i) {
        EXPECT_EQ(decoded.aux[i].tag, original.aux[i].tag);
        EXPECT_EQ(decoded.aux[i].type, original.aux[i].type);
        // std::any has no comparison of values, so only the held types are compared here. The
        // values are covered by the SAM line and by encoding the record again.
        EXPECT_EQ(decoded.aux[i].value.type(), original.aux[i].value.type()) << decoded.aux[i].tag;
    }
    // Does not fit a signed 32-bit integer, so it would come back negative if the unsigned type
    // were lost.
    EXPECT_EQ(std::any_cast<std::uint32_t>(decoded.aux[6].value), 4000000000u);
    EXPECT_EQ(std::any_cast<AuxNumericalArray>(decoded.aux[10].value).data, (std::vector<char>{'\x01', '\xff'}));
    EXPECT_EQ(decoded.sam_line, FULL_RECORD_LINE);

    // Re-encoding the decoded record gives the same bytes.
    EXPECT_EQ(serialised(decoded), bytes);

    // Without CIGAR the span is 0.
    BamRecord bare;
    bare.read_name = "r";
    // The record is decoded into itself further down, so this stale value has to be overwritten
    // even though there is no CIGAR to add up.
    bare.reference_span = 77;
    const auto bare_bytes = serialised(bare);
    io::IOBuffer bare_buffer{bare_bytes.data(), bare_bytes.size(), 0};
    // An empty reference list is enough, since both reference ids are -1 and nothing is looked up.
    ASSERT_TRUE(bare.deserialise(bare_buffer, {}, error));
    EXPECT_EQ(bare.reference_span, 0u);
    EXPECT_EQ(bare.sam_line, "r\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*");
}

TEST(BamRecordCodec, SamLineColumns) {
    struct Case {
        const char* name;
        std::function<void(BamRecord&)> change;
        const char* line;
    };
    // Each case changes a default record named q and gives the whole line, so columns that should
    // not be affected are checked as well.
    const Case cases[] = {
            {"same reference gives =", [](BamRecord& r) { r.refID = r.next_refID = 1; },
             "q\t0\tchr2\t0\t0\t*\t=\t0\t0\t*\t*"},
            {"no references", [](BamRecord&) {}, "q\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*"},
            {"missing quality and tlen",
             [](BamRecord& r) {
                 r.l_seq = 3;
                 // Two bases share a byte with the first in the high half: 0x12 is A and C, 0x40
                 // is G and an unused half.
                 r.seq = {0x12, 0x40};
                 // 255 marks a missing quality in BAM, so the column becomes * instead of three
                 // characters.
                 r.qual = {255, 255, 255};
                 r.tlen = 500;
             },
             "q\t0\t*\t0\t0\t*\t*\t0\t0\tACG\t*"},
            {"floats",
             [](BamRecord& r) {
                 // Trailing zeros go but the decimal point stays, so 3.0 prints as "3.".
                 r.aux = {{"a1", 'f', 2.5f}, {"a2", 'f', 3.0f}, {"a3", 'f', -0.125f}, {"a4", 'B', array_of('f', 0, {})}};
             },
             "q\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*\ta1:f:2.5\ta2:f:3.\ta3:f:-0.125\ta4:B:f"},
            {"placeholder CIGAR replaced by CG",
             [](BamRecord& r) {
                 r.l_seq = 10;
                 r.seq.assign(5, 0x11);
                 r.qual.assign(10, 20);
                 // A CIGAR with too many operations for its 16-bit count is stored in the CG tag,
                 // and a soft clip over the whole read followed by an N takes its place. Here 10S
                 // matches l_seq 10, so the text shows 4M2I4M from CG, and CG itself is left out
                 // of the tags.
                 r.cigar = {op(10, 'S'), op(20, 'N')};
                 // Three operations of four bytes each. The array holds plain bytes, so the packed
                 // values are copied in.
                 std::vector<char> bytes(12);
                 const std::uint32_t ops[] = {op(4, 'M'), op(2, 'I'), op(4, 'M')};
                 std::memcpy(bytes.data(), ops, 12);
                 r.aux = {{"NM", 'C', std::uint8_t{2}}, {"CG", 'B', array_of('I', 3, bytes)}};
             },
             "q\t0\t*\t0\t0\t4M2I4M\t*\t0\t0\tAAAAAAAAAA\t5555555555\tNM:i:2"},
            {"soft clip shorter than the read is no placeholder",
             [](BamRecord& r) {
                 r.l_seq = 2;
                 r.seq = {0x11};
                 r.qual = {1, 2};
                 // The clip covers one base of two, so this is an ordinary CIGAR. It is printed as
                 // it stands, and CG stays among the tags.
                 r.cigar = {op(1, 'S'), op(1, 'M')};
                 r.aux = {{"CG", 'B', array_of('I', 0, {})}};
             },
             "q\t0\t*\t0\t0\t1S1M\t*\t0\t0\tAA\t\"#\tCG:B:I"},
            {"placeholder without CG keeps its text",
             [](BamRecord& r) {
                 r.l_seq = 1;
                 r.seq = {0x10};
                 r.qual = {0};
                 // Has the form of a placeholder, as 1S covers the single base, but there is no CG
                 // to replace it, so the stored operations are printed.
                 r.cigar = {op(1, 'S'), op(9, 'N')};
             },
             "q\t0\t*\t0\t0\t1S9N\t*\t0\t0\tA\t!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BamRecord r;
        r.read_name = "q";
        c.change(r);
        std::string error;
        // Works on the record in memory without encoding it first, so a case needs only the fields
        // that matter to it.
        ASSERT_TRUE(util::update_sam_line(REFERENCES, r, error)) << error;
        EXPECT_EQ(r.sam_line, c.line);
        EXPECT_EQ(error, "");
    }
}

TEST(BamRecordCodec, SamLineFailures) {
    struct Case {
        const char* name;
        std::function<void(BamRecord&)> change;
        const char* error;  // the text left in error ("before" when untouched)
        const char* line;   // sam_line afterwards
    };
    // Most of these fail before the line is touched. The unknown aux letter is met later, so the
    // line already holds the columns and the tag before it. A bad reference id returns false
    // without setting an error text.
    const Case cases[] = {
            {"refID past the list", [](BamRecord& r) { r.refID = 2; }, "before", "old"},
            {"next_refID below -1", [](BamRecord& r) { r.next_refID = -2; }, "before", "old"},
            {"unknown aux letter", [](BamRecord& r) { r.aux = {{"ZZ", 'Z', std::string("z")}, {"XX", 'D', 1.0}}; },
             "Invalid auxiliary data type encountered: D", "q\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*\tZZ:Z:z"},
            {"CG array shorter than its count",
             [](BamRecord& r) {
                 // l_seq is 0 by default, so 0S covers the whole read and 5N makes this a
                 // placeholder. CG announces two operations, or 8 bytes, but holds 4.
                 r.cigar = {op(0, 'S'), op(5, 'N')};
                 r.aux = {{"CG", 'B', array_of('I', 2, {'\x10', 0, 0, 0})}};
             },
             "CG array holds fewer bytes than its 2 CIGAR operations", "old"},
            {"seq shorter than l_seq", [](BamRecord& r) { r.l_seq = 3; r.seq = {0x11}; r.qual = {1, 1, 1}; },
             "Alignment record holds fewer bases or qualities than l_seq 3", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BamRecord r;
        r.read_name = "q";
        r.sam_line = "old";
        c.change(r);
        std::string error = "before";
        EXPECT_FALSE(util::update_sam_line(REFERENCES, r, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(r.sam_line, c.line);
    }

    BamRecord r;
    // Two elements of subtype s need four bytes and there are two, so the second read runs past
    // the end. For an array other than CG this comes out as an exception and not as a false
    // return.
    r.aux = {{"XB", 'B', array_of('s', 2, {'\x01', '\x00'})}};
    std::string error;
    try {
        util::update_sam_line({}, r, error);
        ADD_FAILURE() << "a B array shorter than its count must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hit end of buffer while extracting data");
    }
    r.aux = {{"XB", 'i', std::string("not an int")}};
    EXPECT_THROW(util::update_sam_line({}, r, error), std::bad_any_cast);
}

// Builds the bytes of a record with the given tail after the fixed fields.
std::vector<char> raw_record(std::int32_t block_size, std::int32_t ref_id, std::int32_t l_seq, const std::string& tail) {
    // The block size and the 32 bytes of fixed fields. Fields not set below stay 0, among them
    // mapq, the flag, the CIGAR count, and tlen.
    std::vector<char> bytes(36, 0);
    auto set32 = [&](std::size_t at, std::int32_t v) { std::memcpy(&bytes[at], &v, 4); };
    // Stored as given, so a test can make it disagree with the real length. With an empty tail
    // there are 38 bytes, and the matching value is 34.
    set32(0, block_size);
    set32(4, ref_id);
    set32(8, -1);
    bytes[12] = 2;  // l_read_name
    // No bases or qualities are added for this length; a nonzero value needs them in the tail or
    // reads past what is there.
    set32(20, l_seq);
    set32(24, -1);
    set32(28, -1);
    bytes.push_back('r');
    bytes.push_back('\0');
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// Like raw_record, but with a block size that matches the bytes, so an error found while decoding
// comes from the tail or the ids and not from the framing.
std::vector<char> sized_record(std::int32_t ref_id, std::int32_t l_seq, const std::string& tail) {
    auto bytes = raw_record(0, ref_id, l_seq, tail);
    const auto block_size = static_cast<std::int32_t>(bytes.size() - 4);
    std::memcpy(bytes.data(), &block_size, 4);
    return bytes;
}

TEST(BamRecordCodec, DecodeErrorsLeaveTheRecordAlone) {
    // Decoding puts this text in front of the message thrown by the buffer read, so most cases of
    // truncated input expect the two joined.
    const std::string reached = "Reached end of uncompressed BAM buffer unexpectedly while extracting data: ";
    const std::string hit = "Hit end of buffer while extracting data";
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::string error;
    };
    // 0x7fffffff is the largest 32-bit int; adding 1 to round it up to whole bytes would overflow
    // in that type, yet the ordinary end-of-buffer error is expected. The text for a bad refID
    // ends after its colon, because making the SAM line gives no text of its own for that failure.
    const Case cases[] = {
            // The block ends inside the aux field that follows: reading it passes the end.
            {"block size past the record", raw_record(35, -1, 0, std::string("XCC\x01", 4)),
             "BAM file block length mismatch in file"},
            {"block size past the buffer", raw_record(36, -1, 0, ""), reached + hit},
            {"block size short of the fixed fields", raw_record(20, -1, 0, ""), "BAM file block length mismatch in file"},
            {"negative block size", raw_record(-8, -1, 0, ""), "BAM file block length mismatch in file"},
            {"cut inside the fixed fields", std::vector<char>(20, 0), reached + hit},
            {"empty buffer", {}, reached + hit},
            {"cut inside the name", [] { auto b = sized_record(-1, 0, ""); b.pop_back(); return b; }(), reached + hit},
            {"seq past the end", raw_record(34, -1, 1000000, ""), reached + hit},
            {"huge l_seq", raw_record(34, -1, 0x7fffffff, ""), reached + hit},
            {"aux type D", sized_record(-1, 0, std::string("XXD\0\0\0\0\0\0\0\0", 11)),
             "Invalid auxiliary data type found in alignment record"},
            {"Z without terminator", sized_record(-1, 0, "XZZabc"), reached + hit},
            {"B count past the end", sized_record(-1, 0, std::string("XBBi\xff\xff\xff\x7f", 8)), reached + hit},
            {"B count with unknown subtype", sized_record(-1, 0, std::string("XBBq\x01\x00\x00\x00\x00", 9)),
             "Invalid auxiliary array subtype found in alignment record"},
            {"aux cut inside its value", sized_record(-1, 0, std::string("XIi\x01\x02", 5)), reached + hit},
            {"aux cut inside its tag", sized_record(-1, 0, "X"), reached + hit},
            {"refID past the list", sized_record(3, 0, ""), "SAM line generation failed: "},
            {"negative l_seq", sized_record(-1, -1, ""), "Negative sequence length in alignment record: -1"},
            {"most negative l_seq", sized_record(-1, INT32_MIN, ""),
             "Negative sequence length in alignment record: -2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BamRecord record;
        // Marks the record so that a decoder which filled fields before it found the error would
        // be noticed.
        record.read_name = "unchanged";
        record.sam_line = "unchanged line";
        io::IOBuffer buffer{c.bytes.data(), c.bytes.size(), 0};
        std::string error;
        EXPECT_FALSE(record.deserialise(buffer, REFERENCES, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(record.read_name, "unchanged");
        EXPECT_EQ(record.sam_line, "unchanged line");
        // Where the position stops after a failure is left open, as long as it is not past the end
        // of the data.
        EXPECT_LE(buffer.position, c.bytes.size());
    }

}

TEST(BamRecordCodec, DecodeAcceptsAnEmptyArrayOfAnySubtypeAndConsecutiveRecords) {
    // With a count of 0 the unknown subtype q does no harm, as no element size is needed; the same
    // subtype with a count of 1 is an error.
    auto bytes = sized_record(-1, 0, std::string("XBBq\x00\x00\x00\x00", 8));
    const auto second = serialised(full_record());
    bytes.insert(bytes.end(), second.begin(), second.end());
    io::IOBuffer buffer{bytes.data(), bytes.size(), 0};
    BamRecord record;
    std::string error;
    ASSERT_TRUE(record.deserialise(buffer, REFERENCES, error)) << error;
    EXPECT_EQ(record.sam_line, "r\t0\t*\t0\t0\t*\t*\t0\t0\t*\t*\tXB:B:q");
    // Decodes into the same object, so the name, CIGAR, and tags of the first record have to be
    // replaced and not added to.
    ASSERT_TRUE(record.deserialise(buffer, REFERENCES, error)) << error;
    EXPECT_EQ(record.sam_line, FULL_RECORD_LINE);
    EXPECT_EQ(buffer.position, bytes.size());
}

TEST(BamRecordCodec, SerialiseRefusesWhatItsFieldsCannotHold) {
    struct Case {
        const char* name;
        std::function<void(BamRecord&)> change;
        const char* error;
    };
    // The name length is one byte that includes the terminator, which leaves 254 characters, and
    // the CIGAR count has 16 bits, so at most 65535. A zero byte inside a name or text would end
    // it early when read back, since both are stored with a terminator.
    const Case cases[] = {
            {"read name of 255", [](BamRecord& r) { r.read_name.assign(255, 'n'); },
             "Read name is longer than 254 characters: nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn..."},
            {"65536 CIGAR operations", [](BamRecord& r) { r.cigar.assign(65536, op(1, 'M')); },
             "CIGAR has more than 65535 operations (65536)"},
            {"B bytes short of count", [](BamRecord& r) { r.aux = {{"XB", 'B', array_of('s', 2, {'\x01', '\x00'})}}; },
             "Auxiliary array XB holds 2 bytes for 2 elements of subtype 's'"},
            {"B count with unknown subtype", [](BamRecord& r) { r.aux = {{"XB", 'B', array_of('q', 1, {'\x01'})}}; },
             "Auxiliary array XB holds 1 bytes for 1 elements of subtype 'q'"},
            {"three-letter tag", [](BamRecord& r) { r.aux = {{"XYZ", 'A', 'a'}}; },
             "Auxiliary tag must have two characters: 'XYZ'"},
            {"zero byte in a name", [](BamRecord& r) { r.read_name = std::string("a\0b", 3); },
             "Read name holds a zero byte"},
            {"zero byte in a text", [](BamRecord& r) { r.aux = {{"XH", 'H', std::string("0\0", 2)}}; },
             "Auxiliary text XH holds a zero byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BamRecord r;
        c.change(r);
        std::vector<char> out;
        std::string error;
        EXPECT_FALSE(r.serialise(out, error));
        EXPECT_EQ(error, c.error);
    }

    // At the limits the record is still written.
    BamRecord r;
    r.read_name.assign(254, 'n');
    r.cigar.assign(65535, op(1, 'M'));
    const auto bytes = serialised(r);
    // char may be signed, in which case the stored 255 would compare as -1.
    EXPECT_EQ(static_cast<unsigned char>(bytes[12]), 255u);
    // The 37 already includes the terminator: 37 + 254 + 262140 = 262431 bytes.
    EXPECT_EQ(bytes.size(), 37u + 254 + 4 * 65535);

    // An aux letter outside the table is written but not counted.
    r = BamRecord();
    r.aux = {{"XD", 'D', 1.0}};
    std::vector<char> out;
    std::string error;
    // The output is sized before it is written. A field left out of that sum makes the writing run
    // into the end of the buffer, which throws.
    try {
        r.serialise(out, error);
        ADD_FAILURE() << "expected the overrun error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hit end of buffer while writing data");
    }
    // The letter i requires a 32-bit value; a 64-bit one is not narrowed but rejected by the
    // any_cast.
    r.aux = {{"XI", 'i', std::int64_t{1}}};
    EXPECT_THROW(r.serialise(out, error), std::bad_any_cast);
}

TEST(BamRecordCodec, SortingKeysAndOrder) {
    // The reference id fills the upper 32 bits and the position the lower, so comparing keys
    // compares the reference first.
    EXPECT_EQ(util::calculate_sorting_key(1, 99), (1ull << 32) + 99);
    EXPECT_EQ(util::calculate_sorting_key(-1, -1), ~0ull);
    // A missing position alone is enough for the largest key. Such a record sorts among the
    // unplaced ones at the end and not behind the others of reference 0.
    EXPECT_EQ(util::calculate_sorting_key(0, -1), ~0ull);

    auto record = [](std::int32_t ref, std::int32_t pos, std::uint16_t flag) {
        BamRecord r;
        r.refID = ref;
        r.pos = pos;
        r.flag = flag;
        return r;
    };
    // Each is strictly before the next.
    const BamRecord ordered[] = {record(0, 5, 0), record(0, 5, 16), record(0, 6, 0), record(1, 0, 0),
                                 record(-1, -1, 0)};
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ordered[i] < ordered[i + 1]);
        // Checked in both directions, because a comparison that returned true for equal or
        // reversed records would break the strict ordering that sorting needs.
        EXPECT_FALSE(ordered[i + 1] < ordered[i]);
    }
    // The index summary orders by key alone: the strand does not count.
    const BamRecord by_key[] = {record(0, 5, 16), record(0, 6, 0), record(1, 0, 0), record(-1, -1, 0)};
    for (std::size_t i = 0; i + 1 < std::size(by_key); ++i) {
        EXPECT_TRUE(extract_index_file_info(by_key[i]) < extract_index_file_info(by_key[i + 1])) << i;
    }
    EXPECT_FALSE(extract_index_file_info(record(0, 5, 0)) < extract_index_file_info(record(0, 5, 16)));
    EXPECT_FALSE(record(0, 5, 16) < record(0, 5, 16));
    // The fourth record is at position 0 of reference 1, so only the upper half of the key is set.
    EXPECT_EQ(ordered[3].sorting_key(), 1ull << 32);

    BamRecord r = full_record();
    const auto info = extract_index_file_info(r);
    // The summary takes over the stored span, here 10, and does not work it out from the CIGAR,
    // which would give 12.
    EXPECT_EQ(info.reference_span, r.reference_span);
    EXPECT_EQ(info.refID, 1);
    EXPECT_EQ(info.pos, 99);
    EXPECT_EQ(info.bin, 4681);
    EXPECT_EQ(info.flag, 17);
}

TEST(BamRecordCodec, FloatTextAndBufferReads) {
    // The decimal point stays even when no digits follow it. A value as small as 1e-7 loses all
    // its digits and prints as "0.".
    const std::pair<float, const char*> floats[] = {
            {1.0f, "1."}, {0.25f, "0.25"}, {2.5f, "2.5"}, {0.0f, "0."}, {-3.0f, "-3."}, {100.0f, "100."},
            {1e-7f, "0."}, {0.1f, "0.1"}};
    for (const auto& [value, text] : floats) {
        EXPECT_EQ(util::float_to_stripped_string(value), text) << value;
    }

    // The first four bytes are a little-endian 1. One byte is left over, too few for a second int.
    const char bytes[] = {1, 0, 0, 0, 2};
    io::IOBuffer buffer{bytes, sizeof(bytes), 0};
    EXPECT_EQ(buffer.get<int>(), 1);
    EXPECT_EQ(buffer.position, 4u);
    try {
        buffer.get<int>();
        ADD_FAILURE() << "expected a read past the end to throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Hit end of buffer while extracting data");
    }
    // A failed read must not move the position, or the last byte could not be read below.
    EXPECT_EQ(buffer.position, 4u);
    // The largest size_t added to the position 4 wraps around to 3, which looks as if it were
    // inside the buffer. The request has to be refused all the same.
    EXPECT_THROW(buffer.get_bytes(static_cast<std::size_t>(-1)), std::runtime_error);
    EXPECT_EQ(*buffer.get_bytes(1), 2);
}

}  // namespace
