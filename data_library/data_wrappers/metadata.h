#pragma once

// Metadata is the map type passed around the system: a MapWrapper with typed
// access through key types named after the metadata keys. It adds no data
// member, so its layout is the MapWrapper's.

#include "data_library/data_wrappers/map_wrapper.h"

#include <map>
#include <ostream>
#include <string>
#include <typeindex>

namespace quarl::data_wrappers::v2 {

class Metadata : public MapWrapper {
public:
    Metadata() = default;
    Metadata(const Metadata&) = default;
    Metadata(Metadata&&) = default;
    Metadata& operator=(const Metadata&) = default;
    Metadata& operator=(Metadata&&) = default;
    ~Metadata() = default;

    // Takes over the entries of `map` (left empty) and keeps only those the
    // schema allows; an empty schema keeps everything.
    Metadata(MapWrapper&& map, const Schema& schema);

    std::ostream& write_to_stream(std::ostream& stream) const;

    // The value stored under K's key as K::value_type; the reference may be
    // written through. Throws std::out_of_range "Key '<name>' not found." when
    // the key is missing or holds another type.
    template <typename K>
    typename K::value_type& get() const;
};

}  // namespace quarl::data_wrappers::v2

// Typed metadata keys: `value_type` is the one type stored under the key `name`.
namespace read_data {
struct read_id {
    using value_type = std::string;
    static constexpr const char* name = "read_id";
};
struct strand_id {
    using value_type = std::string;
    static constexpr const char* name = "strand_id";
};
struct duration {
    using value_type = unsigned long;
    static constexpr const char* name = "duration";
};
}  // namespace read_data

namespace poly_tail_data {
struct poly_tail_anchor {
    using value_type = long;
    static constexpr const char* name = "poly_tail_anchor";
};
struct poly_tail_start_1 {
    using value_type = long;
    static constexpr const char* name = "poly_tail_start_1";
};
struct poly_tail_end_1 {
    using value_type = long;
    static constexpr const char* name = "poly_tail_end_1";
};
struct poly_tail_start_2 {
    using value_type = long;
    static constexpr const char* name = "poly_tail_start_2";
};
struct poly_tail_end_2 {
    using value_type = long;
    static constexpr const char* name = "poly_tail_end_2";
};
}  // namespace poly_tail_data

namespace basecall_data {
struct sequence_length {
    using value_type = unsigned long;
    static constexpr const char* name = "sequence_length";
};
struct trimmed_events {
    using value_type = unsigned long;
    static constexpr const char* name = "trimmed_events";
};
struct num_events {
    using value_type = unsigned long;
    static constexpr const char* name = "num_events";
};
}  // namespace basecall_data
