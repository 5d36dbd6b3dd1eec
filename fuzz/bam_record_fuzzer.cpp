// Arbitrary bytes as uncompressed BAM records and as a SAM line: decoding must
// fail cleanly and never read out of bounds; what decodes must encode back to
// a record that decodes to the same text.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_library/bgzf/bam_record.h"
#include "data_library/bgzf/sam_to_bam.h"

namespace {

const std::vector<quarl::bam::RefSeq> REFERENCES = {{"chr1", 1000}, {"chr2", 2000}};

void decode_records(const std::uint8_t* data, std::size_t size) {
    quarl::bam::io::IOBuffer buffer{reinterpret_cast<const char*>(data), size, 0};
    while (buffer.position < buffer.size) {
        quarl::bam::BamRecord record;
        std::string error;
        if (!record.deserialise(buffer, REFERENCES, error)) {
            return;
        }
        std::vector<char> bytes;
        if (!record.serialise(bytes, error)) {
            // Only a name that filled its whole field without a terminator
            // may be too long to write back.
            if (record.read_name.size() <= 254) {
                std::abort();
            }
            return;
        }
        quarl::bam::io::IOBuffer again{bytes.data(), bytes.size(), 0};
        quarl::bam::BamRecord decoded;
        if (!decoded.deserialise(again, REFERENCES, error) || decoded.sam_line != record.sam_line ||
            again.position != bytes.size()) {
            std::abort();
        }
    }
}

void parse_line(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    quarl::bam::BamRecord record;
    std::string error;
    try {
        if (!quarl::bam::util::parse_sam_line_to_bam_record(line, record, REFERENCES, error)) {
            return;
        }
    } catch (const std::invalid_argument&) {
        return;  // a number that is none
    } catch (const std::out_of_range&) {
        return;
    }
    std::vector<char> bytes;
    if (!record.serialise(bytes, error)) {
        return;  // too long for a count field, or a zero byte in a text
    }
    quarl::bam::io::IOBuffer buffer{bytes.data(), bytes.size(), 0};
    quarl::bam::BamRecord decoded;
    if (!decoded.deserialise(buffer, REFERENCES, error)) {
        // A line may carry its own CG array, too short for the CIGAR that a
        // soft clip over the whole read says it holds; nothing else may fail.
        if (error.rfind("SAM line generation failed: CG array", 0) != 0) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    decode_records(data, size);
    parse_line(data, size);
    return 0;
}
