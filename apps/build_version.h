#pragma once

// What identifies this build: its release numbers and the source revision it
// was built from. The values come from the build system (see
// cmake/build_revision.cmake), so that only build_version.cpp is rebuilt when
// they change.

#include <cstdint>
#include <string>

namespace apps {

extern const std::int32_t RELEASE_VERSION_MAJOR;
extern const std::int32_t RELEASE_VERSION_MINOR;
extern const std::int32_t RELEASE_VERSION_PATCH;

// The release numbers joined by ".", then "+" and the first nine lower-case
// hexadecimal digits of the source revision. The argument is not used.
std::string application_version_string(bool);

}  // namespace apps
