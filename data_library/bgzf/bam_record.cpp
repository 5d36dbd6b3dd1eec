/*
 * Converts alignment records between three forms: the binary BAM block, the fields of a BamRecord
 * and the SAM text line. Reading pulls fields through a bounds-checked buffer into a local record,
 * renders its text line and only then replaces the target; writing validates and measures first,
 * then fills a block of exactly that size. Auxiliary fields travel as a type letter with a
 * std::any, and the letter picks the width or cast in the length, write, read and text switches,
 * so a new letter has to be added to all four. A record changed by hand keeps its old text line
 * until update_sam_line runs again.
 */
#include "data_library/bgzf/bam_record.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace quarl::bam {

namespace {

// 4 bytes of block size, 32 bytes of fixed fields and 1 zero byte after the name make 37. It has
// to follow any change to the fixed fields that serialise writes.
constexpr std::size_t FIXED_LENGTH = 37;  // block size, fixed fields, name terminator
// The name length field has 8 bits and counts the terminator, so 254 characters plus the zero byte
// give its maximum of 255.
constexpr std::size_t MAX_READ_NAME_LENGTH = 254;
// A packed operation keeps its length in the upper 28 bits and its code in the lower 4: 10M is 10
// << 4 | 0 = 160.
constexpr std::uint32_t CIGAR_OP_SHIFT = 4;
constexpr std::uint32_t CIGAR_OP_MASK = 0xf;
using util::MAX_CIGAR_OPERATIONS;
using util::MISSING_QUALITY;

std::uint64_t span_of(const std::vector<std::uint32_t>& cigar) {
    std::uint64_t span = 0;
    for (const auto operation : cigar) {
        if (util::consumes_reference(operation & CIGAR_OP_MASK)) {
            span += operation >> CIGAR_OP_SHIFT;
        }
    }
    return span;
}

// Writes into the space that serialise computed; a write past it is a
// programming error in the length computation or an unknown aux letter.
class RecordWriter {
public:
    RecordWriter(char* data, std::size_t size) : m_data(data), m_size(size) {}

    void put_bytes(const void* bytes, std::size_t n) {
        // The position never passes the size, so this subtraction cannot wrap, whereas adding n to
        // the position could.
        if (n > m_size - m_position) {
            throw std::runtime_error("Hit end of buffer while writing data");
        }
        // An empty vector may hand over a null pointer, which memcpy must not get even for zero
        // bytes.
        if (n != 0) {
            std::memcpy(m_data + m_position, bytes, n);
        }
        m_position += n;
    }

    // The argument's type alone decides how many bytes are written, so callers cast wherever the
    // field width differs from the type at hand. Bytes go out in host order, which is the BAM
    // layout on a little-endian machine.
    template <typename T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        put_bytes(&value, sizeof(T));
    }

