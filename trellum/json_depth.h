#pragma once

// How deep a JSON value from a server nests, found without recursion: such a
// value is parsed iteratively, but RapidJSON's writer recurses once per level.

#include <rapidjson/document.h>

#include <cstddef>

namespace trellum {

// Whether the value nests deeper than `limit` levels (a scalar is one level).
bool json_nested_deeper_than(const rapidjson::Value& root, std::size_t limit);

}  // namespace trellum
