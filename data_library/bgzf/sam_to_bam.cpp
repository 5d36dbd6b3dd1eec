/*
 * Turns SAM text lines into BAM records, compresses records into BGZF blocks, and lists the
 * contents of a BAI index on standard output. A line is split into its eleven mandatory columns,
 * its CIGAR, bases and qualities are packed into a BamRecord, and the optional fields follow; the
 * record is then serialised and handed to the bgzf packer. The sorting key depends on the
 * reference index and the 0-based position, whether it comes from a full record or from the short
 * parse of a line. Index listing runs separately through IndexReader, which tracks how many bytes
 * of the file remain. Failures that the code checks for come back as false with a text in error.
 */
#include "data_library/bgzf/sam_to_bam.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "data_library/bgzf/bgzf.h"

namespace quarl::bam::util {

namespace {

// 268435455, the largest length that leaves four of the 32 bits free for the operation code.
constexpr long MAX_CIGAR_OP_LENGTH = (1L << 28) - 1;

// The table is built on the first call and shared afterwards; initialisation of a local static is
// thread-safe.
const CodeMap& cigar_op_codes_map() {
    static const CodeMap CIGAR_OP_CODES_MAP = fillmap(CIGAR_OP_CODES);
    return CIGAR_OP_CODES_MAP;
}

const CodeMap& seq_codes_map() {
    static const CodeMap SEQ_CODES_MAP = fillmap(SEQ_CODES);
    return SEQ_CODES_MAP;
}

// The cast matters where char is signed: a byte above 127 would otherwise become a negative index.
// The result is -1 for a letter outside the code list.
int code_of(const CodeMap& map, char letter) { return map[static_cast<unsigned char>(letter)]; }

// Reads the operations of a CIGAR text (not "*", not empty).
bool parse_cigar_operations(const std::string& text,
                            std::vector<std::uint32_t>& operations,
                            std::uint64_t& reference_span,
                            std::string& error) {
    const auto& map = cigar_op_codes_map();
    operations.clear();
    // The span is summed up from zero here, so a value left by the caller does not count. On
    // failure it holds the sum of the operations read so far.
    reference_span = 0;
    const char* at = text.c_str();
    const char* const end = at + text.size();
    while (at < end) {
        char* after = nullptr;
        const long number = std::strtol(at, &after, 10);
        // strtol stops at the first character that is not part of the number, which should be the
        // operation letter. For "10M5" the second round stops at the end of the text, so there is
        // no letter to read.
        if (after >= end) {
            error = "Invalid cigar op detected: ''";  // a length with no operation after it
            return false;
        }
        const int code = code_of(map, *after);
        if (code < 0) {
            error = std::string("Invalid cigar op detected: '") + *after + "'";
            return false;
        }
        // A packed operation keeps its length in 28 bits: a longer or negative
        // one would wrap into another length.
        if (number < 0 || number > MAX_CIGAR_OP_LENGTH) {
            error = "CIGAR operation length out of range: '" + std::string(at, static_cast<const char*>(after)) + "'";
            return false;
        }
        const auto length = static_cast<std::uint32_t>(number);
        // The length sits in the upper 28 bits and the code in the lower four: length 10 with code
        // 2 gives 10 * 16 + 2 = 162.
        operations.push_back(length * 16 + static_cast<std::uint32_t>(code));
        // The span counts reference bases, so operations that use up read bases alone add nothing
        // to it.
        if (consumes_reference(static_cast<std::uint32_t>(code))) {
            reference_span += length;
        }
        at = after + 1;
    }
    return true;
}

// The standard BAI bin of the region [begin, end), in signed 32-bit arithmetic
// (wrapping, as the standard's own computation does on these widths).
std::uint16_t region_to_bin(std::int32_t begin, std::int64_t end_exclusive) {
    // The shifts below compare the first and last covered positions, so the exclusive end is
    // turned into an inclusive one. Going through an unsigned type makes the narrowing wrap.
    const auto last = static_cast<std::int32_t>(static_cast<std::uint32_t>(end_exclusive - 1));
    // Levels are tried from the smallest bins (16 KiB) to the largest, and the first one where
    // both ends share a bin wins. The added constant is the number of the level's first bin: 4681,
    // 585, 73, 9, then 1. Region [100000, 100100) has 6 at both ends after the shift, giving bin
    // 4687. Region [16000, 17000) gives 0 and 1 here, but 0 and 0 one level up, so its bin is 585.
    // An unplaced record, with begin -1 and end 0, gets 4681 - 1 = 4680.
    if ((begin >> 14) == (last >> 14)) return static_cast<std::uint16_t>(((1 << 15) - 1) / 7 + (begin >> 14));
    if ((begin >> 17) == (last >> 17)) return static_cast<std::uint16_t>(((1 << 12) - 1) / 7 + (begin >> 17));
    if ((begin >> 20) == (last >> 20)) return static_cast<std::uint16_t>(((1 << 9) - 1) / 7 + (begin >> 20));
    if ((begin >> 23) == (last >> 23)) return static_cast<std::uint16_t>(((1 << 6) - 1) / 7 + (begin >> 23));
    if ((begin >> 26) == (last >> 26)) return static_cast<std::uint16_t>(((1 << 3) - 1) / 7 + (begin >> 26));
    // The region crosses a 64 MiB boundary, so just bin 0, which spans the whole reference, can
    // hold it.
    return 0;
}

// Packs two bases into each byte, the earlier one in the high half. record.seq must already have
// (length + 1) / 2 bytes, because the bytes are written by index.
bool pack_seq_string(const std::string& text, BamRecord& record, std::string& error) {
    const auto& map = seq_codes_map();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int code = code_of(map, text[i]);
        if (code < 0) {
            error = "Invalid sequence code detected";
            return false;
        }
        if (i % 2 == 0) {
            // This assignment replaces the whole byte, so it has to come before the OR that fills
            // the low half. With an odd number of bases the last low half stays zero.
            record.seq[i / 2] = static_cast<std::uint8_t>(code << 4);
        } else {
            record.seq[i / 2] |= static_cast<std::uint8_t>(code);
        }
    }
    return true;
}

// The value of a B field: subtype, then comma-separated elements.
bool parse_array(const std::string& value, const std::string& field, AuxNumericalArray& array, std::string& error) {
    // The count is taken from the commas, one before each element: "c,1,2,3" has subtype 'c' and
    // three elements. A value with no comma is accepted as an empty array, before its subtype is
    // checked.
    array.subtype = value.empty() ? '\0' : value[0];
    std::uint32_t count = 0;
    for (const char c : value) {
        count += c == ',' ? 1 : 0;
    }
    array.count = count;
    if (count == 0) {
        return true;
    }
    const std::size_t size = aux_array_element_size(array.subtype);
    if (size == 0) {
        error = std::string("Invalid auxiliary array subtype '") + array.subtype + "' in aux data: " + field;
        return false;
    }
    array.data.reserve(static_cast<std::size_t>(count) * size);
    std::size_t start = value.find(',') + 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t comma = value.find(',', start);
        const std::string element = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // After the last element comma is npos and this wraps to 0, which does no harm because the
        // loop ends by count and start is not read again.
        start = comma + 1;
        char bytes[4];
        if (array.subtype == 'f') {
            const float number = std::stof(element);
            std::memcpy(bytes, &number, 4);
        } else {
            // Kept in the element's low bytes.
            const auto number = static_cast<std::uint32_t>(std::stoi(element));
            // Splitting by shifts puts the low byte first on any host. That order lets the insert
            // below cut the number down to the element size: -2 is fe ff ff ff, and a one-byte
            // element keeps just fe.
            for (std::size_t b = 0; b < 4; ++b) {
                bytes[b] = static_cast<char>((number >> (8 * b)) & 0xff);
            }
        }
        // The element size must not exceed the four bytes prepared above.
        array.data.insert(array.data.end(), bytes, bytes + size);
    }
    return true;
}