    std::size_t position() const { return m_position; }

private:
    char* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// Bytes of one aux field in the record: tag, letter and value. A letter
// outside the table counts nothing, so writing it overruns the record.
std::size_t aux_field_length(const AuxData& field) {
    constexpr std::size_t TAG_AND_TYPE = 3;
    switch (field.type) {
        case 'A':
        case 'c':
        case 'C':
            return TAG_AND_TYPE + 1;
        case 's':
        case 'S':
            return TAG_AND_TYPE + 2;
        case 'i':
        case 'I':
        case 'f':
            return TAG_AND_TYPE + 4;
        case 'Z':
        case 'H':
            // The extra byte is the terminator that write_aux_value puts after the text.
            return TAG_AND_TYPE + std::any_cast<const std::string&>(field.value).size() + 1;
        case 'B':
            // The 5 bytes are the subtype letter and the 32-bit element count that stand before
            // the elements.
            return TAG_AND_TYPE + 5 + std::any_cast<const AuxNumericalArray&>(field.value).data.size();
        default:
            return 0;
    }
}

// Writes the value only; serialise has already written tag and letter. Each cast must name exactly
// the stored type, since std::any converts nothing: an int held under 'c' throws
// std::bad_any_cast. The widths must match those in aux_field_length, or the record ends short or
// overruns.
void write_aux_value(RecordWriter& writer, const AuxData& field) {
    switch (field.type) {
        case 'A':
            writer.put(std::any_cast<char>(field.value));
            break;
        case 'c':
            writer.put(std::any_cast<std::int8_t>(field.value));
            break;
        case 'C':
            writer.put(std::any_cast<std::uint8_t>(field.value));
            break;
        case 's':
            writer.put(std::any_cast<std::int16_t>(field.value));
            break;
        case 'S':
            writer.put(std::any_cast<std::uint16_t>(field.value));
            break;
        case 'i':
            writer.put(std::any_cast<std::int32_t>(field.value));
            break;
        case 'I':
            writer.put(std::any_cast<std::uint32_t>(field.value));
            break;
        case 'f':
            writer.put(std::any_cast<float>(field.value));
            break;
        case 'Z':
        case 'H': {
            const auto& text = std::any_cast<const std::string&>(field.value);
            writer.put_bytes(text.data(), text.size());
            writer.put('\0');
            break;
        }
        case 'B': {
            const auto& array = std::any_cast<const AuxNumericalArray&>(field.value);
            writer.put(array.subtype);
            writer.put(array.count);
            writer.put_bytes(array.data.data(), array.data.size());
            break;
        }
        default:
            break;
    }
}

// Reads one field and moves the buffer past it. An unknown letter or array subtype clears valid
// and returns with the type set but no value, because without a known width the next field cannot
// be found. Too few bytes throw instead. The limit here is the end of the buffer, not of the
// record; deserialise checks the latter afterwards.
AuxData read_aux_field(io::IOBuffer& buffer, bool& valid) {
    AuxData field;
    const char* tag = buffer.get_bytes(2);
    field.tag.assign(tag, 2);
    field.type = buffer.get<char>();
    valid = true;
    switch (field.type) {
        case 'A':
            field.value = buffer.get<char>();
            break;
        case 'c':
            field.value = buffer.get<std::int8_t>();
            break;
        case 'C':
            field.value = buffer.get<std::uint8_t>();
            break;
        case 's':
            field.value = buffer.get<std::int16_t>();
            break;
        case 'S':
            field.value = buffer.get<std::uint16_t>();
            break;
        case 'i':
            field.value = buffer.get<std::int32_t>();
            break;
        case 'I':
            field.value = buffer.get<std::uint32_t>();
            break;
        case 'f':
            field.value = buffer.get<float>();
            break;
        case 'Z':
        case 'H': {
            // The text must end inside the buffer.
            const std::size_t left = buffer.position <= buffer.size ? buffer.size - buffer.position : 0;
            const void* end = left == 0 ? nullptr : std::memchr(buffer.data + buffer.position, '\0', left);
            if (end == nullptr) {
                throw std::runtime_error("Hit end of buffer while extracting data");
            }
            const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - (buffer.data + buffer.position));
            // Takes the terminator along but leaves it out of the string: for "abc" the length is
            // 3 and 4 bytes are consumed, so the next field starts at its tag.
            const char* text = buffer.get_bytes(length + 1);
            field.value = std::string(text, length);
            break;
        }
        case 'B': {
            AuxNumericalArray array;
            array.subtype = buffer.get<char>();
            array.count = static_cast<std::uint32_t>(buffer.get<std::int32_t>());
            const std::size_t size = aux_array_element_size(array.subtype);
            // An empty array passes even with an unknown subtype, since zero elements need no
            // width and the fields after it can still be read.
            if (array.count != 0 && size == 0) {
                valid = false;
                return field;
            }
            // get_bytes checks the length against the buffer before anything
            // is allocated for it.
            const std::uint64_t length = static_cast<std::uint64_t>(array.count) * size;
            const char* bytes = buffer.get_bytes(static_cast<std::size_t>(length));
            array.data.assign(bytes, bytes + length);
            field.value = std::move(array);
            break;
        }
        default:
            valid = false;
            break;
    }
    return field;
}

template <typename T>
std::string element_text(io::IOBuffer& elements) {
    return std::to_string(elements.get<T>());
}

