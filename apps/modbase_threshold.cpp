#include "apps/modbase_threshold.h"

namespace apps {

std::uint8_t modbase_threshold_byte(float percent) {
    const float product = percent / 100.0f * 256.0f;
    // Converting NaN or a value outside the target range to an integer is
    // undefined; both give 0. The comparisons are false for NaN.
    if (!(product >= -2147483648.0f && product < 2147483648.0f)) {
        return 0;
    }
    const auto truncated = static_cast<std::int32_t>(product);
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(truncated) & 0xFFu);
}

}  // namespace apps
