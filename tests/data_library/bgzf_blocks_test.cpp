/*
 * Checks BGZF packing and reading from three sides: against the bgzip command, against the sizes
 * stored in the blocks, and against hand-damaged blocks. pack and unpack wrap the library calls
 * and also require an empty error text, while blocks_of inspects packed bytes without using the
 * library's reader. The round-trip test needs bgzip on the path and a writable temporary folder.
 * The stream tests follow file offsets across consecutive writes, where the caller carries the
 * running offset from one call to the next.
 */
#include "data_library/bgzf/bgzf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "tests/data_library/bgzf_test_util.h"

namespace {

using namespace quarl::bgzf;
using bgzf_test::eof_block;
using bgzf_test::random_bytes;

// Size fields and checksum as stored in one block. The stored bsize is the whole block length
// minus one.
struct Block {
    std::uint32_t bsize;
    std::uint32_t crc;
    std::uint32_t isize;
};

// Copies the bytes because the address may not be aligned for a 32-bit read. The value is right on
// little-endian hosts, as the file stores its numbers in that order.
std::uint32_t le32(const char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, 4);
    return value;
}

// Walks the blocks of a packed buffer by their BSIZE fields.
std::vector<Block> blocks_of(const std::vector<char>& packed) {
    std::vector<Block> blocks;
    std::size_t at = 0;
    // The size field sits at bytes 16 and 17, so at least 18 bytes must remain before it is read.
    while (at + 18 <= packed.size()) {
        // The casts to unsigned char stop bytes of 0x80 and above from turning negative and
        // spoiling the OR. Bytes 0x34 0x12 give 0x1234, or 4660, for a block of 4661 bytes.
        const auto bsize = static_cast<std::uint32_t>(static_cast<unsigned char>(packed[at + 16]) |
                                                      (static_cast<unsigned char>(packed[at + 17]) << 8));
        const std::size_t end = at + bsize + 1;
        // Leaving the loop here keeps the position short of the end, so the check after the loop
        // reports the cut block.
        if (end > packed.size()) {
            break;
        }
        // The last eight bytes of a block are its CRC32 followed by the uncompressed length.
        blocks.push_back({bsize, le32(&packed[end - 8]), le32(&packed[end - 4])});
        at = end;
    }
    EXPECT_EQ(at, packed.size()) << "packed bytes do not end on a block boundary";
    return blocks;
}

std::vector<char> pack(const std::vector<char>& bytes) {
    std::vector<char> packed;
    std::string error;
    EXPECT_TRUE(pack_BGZF_blocks(packed, bytes, error)) << error;
    EXPECT_EQ(error, "");
    return packed;
}

// Reads every block of the stream; stops at the end of the input.
std::vector<char> unpack(const std::vector<char>& packed) {
    std::istringstream in(std::string(packed.begin(), packed.end()));
    std::vector<char> bytes;
    std::string error;
    // The reader returns false both at the end of the input and on damage. Only the error text,
    // checked next, tells the two apart.
    while (read_BGZF_block(in, bytes, error)) {
    }
    EXPECT_EQ(error, "");
    return bytes;
}

struct Input {
    const char* name;
    std::vector<char> bytes;
};

// Compressible, random and empty inputs, one byte around each 64 KiB boundary.
std::vector<Input> round_trip_inputs() {
    std::vector<Input> inputs;
    inputs.push_back({"empty", {}});
    inputs.push_back({"one byte", {'x'}});
    for (std::size_t size : {65535u, 65536u, 65537u, 131071u, 131072u, 131073u}) {
        std::vector<char> text(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The i / 13 term shifts the letters every 13 bytes, so the text is not one short
            // cycle but still compresses well. At i = 13 the index is (91 + 1) % 5 = 2, a G.
            text[i] = "ACGT\n"[(i * 7 + i / 13) % 5];
        }
        inputs.push_back({"compressible", text});
        // Seeding with the size gives the same bytes on every run, so a failure can be repeated.
        inputs.push_back({"random", random_bytes(size, static_cast<unsigned>(size))});
    }
    return inputs;
}