// Appends each element with a leading comma, so an empty array adds nothing: subtype 'c' with the
// bytes 5 and 0xff gives ",5,-1". The elements are read through a bounded buffer, so a count
// larger than the data throws std::runtime_error.
void append_array_elements(std::string& line, const AuxNumericalArray& array) {
    io::IOBuffer elements{array.data.data(), array.data.size(), 0};
    if (aux_array_element_size(array.subtype) == 0) {
        return;  // only an empty array of an unknown subtype comes out of a record
    }
    for (std::uint32_t i = 0; i < array.count; ++i) {
        line += ',';
        switch (array.subtype) {
            case 'c':
                line += std::to_string(static_cast<int>(elements.get<std::int8_t>()));
                break;
            case 'C':
                line += std::to_string(static_cast<unsigned>(elements.get<std::uint8_t>()));
                break;
            case 's':
                line += element_text<std::int16_t>(elements);
                break;
            case 'S':
                line += element_text<std::uint16_t>(elements);
                break;
            case 'i':
                line += element_text<std::int32_t>(elements);
                break;
            case 'I':
                line += element_text<std::uint32_t>(elements);
                break;
            case 'f':
                line += util::float_to_stripped_string(elements.get<float>());
                break;
            default:
                break;
        }
    }
}

// Appends one aux field to the line; false (line unchanged) for a type letter
// it does not know.
bool append_aux_field(std::string& line, const AuxData& field) {
    // The letter is tested before anything is appended, which keeps the line unchanged on failure.
    // A letter added to the switch below must be added to this list as well.
    if (std::string("ZHAcCsSiIfB").find(field.type) == std::string::npos || field.type == '\0') {
        return false;
    }
    line += '\t';
    line += field.tag;
    switch (field.type) {
        case 'Z':
        case 'H':
            line += ':';
            line += field.type;
            line += ':';
            line += std::any_cast<const std::string&>(field.value);
            return true;
        case 'A':
            line += ":A:";
            line += std::any_cast<char>(field.value);
            return true;
        case 'c':
            // SAM text has a single integer type, so all six integer letters are written as 'i'
            // and the stored width does not show in the line.
            line += ":i:" + std::to_string(static_cast<int>(std::any_cast<std::int8_t>(field.value)));
            return true;
        case 'C':
            line += ":i:" + std::to_string(static_cast<unsigned>(std::any_cast<std::uint8_t>(field.value)));
            return true;
        case 's':
            line += ":i:" + std::to_string(std::any_cast<std::int16_t>(field.value));
            return true;
        case 'S':
            line += ":i:" + std::to_string(std::any_cast<std::uint16_t>(field.value));
            return true;
        case 'i':
            line += ":i:" + std::to_string(std::any_cast<std::int32_t>(field.value));
            return true;
        case 'I':
            line += ":i:" + std::to_string(std::any_cast<std::uint32_t>(field.value));
            return true;
        case 'f':
            line += ":f:" + util::float_to_stripped_string(std::any_cast<float>(field.value));
            return true;
        case 'B': {
            const auto& array = std::any_cast<const AuxNumericalArray&>(field.value);
            line += ":B:";
            line += array.subtype;
            append_array_elements(line, array);
            return true;
        }
        default:
            return false;
    }
}

// Tests tag and type but not the subtype; update_sam_line checks the byte count itself before it
// reads the elements as operations.
bool is_cg_array(const AuxData& field) { return field.tag == "CG" && field.type == 'B'; }

// Reference name column for an index; false when the index names none.
bool reference_column(const std::vector<RefSeq>& references, std::int32_t index, std::string& column) {
    if (index == -1) {
        column = "*";
        return true;
    }
    // Negative indexes other than -1 are refused before the cast, which would turn them into huge
    // unsigned numbers. The column keeps its old content on failure.
    if (index < 0 || static_cast<std::size_t>(index) >= references.size()) {
        return false;
    }
    column = references[static_cast<std::size_t>(index)].name;
    return true;
}

}  // namespace