// Parses one optional field of the form TAG:TYPE:VALUE, such as "NM:i:3", and appends it to
// record.aux. The entry is added after its value has been parsed, so a rejected field leaves the
// list as it was.
bool parse_aux_field(const std::string& field, BamRecord& record, std::string& error) {
    // The size is tested first so that the two index accesses stay inside the text. Five
    // characters are enough, so "XX:Z:" passes and carries an empty string.
    if (field.size() <= 4 || field[2] != ':' || field[4] != ':') {
        error = "Invalid aux data detected: " + field;
        return false;
    }
    AuxData aux;
    aux.tag = field.substr(0, 2);
    aux.type = field[3];
    const std::string value = field.substr(5);
    switch (aux.type) {
        case 'A':
            aux.value = value.empty() ? '\0' : value[0];
            break;
        case 'i':
            aux.value = static_cast<std::int32_t>(std::stoi(value));
            break;
        case 'f':
            aux.value = std::stof(value);
            break;
        case 'Z':
        case 'H':
            aux.value = value;
            break;
        case 'B': {
            // The array is filled locally and moved into the variant once it is complete; the
            // whole field is passed along for the error text.
            AuxNumericalArray array;
            if (!parse_array(value, field, array, error)) {
                return false;
            }
            aux.value = std::move(array);
            break;
        }
        default:
            error = std::string("Invalid auxiliary data type) '") + aux.type + "' found in alignment record";
            return false;
    }
    record.aux.push_back(std::move(aux));
    return true;
}

