#pragma once

// The modified-base probability threshold of SAM rendering: callers give a
// percentage, the SAM helpers compare against bytes on the 0 to 255 scale.

#include <cstdint>

namespace apps {

// percent / 100 * 256 in single precision, truncated toward zero to 32 bits,
// low 8 bits kept: 5 gives 12, 50 gives 128, 99.9 gives 255, 100 wraps to 0,
// -1 gives 254. A product that is not a number or outside the 32-bit range gives 0.
std::uint8_t modbase_threshold_byte(float percent);

}  // namespace apps
