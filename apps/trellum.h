#pragma once

// The exported interface of libtrellum, namespace apps: the one header a
// calling program includes. It brings the read handle (apps::Read), the result
// and status enumerations with their text forms, the version record and the
// one-shot server queries (apps::server_query).

#include "apps/export.h"
#include "apps/read.h"
#include "apps/results.h"
#include "apps/server_query.h"
#include "apps/version_tag.h"

#include <memory>

namespace apps {

class TrellumImpl;

// One client connection to a basecall server.
class TRELLUM_EXPORT Trellum {
public:
    // This build's release numbers; the text is the build version text: the
    // numbers joined by ".", then "+" and nine hexadecimal digits of the source revision.
    static VersionTag get_software_version();
    // The wire protocol this library speaks: 23.0.0.
    static VersionTag get_protocol_version();
    // The version of this interface: 9.2.0.
    static VersionTag get_api_version();
    // The version of the data wrappers (metadata maps, datasets) that cross this interface: 2.0.0.
    static VersionTag get_data_wrappers_version();

private:
    std::unique_ptr<TrellumImpl> m_impl;
};

}  // namespace apps
