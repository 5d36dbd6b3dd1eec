// Barcode patterns and dual-barcode names come from the server: any text must
// either be rejected or give a name of bounded length.
#include "data_library/util/barcode_naming.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace bn = quarl::util::barcode_naming;
    if (size < 5) {
        return 0;
    }
    std::int32_t index = 0;
    std::memcpy(&index, data, sizeof(index));
    const bool suffix = (data[4] & 1) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 5), size - 5);

    try {
        const std::string id = bn::generate_normalised_id(text, index, suffix);
        // pattern text + widest field + sign and digits of an int32 + suffix
        if (id.size() > text.size() + bn::MAX_FIELD_WIDTH + 12) {
            std::abort();
        }
    } catch (const std::runtime_error&) {
    }

    const std::string pattern = "barcode%02i";
    std::string outer = "o", inner = "i";
    if (!bn::extract_dual_barcodes(text, (data[4] & 2) != 0 ? &pattern : nullptr, outer, inner) &&
        (outer != "o" || inner != "i")) {
        std::abort();
    }
    try {
        bn::generate_dual_normalised_id(text, outer);
    } catch (const std::out_of_range&) {
    }
    return 0;
}