// Reads BAI fields and counts with the rest of the file in view, so that no
// count can make the listing run past the end.
class IndexReader {
public:
    // size must be the number of bytes from the stream's current position to the end of the file.
    // The stream is held by reference and has to outlive the reader.
    IndexReader(std::ifstream& in, std::uint64_t size) : m_in(in), m_left(size) {}

    // Copies sizeof(T) raw bytes into value, so T has to be a plain type and the host must share
    // the little-endian order of BAI. The remaining count goes down only after a successful read.
    template <typename T>
    bool read(T& value) {
        if (m_left < sizeof(T) || !m_in.read(reinterpret_cast<char*>(&value), sizeof(T))) {
            return false;
        }
        m_left -= sizeof(T);
        return true;
    }

    // A count of items of at least item_size bytes each must be a count and
    // fit the rest of the file.
    bool fits(std::int32_t count, std::uint64_t item_size, const std::string& path, std::string& error) const {
        if (count < 0) {
            error = "Encountered malformed count in index file " + path;
            return false;
        }
        // The product is formed in 64 bits, so a count near 2^31 times 16 cannot overflow. Three
        // chunks of 16 bytes need 48 bytes left.
        if (static_cast<std::uint64_t>(count) * item_size > m_left) {
            error = "Encountered truncated index file " + path;
            return false;
        }
        return true;
    }

    std::uint64_t left() const { return m_left; }

private:
    std::ifstream& m_in;
    std::uint64_t m_left;
};

// Splits a virtual offset into the compressed block's position in the file and the position inside
// the uncompressed block. 327690 is 5 * 65536 + 10 and prints as 5 and 10.
std::string virtual_offset_text(std::uint64_t offset, const char* separator) {
    return std::to_string(offset >> 16) + separator + std::to_string(offset & 0xffff);
}

// Real bins end at 4681 + 32767 = 37448, so this number cannot clash with one that region_to_bin
// computes for a valid region.
constexpr std::uint32_t PSEUDO_BIN = 37450;
// Each linear index entry covers 2^14 bases, the same width as the smallest bins.
constexpr std::uint64_t LINEAR_WINDOW = 16384;

