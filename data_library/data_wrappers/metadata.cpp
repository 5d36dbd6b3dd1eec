/*
 * Filters a map by schema as it becomes a Metadata, and offers lookup by key type; storage,
 * filtering and type checks are all done by the MapWrapper base.
 */
#include "data_library/data_wrappers/metadata.h"

#include <stdexcept>
#include <utility>

namespace quarl::data_wrappers::v2 {

Metadata::Metadata(MapWrapper&& map, const Schema& schema) : MapWrapper(std::move(map)) {
    // An empty schema means "no filtering", unlike validate with an empty schema.
    if (!schema.empty()) {
        // The rejected entries that validate returns are dropped, so the caller gets no record of
        // what was erased.
        validate(schema, true);
    }
}

std::ostream& Metadata::write_to_stream(std::ostream& stream) const {
    // Unqualified, this call would recurse into itself.
    return MapWrapper::write_to_stream(stream);
}

template <typename K>
typename K::value_type& Metadata::get() const {
    return required<typename K::value_type>(K::name);
}

// The template body is visible only in this source, so a key type used from another source needs
// its instantiation here to link.
template std::string& Metadata::get<read_data::read_id>() const;
template std::string& Metadata::get<read_data::strand_id>() const;
template unsigned long& Metadata::get<read_data::duration>() const;
template long& Metadata::get<poly_tail_data::poly_tail_anchor>() const;
template long& Metadata::get<poly_tail_data::poly_tail_start_1>() const;
template long& Metadata::get<poly_tail_data::poly_tail_end_1>() const;
template long& Metadata::get<poly_tail_data::poly_tail_start_2>() const;
template long& Metadata::get<poly_tail_data::poly_tail_end_2>() const;
template unsigned long& Metadata::get<basecall_data::sequence_length>() const;
template unsigned long& Metadata::get<basecall_data::trimmed_events>() const;
template unsigned long& Metadata::get<basecall_data::num_events>() const;

}  // namespace quarl::data_wrappers::v2
