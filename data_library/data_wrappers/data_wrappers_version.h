#pragma once

// Version of the data-wrapper sources. Both deliverables build these sources
// and hand maps and datasets to each other, so a change of layout or
// behaviour that the other side can see must change this version.

#include <cstdint>

namespace quarl::data_wrappers::v2 {

inline constexpr std::int32_t DATA_WRAPPERS_VERSION_MAJOR = 2;
inline constexpr std::int32_t DATA_WRAPPERS_VERSION_MINOR = 0;
inline constexpr std::int32_t DATA_WRAPPERS_VERSION_PATCH = 0;

}  // namespace quarl::data_wrappers::v2