// Walks the index in file order: for each reference the bins with their chunks, then the linear
// intervals. The reader must already be past the magic word. Output is printed while reading, so
// what was listed before a failure stays printed.
bool list_index(IndexReader& reader, const std::string& path, std::string& error) {
    const std::string truncated = "Encountered truncated index file " + path;
    std::int32_t n_ref = 0;
    if (!reader.read(n_ref)) {
        error = "Encountered malformed BAI header in file " + path;
        return false;
    }
    std::cout << "n_ref is " << n_ref << std::endl;
    // Each reference holds at least its bin and interval counts.
    if (!reader.fits(n_ref, 8, path, error)) {
            return false;
        }
    for (std::int32_t r = 0; r < n_ref; ++r) {
        std::int32_t n_bin = 0;
        if (!reader.read(n_bin)) {
            error = truncated;
            return false;
        }
        std::cout << std::endl;
        std::cout << "Ref " << r << " has " << n_bin << " bins" << std::endl;
        // A bin takes at least 8 bytes, its number and its chunk count.
        if (!reader.fits(n_bin, 8, path, error)) {
            return false;
        }
        // Leaves out the two entries of the pseudo bin, which are not both chunks.
        std::int64_t real_chunks = 0;
        for (std::int32_t b = 0; b < n_bin; ++b) {
            std::uint32_t bin = 0;
            std::int32_t n_chunk = 0;
            if (!reader.read(bin) || !reader.read(n_chunk)) {
                error = truncated;
                return false;
            }
            std::cout << "Ref " << r << " bin " << bin << " has " << n_chunk << " chunks" << std::endl;
            // This bin has the shape of two chunks, but its four 64-bit values are a begin and end
            // offset followed by two read counts. It therefore has to be caught before the chunk
            // loop, which would print the counts as offsets.
            if (bin == PSEUDO_BIN) {
                if (n_chunk != 2) {
                    error = "Encountered malformed magic bin in index file " + path;
                    return false;
                }
                std::uint64_t begin = 0, end = 0, mapped = 0, unmapped = 0;
                if (!reader.read(begin) || !reader.read(end) || !reader.read(mapped) || !reader.read(unmapped)) {
                    error = truncated;
                    return false;
                }
                std::cout << "Magic bin says placed unmapped begin " << virtual_offset_text(begin, ",") << " end "
                          << virtual_offset_text(end, ",") << ", num mapped " << mapped << ", unmapped " << unmapped
                          << std::endl;
                continue;
            }
            // A chunk is a pair of 64-bit virtual offsets, 16 bytes in total.
            if (!reader.fits(n_chunk, 16, path, error)) {
            return false;
        }
            for (std::int32_t c = 0; c < n_chunk; ++c) {
                std::uint64_t begin = 0, end = 0;
                if (!reader.read(begin) || !reader.read(end)) {
                    error = truncated;
                    return false;
                }
                std::cout << "Start is file offset " << virtual_offset_text(begin, " block offset ") << std::endl;
                std::cout << "End is file offset " << virtual_offset_text(end, " block offset ") << std::endl;
            }
            real_chunks += n_chunk;
        }
        std::cout << "Ref " << r << " has " << real_chunks << " total real chunks" << std::endl;
        std::int32_t n_intv = 0;
        if (!reader.read(n_intv)) {
            error = truncated;
            return false;
        }
        std::cout << "Ref " << r << " has " << n_intv << " linear intervals" << std::endl;
        if (!reader.fits(n_intv, 8, path, error)) {
            return false;
        }
        for (std::int32_t k = 0; k < n_intv; ++k) {
            std::uint64_t offset = 0;
            if (!reader.read(offset)) {
                error = truncated;
                return false;
            }
            // The interval's place in the list gives its range: entry 2 covers positions 32768 to
            // 49151.
            const std::uint64_t window = LINEAR_WINDOW * static_cast<std::uint64_t>(k);
            std::cout << "Linear file offset " << virtual_offset_text(offset, " block offset ") << " (" << window
                      << " - " << window + LINEAR_WINDOW - 1 << ")" << std::endl;
        }
    }
    // This trailing count is optional in a BAI file, so failing to read it is no error.
    std::uint64_t n_no_coor = 0;
    if (reader.read(n_no_coor)) {
        std::cout << "Got n_no_coor " << n_no_coor << std::endl;
    }
    // Leftover bytes are reported on the output but do not change the result. One to seven bytes
    // after the last reference end up here too, since they are too few for the count above.
    if (reader.left() > 0) {
        std::cout << "Error: more bytes available in the index file!" << std::endl;
    }
    return true;
}

}  // namespace

// Builds the reverse of a code string: each character maps to its index, and characters not listed
// map to -1, which callers test for. If a character occurs twice, the later index wins. CodeMap is
// indexed by unsigned char, so it needs a slot for each of those values.
CodeMap fillmap(const std::string& codes) {
    CodeMap map;
    map.fill(-1);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        map[static_cast<unsigned char>(codes[i])] = static_cast<int>(i);
    }
    return map;
}

// Searches from the front, so the first of two equal names wins and the cost grows with the number
// of references. The index is what a record stores as its refID; -1 stands for a name not in the
// list, as "*" normally is.
std::int32_t get_ref_index(const std::vector<RefSeq>& references, const std::string& name) {
    for (std::size_t i = 0; i < references.size(); ++i) {
        if (references[i].name == name) {
            return static_cast<std::int32_t>(i);
        }
    }
    return -1;
}

