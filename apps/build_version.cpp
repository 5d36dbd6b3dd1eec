/*
 * Turns the build system's macros into constants and one version text that other code links to;
 * the header's extern gives them external linkage.
 */
#include "apps/build_version.h"

#include "apps/build_revision.h"

namespace apps {

const std::int32_t RELEASE_VERSION_MAJOR = TRELLUM_RELEASE_MAJOR;
const std::int32_t RELEASE_VERSION_MINOR = TRELLUM_RELEASE_MINOR;
const std::int32_t RELEASE_VERSION_PATCH = TRELLUM_RELEASE_PATCH;

std::string application_version_string(bool) {
    return TRELLUM_BUILD_VERSION_TEXT;
}

}  // namespace apps