TEST(BgzfBlocks, RoundTripsThroughBgzip) {
    bgzf_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (const auto& input : round_trip_inputs()) {
        SCOPED_TRACE(std::string(input.name) + " " + std::to_string(input.bytes.size()));

        // Our blocks plus the end-of-file block are a file that bgzip reads.
        auto packed = pack(input.bytes);
        // pack writes data blocks only, so the end-of-file block has to be added by hand. Both
        // iterators come from the same static vector, which makes them a valid range.
        packed.insert(packed.end(), eof_block().begin(), eof_block().end());
        bgzf_test::write_file(dir.file("ours.gz"), packed);
        ASSERT_TRUE(bgzf_test::run("bgzip -d -c '" + dir.file("ours.gz") + "' > '" + dir.file("ours.out") + "'"));
        EXPECT_EQ(bgzf_test::read_file(dir.file("ours.out")), input.bytes);

        // And we read bgzip's blocks back byte for byte.
        bgzf_test::write_file(dir.file("input"), input.bytes);
        ASSERT_TRUE(bgzf_test::run("bgzip -c '" + dir.file("input") + "' > '" + dir.file("theirs.gz") + "'"));
        EXPECT_EQ(unpack(bgzf_test::read_file(dir.file("theirs.gz"))), input.bytes);
        // The packed buffer still carries the end-of-file block here, which must add no bytes to
        // the result.
        EXPECT_EQ(unpack(packed), input.bytes);
    }
}

