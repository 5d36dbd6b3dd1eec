#pragma once

// One BAM alignment record in memory, its binary form and its SAM text line.
// Operations that can fail on bad data return false and replace the error text
// they are given; they leave it untouched on success.

#include <any>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace quarl::bam {

namespace util {

// Operation code n is the letter at index n.
const std::string CIGAR_OP_CODES{"MIDNSHP=X"};
// 4-bit base code n is the letter at index n.
const std::string SEQ_CODES{"=ACMGRSVTWYHKDBN"};
const std::string BAM_MAGIC_WORD{"BAM\1", 4};
const std::string BAI_MAGIC_WORD{"BAI\1", 4};
// The most operations that a record's CIGAR count field holds.
constexpr std::size_t MAX_CIGAR_OPERATIONS = 65535;
// The first quality byte of a read stored without qualities.
constexpr std::uint8_t MISSING_QUALITY = 255;

// Whether the CIGAR operation of this code (its index in CIGAR_OP_CODES)
// covers reference bases: M, D, N, = and X.
constexpr bool consumes_reference(std::uint32_t code) {
    return code == 0 || code == 2 || code == 3 || code == 7 || code == 8;
}

}  // namespace util

// The value of a B field: the elements' bytes exactly as they stand in the
// record (little-endian), count elements of the size the subtype names.
struct AuxNumericalArray {
    char subtype = 'C';
    std::uint32_t count = 0;
    std::vector<char> data;
};

// Bytes per element of a B array subtype (c C s S i I f); 0 for any other letter.
std::size_t aux_array_element_size(char subtype);

// One auxiliary field. value holds exactly the type that the letter names: A
// char, c int8_t, C uint8_t, s int16_t, S uint16_t, i int32_t, I uint32_t,
// f float, Z and H std::string, B AuxNumericalArray.
struct AuxData {
    std::string tag;
    char type = 0;
    std::any value;
};

struct RefSeq {
    std::string name;
    std::uint32_t length = 0;
};

struct AlignmentFileHeader {
    std::string text;  // the SAM header lines
    std::vector<RefSeq> references;
};

struct BamRecordIndexFileInfo {
    std::uint64_t reference_span = 0;
    std::int32_t refID = -1;
    std::int32_t pos = -1;
    std::uint16_t bin = 0;
    std::uint16_t flag = 0;

    // By sorting key, as unsigned numbers.
    bool operator<(const BamRecordIndexFileInfo& other) const;
};

namespace io {

// Bounded reader over uncompressed BAM bytes that the caller owns.
struct IOBuffer {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;

    // The next n bytes; throws std::runtime_error "Hit end of buffer while
    // extracting data" (position unchanged) when fewer are left.
    const char* get_bytes(std::size_t n);

    // The next sizeof(T) bytes as a little-endian T.
    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        std::memcpy(&value, get_bytes(sizeof(T)), sizeof(T));
        return value;
    }
};

}  // namespace io

struct BamRecord {
    std::int32_t refID = -1;
    std::int32_t pos = -1;
    std::string read_name;
    std::uint8_t mapq = 0;
    std::uint16_t bin = 0;
    std::uint16_t flag = 0;
    std::int32_t l_seq = 0;
    std::int32_t next_refID = -1;
    std::int32_t next_pos = -1;
    std::int32_t tlen = 0;
    std::vector<std::uint32_t> cigar;
    std::uint64_t reference_span = 0;
    std::vector<std::uint8_t> seq;
    std::vector<std::uint8_t> qual;
    std::vector<AuxData> aux;
    std::string sam_line;

    std::uint64_t sorting_key() const;
    // By reference (unsigned, so none sorts last), position, then forward
    // strand before reverse.
    bool operator<(const BamRecord& other) const;

    // The complete binary record, block size included, replaces out. False
    // for a read name or CIGAR too long for its count field, a B array whose
    // bytes do not match its count, or a tag that is not two characters.
    // Throws std::runtime_error for an aux type letter it does not know and
    // std::bad_any_cast for a value of the wrong type.
    bool serialise(std::vector<char>& out, std::string& error) const;

    // Replaces this record by the next record in buffer and renders its SAM
    // line. On failure the record is unchanged and position is wherever
    // reading stopped. Every malformed record, a negative l_seq included, is
    // reported through the result and the error text.
    bool deserialise(io::IOBuffer& buffer, const std::vector<RefSeq>& references, std::string& error);
};

BamRecordIndexFileInfo extract_index_file_info(const BamRecord& record);

namespace util {

// refID (as unsigned) in the high 32 bits, pos sign-extended below.
std::uint64_t calculate_sorting_key(std::int32_t refID, std::int32_t pos);

// Fills record.sam_line. False without an error text when refID or
// next_refID does not name a reference.
bool update_sam_line(const std::vector<RefSeq>& references, BamRecord& record, std::string& error);

// CIGAR text of packed operations; is_placeholder tells that the first
// operation is a soft clip covering the whole read, the stand-in for a CIGAR
// kept in a CG field.
void unpack_cigar_string(const std::uint32_t* operations,
                         std::size_t count,
                         std::string& out,
                         std::size_t l_seq,
                         bool& is_placeholder);

// "%f" with trailing zeros removed (the decimal point stays).
std::string float_to_stripped_string(float value);

}  // namespace util

}  // namespace quarl::bam
