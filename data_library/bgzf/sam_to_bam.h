#pragma once

// SAM text lines to BAM records, records to BGZF blocks, and a readable
// listing of a BAI index. Failures return false with a replaced error text;
// the texts are left untouched on success.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "data_library/bgzf/bam_record.h"

namespace quarl::bam::util {

// Every char value (indexed as unsigned char) to its position in codes, -1
// for characters not in it.
using CodeMap = std::array<int, 256>;
CodeMap fillmap(const std::string& codes);

// Index of the first reference named name, -1 when there is none.
std::int32_t get_ref_index(const std::vector<RefSeq>& references, const std::string& name);

// Packs a CIGAR text into record.cigar and its reference span. "*" sets the
// span to 1 and leaves the CIGAR; more than 65535 operations go into a CG
// array and the CIGAR becomes the placeholder l_seq "S" span "N".
bool pack_cigar_string(const std::string& text,
                       BamRecord& record,
                       std::uint64_t& reference_span,
                       std::size_t l_seq,
                       std::string& error);

// Fills a fresh record from one SAM line (without its line end). Throws the
// standard conversion errors for an i, f or numeric B value that is not a
// number in range.
bool parse_sam_line_to_bam_record(const std::string& line,
                                  BamRecord& record,
                                  const std::vector<RefSeq>& references,
                                  std::string& error);

// The sorting key of a SAM line from its RNAME and POS; an unknown RNAME
// sorts as no reference.
bool parse_sam_line_get_sorting_key(const std::string& line,
                                    std::uint64_t& key,
                                    const std::vector<RefSeq>& references,
                                    std::string& error);

// Sets info and key from the record, then appends its BGZF blocks to out.
bool pack_bam_record_to_BGZF_blocks(std::vector<char>& out,
                                    BamRecordIndexFileInfo& info,
                                    std::uint64_t& key,
                                    const BamRecord& record,
                                    std::string& error);

// Parses the line against the header's references and packs the record; on
// failure out, info and key are unchanged.
bool pack_sam_line_to_BGZF_blocks(std::vector<char>& out,
                                  BamRecordIndexFileInfo& info,
                                  std::uint64_t& key,
                                  const std::string& line,
                                  const AlignmentFileHeader& header,
                                  std::string& error);

// Lists a BAI index on standard output. Stops with false at a count that the
// rest of the file cannot hold; lines already printed stay printed.
bool print_index_from_file(const std::string& path, std::string& error);

}  // namespace quarl::bam::util