TEST(BgzfBlocks, ChunksAreCutAtBlockInputAndHalvedUntilTheyFit) {
    struct Case {
        const char* name;
        std::vector<char> bytes;
        std::vector<std::uint32_t> isizes;  // leading blocks to check
        std::size_t block_count;
    };
    // Each chunk starts at up to 65536 input bytes and is halved when its compressed form does not
    // fit. For 65537 random bytes the first chunk drops to 32768, and the 32769 left over then fit
    // in one block, which gives the uneven pair.
    const Case cases[] = {
            {"65536 repeated", std::vector<char>(65536, 'A'), {65536}, 1},
            {"65537 repeated", std::vector<char>(65537, 'A'), {65536, 1}, 2},
            // Random data grows under deflate: a whole chunk overflows the
            // 65536-byte output area, half of it fits.
            {"65536 random", random_bytes(65536, 1), {32768, 32768}, 2},
            {"65537 random", random_bytes(65537, 2), {32768, 32769}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packed = pack(c.bytes);
        const auto blocks = blocks_of(packed);
        // Must stop the test on a mismatch, since the loop below indexes blocks by the expected
        // sizes.
        ASSERT_EQ(blocks.size(), c.block_count);
        for (std::size_t i = 0; i < c.isizes.size(); ++i) {
            EXPECT_EQ(blocks[i].isize, c.isizes[i]) << "block " << i;
        }
        for (const auto& block : blocks) {
            EXPECT_LE(block.bsize + 1, 65536u);
        }
        EXPECT_EQ(std::memcmp(packed.data(), HEADER_BYTES.data(), HEADER_BYTES.size()), 0);
        EXPECT_EQ(unpack(packed), c.bytes);
    }
}

TEST(BgzfBlocks, PackAppendsAfterExistingBytesAndEmptyInputAppendsNothing) {
    std::vector<char> out = {'a', 'b'};
    std::string error;
    ASSERT_TRUE(pack_BGZF_blocks(out, {}, error));
    EXPECT_EQ(out, (std::vector<char>{'a', 'b'}));
    ASSERT_TRUE(pack_BGZF_blocks(out, {'x', 'y', 'z'}, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(std::string(out.begin(), out.begin() + 2), "ab");
    // The reader expects a block header at the start, so the two bytes that were there before are
    // skipped.
    EXPECT_EQ(unpack(std::vector<char>(out.begin() + 2, out.end())), (std::vector<char>{'x', 'y', 'z'}));
}

TEST(BgzfBlocks, StreamWritersReportVirtualOffsetsAtBlockBoundaries) {
    std::string error;
    {
        std::ostringstream out;
        // Begin and end start at 1 so that the call has to set both, even when there is nothing to
        // write.
        std::uint64_t begin = 1, end = 1, file_offset = 1000;
        ASSERT_TRUE(write_BGZF_blocks(out, {}, begin, end, file_offset, error));
        // A virtual offset holds the file position of a block in its upper bits and the position
        // inside the unpacked block in the low 16. For file position 1000 that is 1000 * 65536 =
        // 65536000.
        EXPECT_EQ(begin, 65536000u);
        EXPECT_EQ(end, 65536000u);
        EXPECT_EQ(file_offset, 1000u);
        EXPECT_EQ(out.str(), "");
    }
    {
        // Two consecutive calls on one file: the second begins where the first ended.
        std::ostringstream out;
        std::uint64_t begin = 0, end = 0, file_offset = 0;
        const std::vector<char> first(100, 'q');
        const auto second = random_bytes(70000, 3);
        ASSERT_TRUE(write_BGZF_blocks(out, first, begin, end, file_offset, error));
        const std::string written = out.str();
        EXPECT_EQ(begin, 0u);
        EXPECT_EQ(file_offset, written.size());
        // The low 16 bits are zero because the end is given as the start of the next block, not as
        // a position inside the last one.
        EXPECT_EQ(end, written.size() << 16);
        EXPECT_EQ(std::vector<char>(written.begin(), written.end()), pack(first));

        // The second call overwrites end, so the first value is saved for the comparison.
        const std::uint64_t first_end = end;
        ASSERT_TRUE(write_BGZF_blocks(out, second, begin, end, file_offset, error));
        EXPECT_EQ(begin, first_end);
        EXPECT_EQ(file_offset, out.str().size());
        EXPECT_EQ(end, out.str().size() << 16);
        auto expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        const std::string all = out.str();
        EXPECT_EQ(unpack(std::vector<char>(all.begin(), all.end())), expected);
    }
    {
        std::ostringstream out;
        std::uint64_t begin = 0, end = 0, file_offset = 7;
        const std::vector<char> packed = pack({'h', 'i'});
        ASSERT_TRUE(write_packed_BGZF_blocks(out, packed, begin, end, file_offset, error));
        // The caller's starting offset counts even though the stream itself is empty: 7 * 65536 =
        // 458752.
        EXPECT_EQ(begin, 7u << 16);
        EXPECT_EQ(file_offset, 7 + packed.size());
        EXPECT_EQ(end, (7 + packed.size()) << 16);
        EXPECT_EQ(out.str(), std::string(packed.begin(), packed.end()));
    }
    // One error string is passed to all the writes above, so this covers every one of them.
    EXPECT_EQ(error, "");
}

TEST(BgzfBlocks, ReadAppendsOneBlockAndShowsTheEndOfInputWithoutError) {
    auto packed = pack({'1', '2', '3'});
    packed.insert(packed.end(), eof_block().begin(), eof_block().end());
    std::istringstream in(std::string(packed.begin(), packed.end()));
    std::vector<char> out = {'>'};
    std::string error = "untouched";

    ASSERT_TRUE(read_BGZF_block(in, out, error));
    EXPECT_EQ(out, (std::vector<char>{'>', '1', '2', '3'}));
    // A read can succeed without adding bytes. Callers must go by the return value, not by growth
    // of the output, to find the end.
    ASSERT_TRUE(read_BGZF_block(in, out, error));  // the empty end-of-file block
    EXPECT_EQ(out.size(), 4u);
    EXPECT_FALSE(read_BGZF_block(in, out, error));
    // An untouched error next to a false result is how the plain end of the input is signalled.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(out.size(), 4u);
}

TEST(BgzfBlocks, DamagedBlocksFailWithTheirReasonAndLeaveOutputAlone) {
    const auto payload = random_bytes(300, 9);
    const auto good = pack(payload);
    const std::size_t size = good.size();
    // Writes the low byte first, the order in which the header stores its 16-bit fields.
    auto set16 = [](std::vector<char>& b, std::size_t at, std::uint32_t v) {
        b[at] = static_cast<char>(v & 0xff);
        b[at + 1] = static_cast<char>(v >> 8);
    };
    auto set32 = [](std::vector<char>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };
    const std::uint32_t isize = le32(&good[size - 4]);

    struct Case {
        const char* name;
        // The lambdas below capture local variables by reference, so the cases must not outlive
        // this test.
        std::function<void(std::vector<char>&)> damage;
        const char* error;  // nullptr: the end of the input, error untouched
    };
    // Every row damages a fresh copy of one block holding 300 bytes. BSIZE 24 means 25 bytes in
    // total, one less than the 18-byte header and 8-byte footer need. An ISIZE of 301 leaves
    // inflate one byte short, while 299 runs out of output room, which zlib reports as -5. A
    // header cut to 17 bytes counts as the end of the input and not as damage.
    const Case cases[] = {
            {"first magic byte", [](auto& b) { b[0] = 30; }, "Encountered malformed BGZF header in file"},
            {"second magic byte", [](auto& b) { b[1] = 0; }, "Encountered malformed BGZF header in file"},
            {"method", [](auto& b) { b[2] = 7; }, "Encountered malformed BGZF header in file"},
            {"flags", [](auto& b) { b[3] = 5; }, "Encountered malformed BGZF header in file"},
            {"XLEN", [&](auto& b) { set16(b, 10, 8); }, "Encountered unknown sub fields in BGZF header in file"},
            {"SI1", [](auto& b) { b[12] = 'b'; }, "Encountered malformed BGZF subfield in file"},
            {"SI2", [](auto& b) { b[13] = 'D'; }, "Encountered malformed BGZF subfield in file"},
            {"SLEN", [&](auto& b) { set16(b, 14, 4); }, "Encountered malformed BGZF subfield in file"},
            {"BSIZE 24", [&](auto& b) { set16(b, 16, 24); }, "Encountered over-sized BGZF block in file"},
            {"ISIZE 65537", [&](auto& b) { set32(b, size - 4, 65537); },
             "BGZF block did not unzip correctly in file: Arguments to decompress_data incorrect"},
            {"ISIZE one more", [&](auto& b) { set32(b, size - 4, isize + 1); },
             "BGZF block did not unzip correctly in file: Inflate did not produce expected amount of data"},
            {"ISIZE one less", [&](auto& b) { set32(b, size - 4, isize - 1); },
             "BGZF block did not unzip correctly in file: Inflate failed with error code -5"},
            {"ISIZE 0 over data", [&](auto& b) { set32(b, size - 4, 0); },
             "BGZF block did not unzip correctly in file: Inflate failed with error code -5"},
            // The shortfall message replaces zlib's data error.
            {"deflate data", [](auto& b) { std::memset(&b[18], 0xff, 8); },
             "BGZF block did not unzip correctly in file: Inflate did not produce expected amount of data"},
            {"CRC32", [&](auto& b) { b[size - 8] ^= 0x01; }, "CRC mismatch after decompressing BGZF block!"},
            {"cut inside compressed data", [](auto& b) { b.resize(b.size() - 20); }, "BAM file reported an error"},
            {"cut inside ISIZE", [](auto& b) { b.resize(b.size() - 2); }, "BAM file reported an error"},
            {"cut inside header", [](auto& b) { b.resize(17); }, nullptr},
            {"nothing", [](auto& b) { b.clear(); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copying the good block on each pass keeps one case's damage out of the next.
        auto damaged = good;
        c.damage(damaged);
        std::istringstream in(std::string(damaged.begin(), damaged.end()));
        std::vector<char> out = {'k', 'e', 'p', 't'};
        std::string error = "before";
        EXPECT_FALSE(read_BGZF_block(in, out, error));
        EXPECT_EQ(error, c.error != nullptr ? c.error : "before");
        // Holds even for the CRC case, where inflating has already succeeded. Bytes that fail the
        // checksum must not stay in the output.
        EXPECT_EQ(out, (std::vector<char>{'k', 'e', 'p', 't'}));
    }
}

}  // namespace
