#include "data_library/bgzf/bgzf.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace quarl::bgzf {

namespace {

constexpr std::size_t BLOCK_HEADER_LENGTH = 18;  // HEADER_BYTES plus BSIZE
constexpr std::size_t BLOCK_OVERHEAD = 26;       // header plus CRC32 and ISIZE
constexpr int DEFLATE_WINDOW_BITS = -15;         // raw deflate, 32 KiB window
constexpr int DEFLATE_MEMORY_LEVEL = 8;

void put_u16(char* at, std::uint32_t value) {
    at[0] = static_cast<char>(value & 0xff);
    at[1] = static_cast<char>((value >> 8) & 0xff);
}

void put_u32(char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::uint32_t get_u16(const unsigned char* at) { return at[0] | (static_cast<std::uint32_t>(at[1]) << 8); }

std::uint32_t get_u32(const unsigned char* at) {
    return at[0] | (static_cast<std::uint32_t>(at[1]) << 8) | (static_cast<std::uint32_t>(at[2]) << 16) |
           (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint32_t crc_of(const char* data, std::size_t length) {
    return static_cast<std::uint32_t>(
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

// Raw deflate of at most one block's input, in one finishing call. Empty on
// failure, with the reason in error (the output area is one block's input
// size, so input that does not shrink can fail here).
std::vector<char> compress_data(const char* data, std::uint32_t length, std::string& error) {
    if (data == nullptr || length > MAX_BLOCK_INPUT) {
        error = "Arguments to compress_data incorrect";
        return {};
    }
    std::vector<char> compressed(MAX_BLOCK_INPUT, 0);
    z_stream stream{};
    int ret = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, DEFLATE_WINDOW_BITS, DEFLATE_MEMORY_LEVEL,
                           Z_DEFAULT_STRATEGY);
    if (ret != Z_OK) {
        error = "Could not initialize stream deflate";
        return {};
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = length;
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    ret = deflate(&stream, Z_FINISH);
    const bool deflated = ret == Z_STREAM_END;
    if (!deflated) {
        error = "Deflate failed with error code " + std::to_string(ret);
    }
    const int end_ret = deflateEnd(&stream);
    if (end_ret != Z_OK && deflated) {
        error = "Deflate end failed with error code " + std::to_string(end_ret);
        return {};
    }
    if (!deflated) {
        return {};
    }
    compressed.resize(stream.total_out);
    return compressed;
}

// Compresses the chunk at data (length bytes at most) into one block appended
// to out. A chunk whose compressed form does not fit one block is halved until
// it does, so length receives the number of input bytes the block holds.
bool append_block(std::vector<char>& out, const char* data, std::uint32_t& length, std::string& error) {
    std::vector<char> compressed;
    for (;;) {
        std::string chunk_error;
        compressed = compress_data(data, length, chunk_error);
        if (!compressed.empty() && compressed.size() <= MAX_COMPRESSED_DATA) {
            break;
        }
        // Deflate output that overflows its area is the same case as output
        // over the block limit: less input is the remedy. A single byte always
        // fits, so failing there is a real zlib failure.
        if (length <= 1) {
            error = compressed.empty() ? chunk_error : "Deflate could not fit a single byte into a BGZF block";
            return false;
        }
        length /= 2;
    }
    const std::size_t block_start = out.size();
    out.resize(block_start + compressed.size() + BLOCK_OVERHEAD);
    char* block = out.data() + block_start;
    std::memcpy(block, HEADER_BYTES.data(), HEADER_BYTES.size());
    put_u16(block + 16, static_cast<std::uint32_t>(compressed.size() + BLOCK_OVERHEAD - 1));
    std::memcpy(block + BLOCK_HEADER_LENGTH, compressed.data(), compressed.size());
    char* trailer = block + BLOCK_HEADER_LENGTH + compressed.size();
    put_u32(trailer, crc_of(data, length));
    put_u32(trailer + 4, length);
    return true;
}

// Raw inflate of one block's data into exactly expected bytes. Empty with a
// reason in message on failure.
bool decompress_data(const std::vector<char>& compressed,
                     std::uint32_t expected,
                     std::vector<char>& result,
                     std::string& message) {
    if (expected > MAX_BLOCK_INPUT) {
        message = "Arguments to decompress_data incorrect";
        return false;
    }
    z_stream stream{};
    if (inflateInit2(&stream, DEFLATE_WINDOW_BITS) != Z_OK) {
        message = "Could not initialize stream inflate";
        return false;
    }
    result.assign(expected, 0);
    // zlib refuses a null output pointer even for no output; an empty block
    // still has to show its end-of-stream marker.
    char no_output = 0;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(expected == 0 ? &no_output : result.data());
    stream.avail_out = expected;
    const int ret = inflate(&stream, Z_FINISH);
    bool ok = true;
    if (ret != Z_STREAM_END) {
        message = "Inflate failed with error code " + std::to_string(ret);
        ok = false;
    }
    if (stream.avail_out != 0) {
        message = "Inflate did not produce expected amount of data";
        ok = false;
    }
    inflateEnd(&stream);
    if (!ok) {
        result.clear();
    }
    return ok;
}

}  // namespace

bool write_BGZF_blocks(std::ostream& out,
                       const std::vector<char>& bytes,
                       std::uint64_t& begin_offset,
                       std::uint64_t& end_offset,
                       std::uint64_t& file_offset,
                       std::string& error) {
    begin_offset = file_offset << 16;
    std::vector<char> block;
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto length = static_cast<std::uint32_t>(std::min<std::size_t>(MAX_BLOCK_INPUT, bytes.size() - position));
        block.clear();
        if (!append_block(block, bytes.data() + position, length, error)) {
            end_offset = file_offset << 16;
            return false;
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
        file_offset += block.size();
        position += length;
    }
    end_offset = file_offset << 16;
    return true;
}

bool pack_BGZF_blocks(std::vector<char>& out, const std::vector<char>& bytes, std::string& error) {
    const std::size_t original_size = out.size();
    std::size_t position = 0;
    while (position < bytes.size()) {
        auto length = static_cast<std::uint32_t>(std::min<std::size_t>(MAX_BLOCK_INPUT, bytes.size() - position));
        if (!append_block(out, bytes.data() + position, length, error)) {
            out.resize(original_size);
            return false;
        }
        position += length;
    }
    return true;
}

bool write_packed_BGZF_blocks(std::ostream& out,
                              gsl::span<const char> packed,
                              std::uint64_t& begin_offset,
                              std::uint64_t& end_offset,
                              std::uint64_t& file_offset,
                              std::string& /*error*/) {
    begin_offset = file_offset << 16;
    out.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    file_offset += packed.size();
    end_offset = file_offset << 16;
    return true;
}

bool read_BGZF_block(std::istream& in, std::vector<char>& out, std::string& error) {
    unsigned char header[BLOCK_HEADER_LENGTH];
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    if (!in.good()) {
        return false;  // the end of the input, not an error
    }
    if (header[0] != 31 || header[1] != 139 || header[2] != 8 || header[3] != 4) {
        error = "Encountered malformed BGZF header in file";
        return false;
    }
    if (get_u16(header + 10) != 6) {
        error = "Encountered unknown sub fields in BGZF header in file";
        return false;
    }
    if (header[12] != 66 || header[13] != 67 || get_u16(header + 14) != 2) {
        error = "Encountered malformed BGZF subfield in file";
        return false;
    }
    // BSIZE below 25 wraps round to a huge length here.
    const std::uint32_t compressed_length = get_u16(header + 16) - 25u;
    if (compressed_length > MAX_BLOCK_INPUT) {
        error = "Encountered over-sized BGZF block in file";
        return false;
    }

    std::vector<char> compressed(compressed_length, 0);
    in.read(compressed.data(), static_cast<std::streamsize>(compressed.size()));
    // A short read leaves the rest of each field zero.
    unsigned char trailer[8] = {};
    in.read(reinterpret_cast<char*>(trailer), 4);
    in.read(reinterpret_cast<char*>(trailer + 4), 4);
    const std::uint32_t expected_crc = get_u32(trailer);
    const std::uint32_t expected_size = get_u32(trailer + 4);
    // A block cut short is reported as such before its zero-filled rest can
    // be mistaken for a damaged block.
    if (!in.good()) {
        error = "BAM file reported an error";
        return false;
    }

    std::vector<char> decompressed;
    std::string message;
    if (!decompress_data(compressed, expected_size, decompressed, message) ||
        decompressed.size() != expected_size) {
        error = "BGZF block did not unzip correctly in file: " + message;
        return false;
    }
    if (crc_of(decompressed.data(), decompressed.size()) != expected_crc) {
        error = "CRC mismatch after decompressing BGZF block!";
        return false;
    }
    out.insert(out.end(), decompressed.begin(), decompressed.end());
    return true;
}

}  // namespace quarl::bgzf