// The 0 for an unknown letter doubles as the validity test in reading, writing and text output, so
// no known subtype may return it.
std::size_t aux_array_element_size(char subtype) {
    switch (subtype) {
        case 'c':
        case 'C':
            return 1;
        case 's':
        case 'S':
            return 2;
        case 'i':
        case 'I':
        case 'f':
            return 4;
        default:
            return 0;
    }
}

namespace io {

const char* IOBuffer::get_bytes(std::size_t n) {
    // The first test keeps the subtraction from wrapping when a caller has set position beyond
    // size. Comparing with what is left also avoids the overflow that position + n could have.
    if (position > size || n > size - position) {
        throw std::runtime_error("Hit end of buffer while extracting data");
    }
    const char* bytes = data + position;
    position += n;
    // Points into the caller's bytes without copying, so it holds only as long as they do and need
    // not be aligned for wider types.
    return bytes;
}

}  // namespace io

bool BamRecordIndexFileInfo::operator<(const BamRecordIndexFileInfo& other) const {
    return util::calculate_sorting_key(refID, pos) < util::calculate_sorting_key(other.refID, other.pos);
}

BamRecordIndexFileInfo extract_index_file_info(const BamRecord& record) {
    // The values are matched to the members by order. Neighbours share a type (refID and pos, bin
    // and flag), so reordering the struct would swap them without a compile error.
    return {record.reference_span, record.refID, record.pos, record.bin, record.flag};
}

std::uint64_t BamRecord::sorting_key() const { return util::calculate_sorting_key(refID, pos); }

// Compares the reference as unsigned, so -1 becomes 4294967295 and comes last, then pos as a
// signed number. Records that agree in both and in strand are equivalent: neither is less than the
// other.
bool BamRecord::operator<(const BamRecord& other) const {
    const auto this_ref = static_cast<std::uint32_t>(refID);
    const auto other_ref = static_cast<std::uint32_t>(other.refID);
    if (this_ref != other_ref) {
        return this_ref < other_ref;
    }
    if (pos != other.pos) {
        return pos < other.pos;
    }
    constexpr std::uint16_t REVERSE_STRAND = 0x10;
    return (flag & REVERSE_STRAND) == 0 && (other.flag & REVERSE_STRAND) != 0;
}

