#pragma once

// BGZF blocks: bytes packed into gzip members of at most 64 KiB that each carry
// their own length, so that a reader can seek to any block. Every operation
// reports failure through its bool result and a replaced error text, which it
// leaves untouched on success.

#include <array>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <gsl/span>

namespace quarl::bgzf {

// The fixed first 16 bytes of every block: gzip magic, deflate, FEXTRA, no
// time stamp, OS unknown, one 'BC' subfield of length 2.
inline constexpr std::array<std::uint8_t, 16> HEADER_BYTES = {
        0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00};

// Largest input of one block, and largest compressed data that keeps a whole
// block (26 bytes of header and trailer included) within 64 KiB.
inline constexpr std::uint32_t MAX_BLOCK_INPUT = 65536;
inline constexpr std::uint32_t MAX_COMPRESSED_DATA = 65536 - 26;

// Packs bytes into blocks onto a stream. begin_offset and end_offset receive the
// virtual offsets (file offset << 16) before and after the blocks; file_offset is
// the caller's count of bytes written to the file so far and is advanced by the
// blocks' length. The stream's state is left for the caller to examine. False
// when a chunk could not be compressed; blocks written before it stay written.
bool write_BGZF_blocks(std::ostream& out,
                       const std::vector<char>& bytes,
                       std::uint64_t& begin_offset,
                       std::uint64_t& end_offset,
                       std::uint64_t& file_offset,
                       std::string& error);

// Appends the blocks that hold bytes to out. On failure out is left as it was.
bool pack_BGZF_blocks(std::vector<char>& out, const std::vector<char>& bytes, std::string& error);

// Writes bytes that are already BGZF blocks unchanged, with the same offset
// bookkeeping as write_BGZF_blocks. Always true.
bool write_packed_BGZF_blocks(std::ostream& out,
                              gsl::span<const char> packed,
                              std::uint64_t& begin_offset,
                              std::uint64_t& end_offset,
                              std::uint64_t& file_offset,
                              std::string& error);

// Reads one block, checks its header, length and CRC-32 and appends its bytes to
// out. At the end of the input it returns false with error untouched; on any
// other failure it returns false with the reason in error. out changes only on
// success.
bool read_BGZF_block(std::istream& in, std::vector<char>& out, std::string& error);

}  // namespace quarl::bgzf
