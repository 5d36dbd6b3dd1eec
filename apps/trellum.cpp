#include "apps/trellum.h"

#include "apps/build_version.h"
#include "data_library/data_wrappers/data_wrappers_version.h"

namespace apps {

namespace {
// Written here rather than read from the messaging layer: the getter reports
// the version this interface was built for.
constexpr std::int32_t PROTOCOL_VERSION_MAJOR = 23;
constexpr std::int32_t PROTOCOL_VERSION_MINOR = 0;
constexpr std::int32_t PROTOCOL_VERSION_PATCH = 0;

constexpr std::int32_t API_VERSION_MAJOR = 9;
constexpr std::int32_t API_VERSION_MINOR = 2;
constexpr std::int32_t API_VERSION_PATCH = 0;
}  // namespace

VersionTag Trellum::get_software_version() {
    VersionTag version(RELEASE_VERSION_MAJOR, RELEASE_VERSION_MINOR, RELEASE_VERSION_PATCH);
    version.text = application_version_string(false);
    return version;
}

VersionTag Trellum::get_protocol_version() {
    return VersionTag(PROTOCOL_VERSION_MAJOR, PROTOCOL_VERSION_MINOR, PROTOCOL_VERSION_PATCH);
}

VersionTag Trellum::get_api_version() {
    return VersionTag(API_VERSION_MAJOR, API_VERSION_MINOR, API_VERSION_PATCH);
}

VersionTag Trellum::get_data_wrappers_version() {
    namespace dw = quarl::data_wrappers::v2;
    return VersionTag(dw::DATA_WRAPPERS_VERSION_MAJOR, dw::DATA_WRAPPERS_VERSION_MINOR, dw::DATA_WRAPPERS_VERSION_PATCH);
}

}  // namespace apps
