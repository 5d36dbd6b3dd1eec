#pragma once

// Barcode names: a kit's normalised-id pattern applied to a barcode index, and
// the names of dual (outer and inner) barcodes.

#include <cstdint>
#include <string>

namespace quarl::util::barcode_naming {

extern const std::string DUAL_BARCODE_OUTER_PREFIX;  // "barcode_external"
extern const std::string DUAL_BARCODE_INNER_PREFIX;  // "_internal"

// Widest field a pattern may ask for; patterns come from the server and must
// not make the formatter build arbitrarily large texts.
inline constexpr unsigned MAX_FIELD_WIDTH = 64;

// Formats `index` through `pattern` (one '%', optional decimal digits, then
// 'i', e.g. "barcode%02i"); index 12 with `suffix_12a` set gets "a" appended.
// Throws std::runtime_error "Invalid normalised pattern: <pattern>" for any
// other pattern, or one whose field width exceeds MAX_FIELD_WIDTH.
std::string generate_normalised_id(const std::string& pattern, std::int32_t index, bool suffix_12a);

// "barcode_external" + last two characters of `outer` + "_internal" + last
// two of `inner`. Throws std::out_of_range for a name shorter than two characters.
std::string generate_dual_normalised_id(const std::string& outer, const std::string& inner);

// Splits a dual-barcode name into its outer and inner names: unchanged parts
// ("external01", "internal02") without a pattern, or the pattern applied to
// their indices. False, outputs untouched, when the name is not a dual-barcode
// name or an index does not parse.
bool extract_dual_barcodes(const std::string& name, const std::string* pattern, std::string& outer,
                           std::string& inner);

}  // namespace quarl::util::barcode_naming