// Does all its checks before out is touched, so a refused record leaves the old content there. An
// unknown type letter or a wrongly typed number shows up only while writing, when out has already
// been replaced.
bool BamRecord::serialise(std::vector<char>& out, std::string& error) const {
    // The count fields are 8 and 16 bits wide; a longer name or CIGAR would be
    // cut and corrupt the record.
    if (read_name.size() > MAX_READ_NAME_LENGTH) {
        error = "Read name is longer than 254 characters: " + read_name.substr(0, 32) + "...";
        return false;
    }
    if (cigar.size() > MAX_CIGAR_OPERATIONS) {
        error = "CIGAR has more than 65535 operations (" + std::to_string(cigar.size()) + ")";
        return false;
    }
    // Names and texts end at their zero byte in the record: one inside them
    // would cut the name or shift every field after the text.
    if (read_name.find('\0') != std::string::npos) {
        error = "Read name holds a zero byte";
        return false;
    }
    // Counts the whole output, block size field included. A name of 2 characters, one operation
    // and 3 bases give 37 + 2 + 4 + 2 + 3 = 48 bytes.
    std::uint64_t length =
            FIXED_LENGTH + read_name.size() + 4 * static_cast<std::uint64_t>(cigar.size()) + seq.size() + qual.size();
    for (const auto& field : aux) {
        if (field.tag.size() != 2) {
            error = "Auxiliary tag must have two characters: '" + field.tag + "'";
            return false;
        }
        if ((field.type == 'Z' || field.type == 'H') &&
            std::any_cast<const std::string&>(field.value).find('\0') != std::string::npos) {
            error = "Auxiliary text " + field.tag + " holds a zero byte";
            return false;
        }
        if (field.type == 'B') {
            const auto& array = std::any_cast<const AuxNumericalArray&>(field.value);
            const std::size_t size = aux_array_element_size(array.subtype);
            // The product is taken in 64 bits, so a large count cannot wrap round to a matching
            // size.
            if (static_cast<std::uint64_t>(array.count) * size != array.data.size() ||
                (size == 0 && array.count != 0)) {
                error = "Auxiliary array " + field.tag + " holds " + std::to_string(array.data.size()) +
                        " bytes for " + std::to_string(array.count) + " elements of subtype '" + array.subtype + "'";
                return false;
            }
        }
        length += aux_field_length(field);
    }
    // The block size field leaves out its own 4 bytes and is a signed 32-bit number, which limits
    // the rest of the record to 2147483647 bytes.
    if (length - 4 > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        error = "Alignment record is too large for a BAM block";
        return false;
    }

    out.assign(static_cast<std::size_t>(length), 0);
    RecordWriter writer(out.data(), out.size());
    // From here the order of the calls and the types of the members are the binary layout, and
    // deserialise reads the same sequence. Changing a member's type would shift every field after
    // it.
    writer.put(static_cast<std::int32_t>(length - 4));
    writer.put(refID);
    writer.put(pos);
    writer.put(static_cast<std::uint8_t>(read_name.size() + 1));
    writer.put(mapq);
    writer.put(bin);
    writer.put(static_cast<std::uint16_t>(cigar.size()));
    writer.put(flag);
    // Written as it stands, while seq and qual go out at their own sizes. To be read back, seq
    // must hold (l_seq + 1) / 2 bytes and qual l_seq bytes.
    writer.put(l_seq);
    writer.put(next_refID);
    writer.put(next_pos);
    writer.put(tlen);
    writer.put_bytes(read_name.data(), read_name.size());
    writer.put('\0');
    writer.put_bytes(cigar.data(), cigar.size() * sizeof(std::uint32_t));
    writer.put_bytes(seq.data(), seq.size());
    writer.put_bytes(qual.data(), qual.size());
    for (const auto& field : aux) {
        writer.put_bytes(field.tag.data(), 2);
        writer.put(field.type);
        write_aux_value(writer, field);
    }
    if (writer.position() != out.size()) {
        error = "Write buffer was not fully used when serialising SAM line";
        return false;
    }
    return true;
}