// Fills record.cigar and reports how many reference bases the alignment covers. l_seq is needed
// just for the placeholder of an overlong CIGAR. The operations are collected in a local vector,
// so a parse failure leaves record.cigar unchanged.
bool pack_cigar_string(const std::string& text,
                       BamRecord& record,
                       std::uint64_t& reference_span,
                       std::size_t l_seq,
                       std::string& error) {
    // No CIGAR is known: the span counts as one base, and record.cigar is not touched, so it
    // should be empty on entry.
    if (text == "*") {
        reference_span = 1;
        return true;
    }
    if (text.empty()) {
        record.cigar.clear();
        reference_span = 0;
        return true;
    }
    std::vector<std::uint32_t> operations;
    if (!parse_cigar_operations(text, operations, reference_span, error)) {
        return false;
    }
    if (operations.size() > MAX_CIGAR_OPERATIONS) {
        // The count field holds 65535 operations: the real CIGAR goes into a
        // CG array and the record carries the placeholder.
        AuxNumericalArray array;
        array.subtype = 'I';
        array.count = static_cast<std::uint32_t>(operations.size());
        array.data.resize(operations.size() * sizeof(std::uint32_t));
        // The real operations must be copied out before the placeholder is parsed, because that
        // parse clears and refills the same vector.
        std::memcpy(array.data.data(), operations.data(), array.data.size());
        record.aux.push_back({"CG", 'B', std::move(array)});
        // For 70000 bases spanning 150000 reference positions this is "70000S150000N". Parsing it
        // can still fail when either number exceeds MAX_CIGAR_OP_LENGTH.
        const std::string placeholder = std::to_string(l_seq) + "S" + std::to_string(reference_span) + "N";
        // A separate variable keeps the span of the real CIGAR in reference_span.
        std::uint64_t placeholder_span = 0;
        if (!parse_cigar_operations(placeholder, operations, placeholder_span, error)) {
            return false;
        }
    }
    record.cigar = std::move(operations);
    return true;
}

// Expects a freshly constructed record: optional fields are appended, and a "*" CIGAR or sequence
// leaves the matching vectors as they are. On failure the record may be partly filled.
bool parse_sam_line_to_bam_record(const std::string& line,
                                  BamRecord& record,
                                  const std::vector<RefSeq>& references,
                                  std::string& error) {
    std::istringstream in(line);
    std::string rname, cigar_text, rnext, seq_text, qual_text;
    // mapq is read as a 32-bit integer because extraction into a std::uint8_t would take a single
    // character instead of a number.
    std::int32_t pos = 0, mapq = 0, pnext = 0;
    in >> record.read_name >> record.flag >> rname >> pos >> mapq >> cigar_text >> rnext >> pnext >> record.tlen >>
            seq_text >> qual_text;
    // A number that cannot be read puts the stream into a failed state, so the text columns after
    // it stay empty and are caught here. Qualities must match the bases in length unless they are
    // "*".
    if (record.read_name.empty() || rname.empty() || cigar_text.empty() || rnext.empty() || seq_text.empty() ||
        qual_text.empty() || (qual_text.size() != seq_text.size() && qual_text != "*")) {
        error = "Malformed SAM line detected";
        return false;
    }
    // When the quality column ends the line the stream is at end of file, where tellg would give
    // -1 instead of a position.
    const std::size_t after_qual = in.eof() ? line.size() : static_cast<std::size_t>(in.tellg());

    // SAM positions start at 1 and BAM positions at 0, so 0, meaning no position, becomes -1.
    // Subtracting in 64 bits avoids signed overflow for the smallest value.
    record.pos = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(pos) - 1));
    record.next_pos = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(pnext) - 1));
    record.mapq = static_cast<std::uint8_t>(mapq & 0xff);

    // The placeholder of a long CIGAR names the read's length, which is 0 for
    // a read without bases.
    const bool no_bases = seq_text == "*";
    if (!pack_cigar_string(cigar_text, record, record.reference_span, no_bases ? 0 : seq_text.size(), error)) {
        return false;
    }
    // An alignment that covers no reference base (all S or I) is binned as
    // one covering a single base at its position, as SAMv1 computes it.
    const std::uint64_t binned_span = record.reference_span == 0 ? 1 : record.reference_span;
    // This needs both the converted position and the span that pack_cigar_string stored. Position
    // 100 with "10M" covers [99, 109).
    record.bin = region_to_bin(record.pos,
                               static_cast<std::int64_t>(record.pos) + static_cast<std::int64_t>(binned_span));
    record.refID = get_ref_index(references, rname);
    // "=" means that the mate lies on the same reference as this read.
    record.next_refID = get_ref_index(references, rnext == "=" ? rname : rnext);

    if (!no_bases) {
        record.l_seq = static_cast<std::int32_t>(seq_text.size());
        // Rounds up so that an odd last base gets its own byte: 5 bases take 3. pack_seq_string
        // relies on this size.
        record.seq.assign((seq_text.size() + 1) / 2, 0);
        if (!pack_seq_string(seq_text, record, error)) {
            return false;
        }
        // A lone "*" is taken as missing qualities even when the read has one base, where it could
        // also be read as a quality character.
        if (qual_text == "*") {
            record.qual.assign(seq_text.size(), MISSING_QUALITY);
        } else {
            record.qual.resize(qual_text.size());
            for (std::size_t i = 0; i < qual_text.size(); ++i) {
                // Quality characters are offset by 33, so 'I' (73) is stored as 40.
                record.qual[i] = static_cast<std::uint8_t>(qual_text[i] - 33);
            }
        }
    } else {
        record.l_seq = 0;
    }

    std::size_t at = after_qual;
    // The stream stopped right after the qualities, so the tab before the first optional field is
    // still to be skipped.
    if (at < line.size() && line[at] == '\t') {
        ++at;
    }
    while (at < line.size()) {
        const std::size_t tab = line.find('\t', at);
        const std::size_t end = tab == std::string::npos ? line.size() : tab;
        if (!parse_aux_field(line.substr(at, end - at), record, error)) {
            return false;
        }
        // A tab at the end of the line ends the loop quietly, while two tabs in a row give an
        // empty field that parse_aux_field rejects.
        at = tab == std::string::npos ? line.size() : tab + 1;
    }
    record.sam_line = line;
    return true;
}

