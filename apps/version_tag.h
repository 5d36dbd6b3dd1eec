#pragma once

// A version as three numbers and a text, as the version getters of
// apps::Trellum return it.

#include "apps/export.h"

#include <cstdint>
#include <string>

namespace apps {

struct TRELLUM_EXPORT VersionTag {
    // Made by the library's version getters; the text is the three numbers
    // joined by ".".
    VersionTag(std::int32_t major_, std::int32_t minor_, std::int32_t patch_);

    std::int32_t major;
    std::int32_t minor;
    std::int32_t patch;
    std::string text;
};

}  // namespace apps