bool BamRecord::deserialise(io::IOBuffer& buffer, const std::vector<RefSeq>& references, std::string& error) {
    // Everything is read into this local record and moved over at the very end, so each early
    // return leaves the target as it was.
    BamRecord record;
    try {
        const std::int32_t block_size = buffer.get<std::int32_t>();
        // Signed 64-bit, so a negative block size cannot wrap round.
        const std::int64_t record_end = static_cast<std::int64_t>(buffer.position) + block_size;
        record.refID = buffer.get<std::int32_t>();
        record.pos = buffer.get<std::int32_t>();
        const auto l_read_name = buffer.get<std::uint8_t>();
        record.mapq = buffer.get<std::uint8_t>();
        record.bin = buffer.get<std::uint16_t>();
        const auto n_cigar_op = buffer.get<std::uint16_t>();
        record.flag = buffer.get<std::uint16_t>();
        record.l_seq = buffer.get<std::int32_t>();
        record.next_refID = buffer.get<std::int32_t>();
        record.next_pos = buffer.get<std::int32_t>();
        record.tlen = buffer.get<std::int32_t>();
        if (record.l_seq < 0) {
            error = "Negative sequence length in alignment record: " + std::to_string(record.l_seq);
            return false;
        }

        const char* name = buffer.get_bytes(l_read_name);
        // The stored length includes the terminator. The name stops at the first zero byte, or
        // takes the full length when there is none.
        const void* name_end = std::memchr(name, '\0', l_read_name);
        record.read_name.assign(name, name_end != nullptr ? static_cast<const char*>(name_end) : name + l_read_name);

        const char* operations = buffer.get_bytes(static_cast<std::size_t>(n_cigar_op) * 4);
        record.cigar.resize(n_cigar_op);
        if (n_cigar_op != 0) {
            // Copied rather than read through a cast pointer, because the operations follow a name
            // of any length and may be unaligned.
            std::memcpy(record.cigar.data(), operations, record.cigar.size() * 4);
        }
        record.reference_span = span_of(record.cigar);

        // Two bases share a byte and an odd last one takes a whole byte: 5 bases need 3 bytes. The
        // sum is widened first, since adding 1 to the largest l_seq would overflow 32 bits.
        const auto seq_length = static_cast<std::size_t>((static_cast<std::int64_t>(record.l_seq) + 1) / 2);
        const char* bases = buffer.get_bytes(seq_length);
        record.seq.assign(bases, bases + seq_length);
        if (record.l_seq != 0) {
            const auto qual_length = static_cast<std::size_t>(record.l_seq);
            const char* qualities = buffer.get_bytes(qual_length);
            record.qual.assign(qualities, qualities + qual_length);
        }

        // The record stores no number of auxiliary fields; they simply fill the rest of the block.
        // A block size that is negative or too small skips the loop and is caught by the check
        // after it.
        while (static_cast<std::int64_t>(buffer.position) < record_end) {
            bool valid = true;
            AuxData field = read_aux_field(buffer, valid);
            if (!valid) {
                error = field.type == 'B' ? "Invalid auxiliary array subtype found in alignment record"
                                          : "Invalid auxiliary data type found in alignment record";
                return false;
            }
            record.aux.push_back(std::move(field));
        }
        // Catches a last field that ran past the end of its block into the following record, which
        // the buffer's own bounds check lets through.
        if (static_cast<std::int64_t>(buffer.position) != record_end) {
            error = "BAM file block length mismatch in file";
            return false;
        }
    } catch (const std::runtime_error& e) {
        error = std::string("Reached end of uncompressed BAM buffer unexpectedly while extracting data: ") + e.what();
        return false;
    }

    // Kept separate because update_sam_line can fail without a text, as for an unknown reference
    // index; the prefix below still gives the caller a message.
    std::string line_error;
    if (!util::update_sam_line(references, record, line_error)) {
        error = "SAM line generation failed: " + line_error;
        return false;
    }
    *this = std::move(record);
    return true;
}

namespace util {

// Builds one number that compares by reference first: refID 1 and pos 5 give 4294967296 + 5 =
// 4294967301. A refID of -1 fills the high half with ones and sorts last. A negative pos is
// sign-extended and sets the high half too, so pos -1 gives the same all-ones key for every refID.
std::uint64_t calculate_sorting_key(std::int32_t refID, std::int32_t pos) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(refID)) << 32) |
           static_cast<std::uint64_t>(static_cast<std::int64_t>(pos));
}

void unpack_cigar_string(const std::uint32_t* operations,
                         std::size_t count,
                         std::string& out,
                         std::size_t l_seq,
                         bool& is_placeholder) {
    is_placeholder = false;
    // No operations are read in this case, so the pointer may be null.
    if (count == 0) {
        out = "*";
        return;
    }
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t code = operations[i] & CIGAR_OP_MASK;
        out += std::to_string(operations[i] >> CIGAR_OP_SHIFT);
        // Codes past the table (no parser here produces them) show as '?'.
        out += code < CIGAR_OP_CODES.size() ? CIGAR_OP_CODES[code] : '?';
    }
    constexpr std::uint32_t SOFT_CLIP = 4;
    is_placeholder = (operations[0] & CIGAR_OP_MASK) == SOFT_CLIP && (operations[0] >> CIGAR_OP_SHIFT) >= l_seq;
}

std::string float_to_stripped_string(float value) {
    const double widened = value;
    // The first call only measures. The second writes length characters, and its terminator lands
    // on the string's own closing zero, hence size() + 1.
    const int length = std::snprintf(nullptr, 0, "%f", widened);
    std::string text(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, "%f", widened);
    // The decimal point stops the loop, so zeros of the whole part survive: 1.5 becomes "1.5" and
    // 100 becomes "100.".
    while (!text.empty() && text.back() == '0') {
        text.pop_back();
    }
    return text;
}

