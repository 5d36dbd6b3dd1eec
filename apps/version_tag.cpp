/*
 * Makes the text once, at construction; a number changed later does not alter it.
 */
#include "apps/version_tag.h"

namespace apps {

// Numbers go in unpadded: 1, 0 and 12 give "1.0.12".
VersionTag::VersionTag(std::int32_t major_, std::int32_t minor_, std::int32_t patch_)
        : major(major_),
          minor(minor_),
          patch(patch_),
          text(std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_)) {}

}  // namespace apps
