#pragma once

// SAM text of a called read: the unmapped record, the move-table tag and the
// modified-base tags. Each function returns false and replaces the error text
// on failure, leaving its output untouched (except where noted); on success it
// replaces the output and leaves the error text as it was.

#include <cstdint>
#include <string>

#include "data_library/data_wrappers/data_table.h"

namespace quarl::bam::util {

using ByteView = quarl::data_wrappers::v2::VecView<const std::uint8_t>;

// Whether text holds a tab or a line break, which would end a SAM field or
// record early: SAM has no escape, so such a text cannot be written.
bool breaks_sam_record(const std::string& text);

// The eleven mandatory SAM fields of a read without alignment (flag 4);
// an empty sequence or quality string is written as "*". A read name that
// breaks the record fails.
bool make_unmapped_sam_line(std::string& sam_line,
                            const std::string& read_name,
                            const std::string& sequence,
                            const std::string& qstring,
                            std::string& error);

// "mv:B:c,<stride>,<moves>..." with moves above 126 split into runs of 127,
// so every element fits a signed byte. Fails on an empty move table.
bool generate_move_table_string(std::string& move_table,
                                const ByteView& moves,
                                std::int8_t stride,
                                std::string& error);

// "MM:Z:...\tML:B:C...\tMN:i:<length>" from position-major probabilities
// (channels x sequence length bytes). A probability at or above the threshold
// is reported for bases without a context; a base with a context reports
// exactly its motif hits. Throws std::runtime_error for an invalid context
// text and std::out_of_range for a bad motif or a modification code before
// any canonical base. A modification code that follows a canonical base but
// is not a valid code fails with the output replaced by the "MM:Z:" entries
// written before it.
bool generate_modbase_string(std::string& modbase_tags,
                             const std::string& sequence,
                             const std::string& modbase_alphabet,
                             const std::string& modbase_context,
                             const ByteView& modbase_probs,
                             std::uint8_t threshold,
                             std::string& error);

// The same without a context.
bool generate_modbase_string(std::string& modbase_tags,
                             const std::string& sequence,
                             const std::string& modbase_alphabet,
                             const ByteView& modbase_probs,
                             std::uint8_t threshold,
                             std::string& error);

}  // namespace quarl::bam::util