// Builds the line from the record's fields and changes nothing but sam_line. Failures in the
// checks, the CG array or the references leave the old line; an unknown auxiliary type is met
// later and leaves a partly built one.
bool update_sam_line(const std::vector<RefSeq>& references, BamRecord& record, std::string& error) {
    // Readers below index seq and qual by l_seq; a record built by hand may
    // break that.
    if (record.l_seq < 0 || record.seq.size() < (static_cast<std::size_t>(record.l_seq) + 1) / 2 ||
        record.qual.size() < static_cast<std::size_t>(record.l_seq)) {
        error = "Alignment record holds fewer bases or qualities than l_seq " + std::to_string(record.l_seq);
        return false;
    }
    const auto l_seq = static_cast<std::size_t>(record.l_seq);

    std::string cigar_text;
    bool is_placeholder = false;
    unpack_cigar_string(record.cigar.data(), record.cigar.size(), cigar_text, l_seq, is_placeholder);
    if (is_placeholder) {
        for (const auto& field : record.aux) {
            if (!is_cg_array(field)) {
                continue;
            }
            const auto& array = std::any_cast<const AuxNumericalArray&>(field.value);
            if (array.data.size() < static_cast<std::uint64_t>(array.count) * 4) {
                error = "CG array holds fewer bytes than its " + std::to_string(array.count) + " CIGAR operations";
                return false;
            }
            std::vector<std::uint32_t> operations(array.count);
            if (!operations.empty()) {
                std::memcpy(operations.data(), array.data.data(), operations.size() * 4);
            }
            // A separate flag, because the full CIGAR may itself begin with a long soft clip and
            // must not change is_placeholder, which decides below whether the CG field is left
            // out.
            bool nested_placeholder = false;
            unpack_cigar_string(operations.data(), operations.size(), cigar_text, l_seq, nested_placeholder);
            break;
        }
    }

    std::string rnext;
    std::string rname;
    if (!reference_column(references, record.next_refID, rnext) ||
        !reference_column(references, record.refID, rname)) {
        return false;
    }
    // "=" stands for the same named reference as the read's own. Two missing references both stay
    // "*".
    if (rnext != "*" && rnext == rname) {
        rnext = "=";
    }

    std::string seq_text;
    std::string qual_text;
    if (l_seq == 0) {
        seq_text = "*";
        qual_text = "*";
    } else {
        seq_text.resize(l_seq);
        for (std::size_t i = 0; i < l_seq; ++i) {
            const std::uint8_t byte = record.seq[i / 2];
            // The base at an even index sits in the high half of the byte: 0x12 holds codes 1 and
            // 2, which read "AC".
            seq_text[i] = SEQ_CODES[(i % 2 == 0) ? (byte >> 4) : (byte & 0xf)];
        }
        if (record.qual[0] == MISSING_QUALITY) {
            qual_text = "*";
        } else {
            qual_text.resize(l_seq);
            for (std::size_t i = 0; i < l_seq; ++i) {
                // Qualities are shown as characters offset by 33, so 30 becomes 63, the character
                // '?'.
                qual_text[i] = static_cast<char>(record.qual[i] + 33);
            }
        }
    }

    std::string& line = record.sam_line;
    line = record.read_name;
    line += '\t' + std::to_string(record.flag);
    line += '\t' + rname;
    // BAM positions start at 0 and SAM positions at 1, so the missing position -1 becomes 0.
    // Widening first keeps the largest position from overflowing.
    line += '\t' + std::to_string(static_cast<std::int64_t>(record.pos) + 1);
    line += '\t' + std::to_string(static_cast<unsigned>(record.mapq));
    line += '\t' + cigar_text;
    line += '\t' + rnext;
    line += '\t' + std::to_string(static_cast<std::int64_t>(record.next_pos) + 1);
    line += "\t0";  // the template length column is always written as 0
    line += '\t' + seq_text;
    line += '\t' + qual_text;

    for (const auto& field : record.aux) {
        if (is_placeholder && is_cg_array(field)) {
            continue;
        }
        if (!append_aux_field(line, field)) {
            error = std::string("Invalid auxiliary data type encountered: ") + field.type;
            return false;
        }
    }
    return true;
}

}  // namespace util

}  // namespace quarl::bam