// Reads just the first four columns, which is enough to order lines without building a record. The
// reference lookup and the shift to a 0-based position must stay the same as in
// parse_sam_line_to_bam_record, or the keys would disagree with those from
// pack_bam_record_to_BGZF_blocks.
bool parse_sam_line_get_sorting_key(const std::string& line,
                                    std::uint64_t& key,
                                    const std::vector<RefSeq>& references,
                                    std::string& error) {
    std::istringstream in(line);
    std::string qname, rname;
    std::uint16_t flag = 0;
    std::int32_t pos = 0;
    in >> qname >> flag >> rname >> pos;
    if (qname.empty() || rname.empty()) {
        error = "Malformed SAM line detected";
        return false;
    }
    key = calculate_sorting_key(get_ref_index(references, rname),
                                static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(pos) - 1)));
    return true;
}

// Serialises into a local buffer first, so out keeps its contents if either step fails. info and
// key are set before that and are therefore filled even on failure. Each call starts a new block,
// so a record never shares a block with the one packed before it.
bool pack_bam_record_to_BGZF_blocks(std::vector<char>& out,
                                    BamRecordIndexFileInfo& info,
                                    std::uint64_t& key,
                                    const BamRecord& record,
                                    std::string& error) {
    info = extract_index_file_info(record);
    key = calculate_sorting_key(record.refID, record.pos);
    std::vector<char> bytes;
    if (!record.serialise(bytes, error)) {
        return false;
    }
    return bgzf::pack_BGZF_blocks(out, bytes, error);
}

// The order of header.references decides the reference indexes stored in the record and used in
// its key.
bool pack_sam_line_to_BGZF_blocks(std::vector<char>& out,
                                  BamRecordIndexFileInfo& info,
                                  std::uint64_t& key,
                                  const std::string& line,
                                  const AlignmentFileHeader& header,
                                  std::string& error) {
    BamRecord record;
    if (!parse_sam_line_to_bam_record(line, record, header.references, error)) {
        return false;
    }
    return pack_bam_record_to_BGZF_blocks(out, info, key, record, error);
}

bool print_index_from_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "Cannot open index file " + path;
        return false;
    }
    // The length found here is the budget against which IndexReader checks counts. If it cannot be
    // determined, tellg gives -1, the budget becomes 0 and the magic word check fails.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    IndexReader reader(in, size > 0 ? static_cast<std::uint64_t>(size) : 0);

    char magic[4] = {};
    // The explicit length is needed because the four bytes have no terminating zero. Reading them
    // through the reader also keeps its remaining count in step with the stream for list_index.
    if (!reader.read(magic) || std::string(magic, 4) != BAI_MAGIC_WORD) {
        error = "Encountered malformed BAI header in file " + path;
        return false;
    }
    return list_index(reader, path, error);
}

}  // namespace quarl::bam::util
